/*
 * Holds path helpers that work on the text alone, and ReadFile as a limited read with a very high
 * limit.
 */
#include "base/files.h"

#include <vector>

namespace ombix::base {

Result<std::string> ReadFile(const std::string& path) { return ReadFileLimited(path, std::string::npos / 2); }

// Kept elements form a stack that ".." pops. "/a/./b//../c" pushes a and b, pops b and gives
// "/a/c". With nothing to pop, "../x" keeps its "..", while "/../x" becomes "/x".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < p.size();) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!rooted) {
      parts.push_back(part);
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string NativePath(std::string_view p) {
  std::string out(p);
#if defined(_WIN32)
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
#endif
  return out;
}

std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string PathText(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// An empty a yields b alone, because "/" before it would turn a relative name into a rooted one.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

}  // namespace ombix::base
