/*
 * Moves a signed manifest between server, memory and disk, and downloads single library files
 * beside it. fetchSigned and readSaved both fill a Signed; readSaved passes it through checkSigned
 * itself, while fetchSigned leaves that to the caller. saveSigned does not verify the new pair
 * either, so checkSigned has to come before it and supplies the version that saveSigned takes.
 * fetchFile works from a FileRef and relies on fileMatches to skip files already there. The folder
 * on disk is the one state these calls share.
 */
#include "models/signed.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "update/download.h"
#include "update/errors.h"
#include "update/signature.h"

namespace ombix::models {
namespace {

namespace fs = std::filesystem;

bool digits(std::string_view s) {
  // Without this test "1..2" would count as a version, because its middle part is empty and the
  // loop would find nothing to refuse.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A relative path that resolves below base as it is written: plain
// segments of the characters a library path may hold, no "." or "..".
bool plainRelative(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // "1.2.0/a.json" gives the segments "1.2.0" and "a.json" and passes. "/a", "a//b" and "a/"
    // each give an empty segment and fail here.
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == '-';
      if (!ok) return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string sha256File(std::ifstream& in) {
  base::Sha256 sha;
  std::vector<char> buf(256 * 1024);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    // The last read normally comes up short and sets the fail state, yet gcount still holds the
    // bytes it got. They must be hashed before the loop tests the stream again.
    if (n > 0) sha.Update(buf.data(), static_cast<std::size_t>(n));
  }
  // Reaching the end sets eofbit and failbit, but a real read error sets badbit. The hash then
  // covers just part of the file and is withheld.
  if (in.bad()) return "";
  return sha.Hex();
}

}  // namespace

bool IsVersion(std::string_view text) {
  std::size_t a = text.find('.');
  if (a == std::string_view::npos) return false;
  std::size_t b = text.find('.', a + 1);
  if (b == std::string_view::npos) return false;
  return digits(text.substr(0, a)) && digits(text.substr(a + 1, b - a - 1)) && digits(text.substr(b + 1));
}

bool IsSHA256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<Signed> fetchSigned(const base::ContextPtr& ctx, const update::Fetcher& fetch, const std::string& base,
                                 const Library& lib, std::optional<base::Duration> perFetch) {
  // A lambda, so that the time-out starts anew at each call and a slow manifest takes nothing from
  // the signature's time.
  auto bounded = [&]() { return perFetch ? base::Context::WithTimeout(ctx, *perFetch) : ctx; };
  Signed s;
  s.Manifest = TRY(update::readAll(bounded(), fetch, base + lib.Name + ".json", lib.Limit));
  s.Signature = TRY(update::readAll(bounded(), fetch, base + lib.Name + ".json.sig", kSignatureLimit));
  return s;
}

base::Result<std::string> checkSigned(const Signed& s, std::string_view pub, const Library& lib) {
  // The signature comes first: lib.Check parses nothing that has not been verified under pub.
  TRY(update::Verify(s.Manifest, s.Signature, pub));
  return lib.Check(s.Manifest);
}

base::Result<Signed> readSaved(const std::string& dir, std::string_view pub, const Library& lib) {
  Signed s;
  s.Manifest = TRY(base::ReadFileLimited(base::JoinPath(dir, lib.Name + ".json"), static_cast<std::size_t>(lib.Limit)));
  s.Signature =
      TRY(base::ReadFileLimited(base::JoinPath(dir, lib.Name + ".json.sig"), static_cast<std::size_t>(kSignatureLimit)));
  TRY(checkSigned(s, pub, lib));
  return s;
}

base::Status saveSigned(const std::string& dir, std::string_view pub, const Library& lib, const Signed& s,
                        const std::string& version) {
  TRY(base::MakePrivateDirs(dir));
  std::optional<std::string> earlier;
  // This has to run before the writes below, which replace the pair it reads. earlier stays unset
  // when the old pair does not verify, and that selects the wider removal further down.
  if (auto old = readSaved(dir, pub, lib); old.has_value()) earlier = lib.Check(old->Manifest).value_or("");
  TRY(base::WritePrivate(base::JoinPath(dir, lib.Name + ".json"), s.Manifest));
  TRY(base::WritePrivate(base::JoinPath(dir, lib.Name + ".json.sig"), s.Signature));

  std::error_code ec;
  if (earlier) {
    // Saving version "1.2.0" over "1.2.0" keeps its downloaded files and the index.
    if (*earlier == version) return base::Ok();
    // The text becomes part of a path that is deleted recursively, so it must have the form of a
    // version; something like ".." never gets that far.
    if (IsVersion(*earlier)) fs::remove_all(base::FsPath(base::JoinPath(dir, *earlier)), ec);
  } else {
    // Collected first and removed afterwards, because the standard leaves open what a directory
    // iterator shows when entries vanish during the walk.
    std::vector<fs::path> stale;
    for (const auto& e : fs::directory_iterator(base::FsPath(dir), ec)) {
      std::string name = base::PathText(e.path().filename());
      if (name != version && IsVersion(name) && e.is_directory(ec)) stale.push_back(e.path());
    }
    for (const auto& p : stale) fs::remove_all(p, ec);
  }
  // Errors in ec are not reported: the new pair is already written, and the result speaks for that
  // alone.
  fs::remove(base::FsPath(base::JoinPath(dir, "index.json")), ec);
  return base::Ok();
}

std::string localPath(const std::string& dir, const FileRef& f) { return base::JoinPath(dir, f.Path); }

bool fileMatches(const std::string& path, std::int64_t bytes, std::string_view sha256) {
  std::error_code ec;
  const fs::path p = base::FsPath(path);
  auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto size = fs::file_size(p, ec);
  // Comparing sizes first spares reading and hashing a file that cannot match.
  if (ec || static_cast<std::int64_t>(size) != bytes) return false;
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  return sha256File(in) == sha256;
}

base::Result<std::string> fetchFile(const base::ContextPtr& ctx, const update::Fetcher& fetch,
                                    const std::string& base, const std::string& dir, const FileRef& f,
                                    const Library& lib) {
  std::string local = localPath(dir, f);
  if (fileMatches(local, f.Bytes, f.SHA256)) return local;
  // The path is joined to base as a relative address; only plain segments
  // keep the result below base, with the same scheme and host.
  if (!base.ends_with("/") || !plainRelative(f.Path)) return lib.Malformed;
  std::string folder = base::PathText(base::FsPath(local).parent_path());
  TRY(base::MakePrivateDirs(folder));
  auto got = update::Download(ctx, fetch, folder, update::Artifact{base + f.Path, f.SHA256, f.Bytes, "", {}});
  if (!got.has_value()) {
    // Just the mismatch gets the library's own text; other download errors pass to the caller
    // unchanged.
    if (got.error().Is(update::ErrDownloadMismatch)) return lib.Mismatch;
    return got.error();
  }
  return local;
}

base::json::WriteOptions IndexLayout() {
  base::json::WriteOptions o;
  o.lines = true;
  o.indent = 1;
  return o;
}

base::Status writeIndex(const std::string& dir, std::string_view text) {
  TRY(base::MakePrivateDirs(dir));
  return base::WritePrivate(base::JoinPath(dir, "index.json"), text);
}

}  // namespace ombix::models
