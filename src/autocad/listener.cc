/*
 * Copies the embedded byte array, by its stated length, into listenerSource during static
 * initialization.
 */
#include "autocad/listener.h"

#include <cstddef>

namespace ombix::autocad {

extern const unsigned char kListenerBytes[];
extern const std::size_t kListenerBytesSize;

std::string listenerSource(reinterpret_cast<const char*>(kListenerBytes), kListenerBytesSize);

}  // namespace ombix::autocad
