#include "platform/knownfolders.h"

namespace ombix::platform {

std::string DocumentsDir() {
  if (std::string v = EnvValue("XDG_DOCUMENTS_DIR"); !v.empty()) return v;
  return DocumentsUnderHome();
}

}  // namespace ombix::platform
