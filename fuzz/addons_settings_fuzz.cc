// Reads arbitrary bytes as Rhino's settings file and adds the start command:
// no crash; an edit keeps every byte outside one span, leaves the loader named,
// takes out no tag's end, comment or processing instruction, and a second
// edit of its output changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "addons/addons.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string command = "-_RunPythonScript (\"C:\\A&B <x>\\ombix_arvel_startup.py\")";
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto edit = ombix::addons::addStartupCommand(in, command);
  if (!edit.has_value()) return 0;
  const std::string& out = edit->data;
  if (!edit->changed) {
    if (out != in) std::abort();
    return 0;
  }
  std::size_t pre = 0;
  while (pre < in.size() && pre < out.size() && in[pre] == out[pre]) ++pre;
  std::size_t post = 0;
  while (post < in.size() - pre && post < out.size() - pre && in[in.size() - 1 - post] == out[out.size() - 1 - post]) {
    ++post;
  }
  std::string_view removed = in.substr(pre, in.size() - pre - post);
  for (std::string_view tag : {"</", "<!--", "<?"}) {
    if (removed.find(tag) != std::string_view::npos) std::abort();
  }
  if (out.find("ombix_arvel_startup.py") == std::string::npos) std::abort();
  auto again = ombix::addons::addStartupCommand(out, command);
  if (!again.has_value() || again->changed) std::abort();
  return 0;
}
