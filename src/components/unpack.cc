// Unpacking a component's full zip: the whole archive is checked (names,
// kinds, sizes) before the first folder is made, then copied entry by entry.
#include <vector>

#include "base/text.h"
#include "base/zip.h"
#include "components/store.h"
#include "kxdelta/kxdelta.h"

namespace ombix::components {
namespace {

// The entry's place in the folder: "" for the folder itself, nothing when
// the name leaves it.
std::optional<std::string> placeOf(const base::ZipEntry& e) {
  // Backslashes count as separators too, so "a\b" is judged as "a/b".
  std::string name = e.name;
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.empty() || name[0] == '/') return std::nullopt;
  std::string clean = kxdelta::SafePath(name);
  if (!clean.empty()) return clean;
  // SafePath refuses the folder itself ("./"); only a folder entry may be it.
  bool self = true;
  // Walks the parts between slashes: "./" yields only "." and is the folder itself, while the ".."
  // in "./.." clears self.
  for (std::size_t i = 0; i < name.size();) {
    std::size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string_view el(name.data() + i, j - i);
    if (!el.empty() && el != ".") self = false;
    i = j + 1;
  }
  if (self && e.kind == base::ZipKind::kFolder) return std::string();
  return std::nullopt;
}

// "bin/x/y" gives "bin/x"; a name without a slash gives "", the top folder.
std::string parentOf(const std::string& rel) {
  std::size_t k = rel.rfind('/');
  return k == std::string::npos ? "" : rel.substr(0, k);
}

// Streams one entry to a new file and holds it to its declared size. Reading goes at most one byte
// past that size: with 10 declared, the loop stops after 11 at the latest, so an overlong entry is
// caught without being unpacked in full.
base::Status copyEntry(base::ZipReader& zip, const base::ZipEntry& e, const std::string& target) {
  base::File file = TRY(kxdelta::CreateTreeFile(target, e.Executable()));
  kxdelta::FileWriter out(file);
  auto r = zip.OpenEntry(e);
  if (!r.has_value()) return r.error();
  std::vector<char> buf(256 * 1024);
  std::uint64_t copied = 0, most = e.size + 1;
  while (copied < most) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), most - copied));
    auto n = r->Read(buf.data(), want);
    if (!n.has_value()) return base::Wrapf(n.error(), "{} in the component is damaged", e.name);
    if (*n == 0) break;
    auto w = out.Write(buf.data(), *n);
    if (!w.has_value()) return w.error();
    copied += *n;
  }
  // The result of Close matters only when the count is right; with any other count ErrUnsafeZip
  // below is the answer, once the file is flushed and closed.
  if (copied == e.size) {
    auto closed = r->Close();
    if (!closed.has_value()) return base::Wrapf(closed.error(), "{} in the component is damaged", e.name);
  }
  auto flushed = out.Flush();
  if (!flushed.has_value()) return flushed.error();
  TRY(file.Close());
  if (copied != e.size) return ErrUnsafeZip;
  return base::Ok();
}

}  // namespace

// Works in two passes: the first settles a place for each entry or refuses the whole zip, the
// second writes. A failure in the second pass leaves in folder what was already written.
base::Status Unpack(const std::string& zipPath, const std::string& folder) {
  auto opened = base::ZipReader::Open(zipPath);
  if (!opened.has_value()) return base::Wrapf(opened.error(), "the component is not a readable zip");
  base::ZipReader& zip = *opened;
  const auto& entries = zip.Entries();
  if (entries.size() > kMostFiles) return ErrUnsafeZip;
  std::vector<std::string> places;
  places.reserve(entries.size());
  std::uint64_t sum = 0;
  for (const base::ZipEntry& e : entries) {
    auto place = placeOf(e);
    if (!place) return ErrUnsafeZip;
    if (e.kind != base::ZipKind::kFolder && e.kind != base::ZipKind::kFile) return ErrUnsafeZip;
    if (e.kind == base::ZipKind::kFile) {
      if (place->empty()) return ErrUnsafeZip;
      const auto most = static_cast<std::uint64_t>(kMostBytes);
      // sum never exceeds most, so the unsigned subtraction cannot wrap. With 1000000000 bytes
      // counted, an entry of up to 73741824 still fits.
      if (e.size > most || e.size > most - sum) return ErrUnsafeZip;
      sum += e.size;
    }
    places.push_back(std::move(*place));
  }
  TRY(kxdelta::MakeFolders(folder, ""));
  for (std::size_t i = 0; i < entries.size(); i++) {
    const base::ZipEntry& e = entries[i];
    if (e.kind == base::ZipKind::kFolder) {
      TRY(kxdelta::MakeFolders(folder, places[i]));
      continue;
    }
    // A zip may list a file before its folder or leave the folder out.
    TRY(kxdelta::MakeFolders(folder, parentOf(places[i])));
    TRY(copyEntry(zip, e, folder + "/" + places[i]));
  }
  return base::Ok();
}

}  // namespace ombix::components
