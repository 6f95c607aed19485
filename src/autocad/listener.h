// The AutoLISP listener that the program carries for AutoCAD (ombix_arvel.lsp,
// embedded at build time) and installs unchanged. A plain value: read it from
// any thread; only tests replace it, before anything reads it.
#pragma once

#include <string>

namespace ombix::autocad {

// The listener's bytes; empty in a build that carries no listener.
extern std::string listenerSource;

}  // namespace ombix::autocad
