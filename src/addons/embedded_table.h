// The table of the add-in files the program carries, made at build time by
// embed.cmake: sorted by name in byte order. Read-only; any thread.
#pragma once

#include <cstddef>

namespace ombix::addons {

struct EmbeddedFile {
  const char* name;  // "bridges/<tree>/<rel>"
  const char* data;
  std::size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedCount;

}  // namespace ombix::addons
