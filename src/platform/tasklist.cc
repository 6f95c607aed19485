/*
 * Finds out which programs run by starting tasklist and reading its CSV answer. Names fetches the
 * whole list and cuts out the image names; the Running override asks for one name with a filter
 * and searches the raw answer. Both start the program through run. The base Running serves lists
 * that supply only Names.
 */
#include "platform/tasklist.h"

#include "base/text.h"

namespace ombix::platform {

bool ProcessList::Running(const std::string& name) {
  auto names = Names();
  if (!names.has_value()) return false;
  for (const auto& n : *names) {
    if (base::EqualFoldASCII(n, name)) return true;
  }
  return false;
}

std::vector<std::string> ParseTasklistCSV(std::string_view out) {
  std::vector<std::string> names;
  while (!out.empty()) {
    auto end = out.find('\n');
    std::string_view line = out.substr(0, end);
    // A last line without a newline gives npos: it is taken whole and the rest becomes empty,
    // which ends the loop.
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
    // A line of processes begins with the quoted image name; "INFO: ..."
    // (nothing matched) and blank lines do not. Image names hold no quote.
    if (!line.starts_with('"')) continue;
    auto close = line.find('"', 1);
    // close == 1 means an empty name, two quotes side by side.
    if (close == std::string_view::npos || close == 1) continue;
    names.emplace_back(line.substr(1, close - 1));
  }
  return names;
}

base::Result<std::string> TasklistProcessList::run(std::vector<std::string> args) {
  Command c;
  c.Program = "tasklist";
  c.Args = std::move(args);
  c.Env = Environ();
  c.Hidden = true;
  c.OutputLimit = std::size_t{4} << 20;
  Outcome o = TRY(procs_.Run(base::Context::Background(), c));
  if (auto failed = o.Failure()) return base::Error::Wrap("tasklist", *failed);
  return std::move(o.Stdout);
}

base::Result<std::vector<std::string>> TasklistProcessList::Names() {
  std::string out = TRY(run({"/NH", "/FO", "CSV"}));
  return ParseTasklistCSV(out);
}

bool TasklistProcessList::Running(const std::string& name) {
  auto out = run({"/FI", "IMAGENAME eq " + name, "/NH", "/FO", "CSV"});
  if (!out.has_value()) return false;
  // The quotes on both sides force a whole-name match, so acad.exe is not found inside
  // "xacad.exe".
  return base::ToLowerASCII(*out).find("\"" + base::ToLowerASCII(name) + "\"") != std::string::npos;
}

}  // namespace ombix::platform
