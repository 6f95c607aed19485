/*
 * Takes both folders from environment variables; an empty value counts as unset and leads to the
 * fallback.
 */
#include "platform/knownfolders.h"

namespace ombix::platform {

std::string DocumentsDir() {
  if (std::string v = EnvValue("XDG_DOCUMENTS_DIR"); !v.empty()) return v;
  return DocumentsUnderHome();
}

std::string TempDir() {
  std::string t = EnvValue("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

}  // namespace ombix::platform
