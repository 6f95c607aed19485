// The exact bytes of parts of a JSON text: where a value ends, one member's
// value, the elements of an array, the text without the white space between
// its tokens, and how deeply it nests. Requests, answers and ids travel on
// as they were received, so the program cuts them out of the message instead
// of writing them again. Pure functions over text; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombix::base::json {

// Where the JSON value that begins at text[i] ends, by its tokens alone:
// brackets are matched outside strings, a string runs to its closing quote,
// a number or literal to its last character, and any other byte is a token
// of one. Whether the value is valid is left to the parser; on any text the
// result lies in (i, text.size()], or is i when i is at the end.
std::size_t ValueEnd(std::string_view text, std::size_t i);

// The bytes of the value of the member of the object text whose name, its
// escapes decoded, equals name without regard to ASCII case (the last such
// member wins, as the program's reader has it); nothing when text is not an
// object or has no such member. text must already have been read as valid
// JSON.
std::optional<std::string_view> RawMember(std::string_view text, std::string_view name);

// The bytes of each element of the array text, in order and without the
// white space around them; nothing when text is not an array. text must
// already have been read as valid JSON.
std::optional<std::vector<std::string_view>> RawElements(std::string_view text);

// RawElements of text when it is one valid JSON array (white space around it
// allowed, nesting within the reader's bound); nothing otherwise.
std::optional<std::vector<std::string_view>> SplitArray(std::string_view text);

struct CompactOptions {
  // Also escape "<", ">", "&", U+2028 and U+2029 inside strings as the
  // program's writer does; otherwise the bytes of strings stay as they are.
  bool WriterEscapes = false;
};

// text without the white space outside its strings, so that it can stand on
// one line. Escape sequences are kept as written.
std::string Compact(std::string_view text, CompactOptions options = {});

// The deepest nesting of arrays and objects in text (strings skipped);
// stops counting once limit is passed.
int NestingDepth(std::string_view text, int limit = 1 << 30);

}  // namespace ombix::base::json
