# Writes the protocol schema document into a C++ source as a byte array, so
# that the program carries the exact bytes of protocol.schema.json.
#   cmake -DIN=<document> -DOUT=<source> -P embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from protocol.schema.json by embed.cmake; do not edit.
#include <cstddef>

namespace ombix::protocol {
extern const unsigned char kSchemaDocument[];
extern const std::size_t kSchemaDocumentSize;
const unsigned char kSchemaDocument[] = {
${bytes}};
const std::size_t kSchemaDocumentSize = ${size};
}  // namespace ombix::protocol
")
file(RENAME "${OUT}.tmp" "${OUT}")
