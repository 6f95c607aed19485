// The delta pack: "delta.json" checked whole before any file is written,
// then each listed file built in order and compared with its listed size and
// SHA-256.
#include <cmath>
#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "kxdelta/kxdelta.h"
#include "base/sha256.h"

namespace ombix::kxdelta {
namespace {

namespace json = base::json;

// Upper bound of one read in copyBounded, so memory use does not grow with the size of the file.
constexpr std::size_t kCopyBuffer = 256 * 1024;

base::Error notFit(std::string_view what) { return base::Error::Wrap(what, ErrDoesNotFit); }

// A JSON number that is a whole number in the signed 64-bit range.
std::optional<std::int64_t> wholeNumber(const json::Value& v) {
  if (v.is_number_integer()) {
    // A value of 2^63 or more is held as unsigned and would turn negative in the signed conversion
    // below, so it is refused first.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Accepts 5.0 but not 5.5. The bound lies a little under 2^63 (about 9.223e18), because
    // casting a double outside the target range is undefined.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// A missing or null member gives an empty text and no error; only a value of another type fails.
// The caller's rules then judge the empty text, as ReadDoc does when it refuses an empty format.
base::Result<std::string> textMember(const json::Value& obj, std::string_view name, std::string_view where) {
  const json::Value* v = json::Field(obj, name);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return base::Errorf("{}{} is not a text", where, name);
  return v->get<std::string>();
}

// delta.json into a Doc: types only; the rules come after.
base::Result<Doc> parseDoc(std::string_view text) {
  json::Value v = TRY(json::Parse(text));
  if (!v.is_object()) return base::Error("the description is not an object");
  Doc d;
  d.Format = TRY(textMember(v, "format", ""));
  d.From = TRY(textMember(v, "from", ""));
  d.To = TRY(textMember(v, "to", ""));
  const json::Value* files = json::Field(v, "files");
  // Missing or null files leave the list empty, which ReadDoc refuses later with its own message.
  if (files && !files->is_null()) {
    if (!files->is_array()) return base::Error("files is not a list");
    for (const json::Value& f : *files) {
      if (!f.is_object()) return base::Error("an entry of files is not an object");
      Entry e;
      e.Path = TRY(textMember(f, "path", "files: "));
      e.SHA256 = TRY(textMember(f, "sha256", "files: "));
      e.Op = TRY(textMember(f, "op", "files: "));
      if (const json::Value* s = json::Field(f, "size"); s && !s->is_null()) {
        auto n = wholeNumber(*s);
        if (!n) return base::Error("files: size is not a whole number");
        e.Size = *n;
      }
      if (const json::Value* x = json::Field(f, "exec"); x && !x->is_null()) {
        if (!x->is_boolean()) return base::Error("files: exec is not true or false");
        e.Exec = x->get<bool>();
      }
      d.Files.push_back(std::move(e));
    }
  }
  return d;
}

// A new file being written: hashed and counted; with a limit, a write that
// would pass it fails.
class Target : public Writer {
 public:
  Target(base::File& f, std::optional<std::uint64_t> limit) : out_(f), limit_(limit) {}
  base::Status Write(const char* p, std::size_t n) override {
    // Compares with the room left, because count_ + n could wrap around. The subtraction cannot,
    // since count_ never passes the limit: with limit 10 and 10 written, one more byte is 1 > 0
    // and fails before it reaches the file or the hash.
    if (limit_ && n > *limit_ - count_) {
      return base::Error::Wrap(fmt::format("the patch writes more than the {} bytes the delta lists", *limit_),
                               ErrDoesNotFit);
    }
    TRY(out_.Write(p, n));
    sha_.Update(p, n);
    count_ += n;
    return base::Ok();
  }
  // Count and hash cover bytes that may still be in out_'s buffer, so they say nothing about the
  // file on disk until this has succeeded.
  base::Status Flush() { return out_.Flush(); }
  std::uint64_t Count() const { return count_; }
  std::string Hex() { return sha_.Hex(); }

 private:
  FileWriter out_;
  std::optional<std::uint64_t> limit_;
  base::Sha256 sha_;
  std::uint64_t count_ = 0;
};

// Copies at most most bytes of src into out.
base::Status copyBounded(Reader& src, Writer& out, std::uint64_t most) {
  std::vector<char> buf(kCopyBuffer);
  while (most > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), most));
    std::size_t n = TRY(src.Read(buf.data(), want));
    // A source that ends early is no error here. The caller sees it because the target's count
    // stays below the listed size.
    if (n == 0) break;
    TRY(out.Write(buf.data(), n));
    most -= n;
  }
  return base::Ok();
}

// An old file: a plain file, never followed through a link. Gives its size.
base::Result<std::uint64_t> openOld(const std::string& path, base::File& f) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to a plain file is refused. kNoFollow on
  // the open below covers a link that replaces the file between the two steps.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(base::FsPath(path), ec))) {
    return notFit("the old pack's file is missing or not a plain file");
  }
  auto opened = base::File::Open(path, base::kRead | base::kNoFollow);
  if (!opened.has_value()) return notFit("the old pack's file is missing");
  f = std::move(*opened);
  auto size = f.Size();
  if (!size.has_value()) return notFit("the old pack's file is missing or not a plain file");
  return *size;
}

base::Status writeEntry(const std::string& oldFolder, base::ZipReader& pack, const Entry& e, Target& out) {
  std::uint64_t size = static_cast<std::uint64_t>(e.Size);
  if (e.Op == "new") {
    // Not checked for null because ReadDoc has already found this entry for every "new" file;
    // writeEntry must not run on a Doc that skipped those checks. The same holds for the patch
    // entry below.
    const base::ZipEntry* z = pack.Find("new/" + e.Path);
    if (z->size != size) {
      return notFit(fmt::format("new/{} holds {} bytes, the delta lists {}", e.Path, z->size, size));
    }
    base::ZipEntryReader r = TRY(pack.OpenEntry(*z));
    ZipEntrySource src(r);
    TRY(copyBounded(src, out, size + 1));
    return r.Close();
  }
  base::File old;
  std::uint64_t oldSize = TRY(openOld(oldFolder + "/" + e.Path, old));
  if (e.Op == "keep") {
    FileReader src(old);
    // One byte more than listed is enough to expose a file that is too long without reading all of
    // it. A 17-byte old file listed with 5 bytes stops at 6, and Apply then sees 6 instead of 5.
    return copyBounded(src, out, size + 1);
  }
  const base::ZipEntry* z = pack.Find("patch/" + e.Path);
  base::ZipEntryReader r = TRY(pack.OpenEntry(*z));
  ZipEntrySource src(r);
  FileReaderAt oldAt(old);
  // The listed size goes along so that a patch whose header promises another size is refused
  // before its operations run; the limit in out stops one that writes more than its header says.
  TRY(detail::applyFile(out, oldAt, oldSize, src, &size));
  return r.Close();
}

base::Status makeFolder(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::create_directory(base::FsPath(dir), ec)) {
    // The umask must not narrow what every user of the tree reads.
    fs::permissions(base::FsPath(dir), fs::perms(0755), ec);
    if (ec) return base::Errorf("chmod {}: {}", dir, ec.message());
    return base::Ok();
  }
  if (ec) return base::Errorf("mkdir {}: {}", dir, ec.message());
  // Something stands there already: only a real folder (not a link to one) will do.
  if (fs::symlink_status(base::FsPath(dir), ec).type() == fs::file_type::directory) return base::Ok();
  return base::Errorf("mkdir {}: {}", dir, std::make_error_code(std::errc::not_a_directory).message());
}

}  // namespace

base::Status MakeFolders(const std::string& root, const std::string& rel) {
  TRY(makeFolder(root));
  std::size_t i = 0;
  while (i < rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    // Makes one folder for each prefix: for "lib/deep" first root/lib, then root/lib/deep. The
    // order matters because makeFolder creates a single level and needs the parent to exist.
    TRY(makeFolder(root + "/" + rel.substr(0, j)));
    i = j + 1;
  }
  return base::Ok();
}

base::Result<base::File> CreateTreeFile(const std::string& path, bool exec) {
  unsigned mode = exec ? 0755 : 0644;
  base::File f = TRY(base::File::Open(path, base::kWrite | base::kCreate | base::kExclusive | base::kNoFollow, mode));
  // The mode given to Open is narrowed by the umask, so 0755 under 077 would become 0700; setting
  // it again on the open file gives the full mode.
  TRY(f.SetMode(mode));
  return f;
}

std::string SafePath(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  // Tested after the backslashes are turned, so "\a" counts as absolute too.
  if (s.empty() || s[0] == '/') return "";
  std::string clean = base::CleanPath(s);
  // Cleaning leaves ".." only at the front of a relative path, so these tests find all that climbs
  // out. "a/.." becomes ".", which names the folder itself and no file.
  if (clean == "." || clean == ".." || clean.starts_with("../") || clean.find(':') != std::string::npos) {
    return "";
  }
  return clean;
}

base::Result<Doc> ReadDoc(base::ZipReader& pack, std::size_t mostFiles, std::int64_t mostBytes) {
  const base::ZipEntry* dj = pack.Find("delta.json");
  if (!dj || dj->size > kDocLimit) return base::Error("the delta has no delta.json");
  base::ZipEntryReader r = TRY(pack.OpenEntry(*dj));
  std::string text;
  {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = r.Read(buf.data(), buf.size());
      if (!n.has_value()) return base::Wrapf(n.error(), "delta.json");
      if (*n == 0) break;
      // The size checked above is only what the zip states, so the bytes are counted again as they
      // come out, before they are added to text.
      if (text.size() + *n > kDocLimit) {
        return base::Wrapf(base::Errorf("more than {} bytes", kDocLimit), "delta.json");
      }
      text.append(buf.data(), *n);
    }
    auto closed = r.Close();
    if (!closed.has_value()) return base::Wrapf(closed.error(), "delta.json");
  }
  auto parsed = parseDoc(text);
  if (!parsed.has_value()) return base::Wrapf(parsed.error(), "delta.json");
  Doc d = std::move(parsed).value();
  if (d.Format != kFormat) return base::Errorf("a delta format this version does not know: {}", base::Quote(d.Format));
  if (d.Files.empty() || d.Files.size() > mostFiles) return base::Error("the delta lists no files, or too many");
  std::set<std::string> seen;
  std::int64_t sum = 0;
  for (const Entry& e : d.Files) {
    // The path must already equal its clean form: "./a" is refused and not corrected, so one file
    // cannot be listed under two spellings. insert reports false for a path that was seen before.
    if (SafePath(e.Path) != e.Path || !seen.insert(e.Path).second || e.Size < 0 || e.SHA256.size() != 64) {
      return base::Errorf("the delta lists a bad file: {}", base::Quote(e.Path));
    }
    // Written as a subtraction so that huge sizes cannot overflow the sum. With a limit of 1000
    // and 600 already counted, 401 is more than the 400 left.
    if (e.Size > mostBytes - sum) return base::Error("the delta makes too large a folder");
    sum += e.Size;
    if (e.Op == "new") {
      if (!pack.Find("new/" + e.Path)) return base::Errorf("the delta lacks new/{}", e.Path);
    } else if (e.Op == "patch") {
      if (!pack.Find("patch/" + e.Path)) return base::Errorf("the delta lacks patch/{}", e.Path);
    } else if (e.Op != "keep") {
      return base::Errorf("an operation this version does not know: {}", base::Quote(e.Op));
    }
  }
  return d;
}

base::Result<Doc> Apply(const std::string& oldFolder, base::ZipReader& pack, const std::string& newFolder,
                        std::size_t mostFiles, std::int64_t mostBytes) {
  Doc d = TRY(ReadDoc(pack, mostFiles, mostBytes));
  for (const Entry& e : d.Files) {
    std::size_t slash = e.Path.rfind('/');
    TRY(MakeFolders(newFolder, slash == std::string::npos ? "" : e.Path.substr(0, slash)));
    std::string target = newFolder + "/" + e.Path;
    base::File file = TRY(CreateTreeFile(target, e.Exec));
    // The limit holds for every patch: one listed with 0 bytes writes none.
    Target out(file, e.Op == "patch" ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(e.Size))
                                         : std::nullopt);
    base::Status st = writeEntry(oldFolder, pack, e, out);
    // Flush runs only after success and must come before Close, or the buffered end of the file
    // would be lost.
    if (st.has_value()) st = out.Flush();
    if (!st.has_value()) return base::Wrapf(st.error(), "{}", e.Path);
    if (auto closed = file.Close(); !closed.has_value()) return base::Wrapf(closed.error(), "{}", e.Path);
    // Compared last, when all bytes are written and the file is closed, so this one check covers
    // all three operations. The listed hash may be in upper case and is lowered first.
    if (out.Count() != static_cast<std::uint64_t>(e.Size) || out.Hex() != base::ToLowerASCII(e.SHA256)) {
      return base::Error::Wrap(fmt::format("{} is not the file the delta describes", e.Path), ErrDoesNotFit);
    }
  }
  return d;
}

}  // namespace ombix::kxdelta
