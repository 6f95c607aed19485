# Writes a document into a C++ source as a byte array, so that the program
# carries its exact bytes (the protocol schema, the AutoCAD listener).
#   cmake -DIN=<document> -DOUT=<source> [-DNAMESPACE=ombix::protocol]
#         [-DSYMBOL=kSchemaDocument] -P embed.cmake
# defines <SYMBOL>[] and <SYMBOL>Size in NAMESPACE.
if(NOT NAMESPACE)
  set(NAMESPACE ombix::protocol)
endif()
if(NOT SYMBOL)
  set(SYMBOL kSchemaDocument)
endif()
get_filename_component(name "${IN}" NAME)
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${name} by embed.cmake; do not edit.
#include <cstddef>

namespace ${NAMESPACE} {
extern const unsigned char ${SYMBOL}[];
extern const std::size_t ${SYMBOL}Size;
const unsigned char ${SYMBOL}[] = {
${bytes}};
const std::size_t ${SYMBOL}Size = ${size};
}  // namespace ${NAMESPACE}
")
file(RENAME "${OUT}.tmp" "${OUT}")
