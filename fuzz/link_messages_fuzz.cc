// Feeds arbitrary bytes to the relay link's readers of outside input: the
// relay message reader, the journal's split of a request into calls and of
// an answer over them. Nothing may crash, and every piece cut out as "the
// bytes as received" must read back as the value the JSON reader found.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/rawjson.h"
#include "link/journal.h"
#include "link/messages.h"
#include "protocol/message.h"

namespace {

using namespace ombix;
namespace json = base::json;

void check(bool ok) {
  if (!ok) std::abort();
}

// The raw piece reads back as the same value (compared in written form).
void same(std::string_view raw, const json::Value& want) {
  auto got = json::Parse(raw);
  check(got.has_value());
  check(json::Write(*got) == json::Write(want));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  link::Incoming in = link::ReadMessage(text);
  if (in.kind == link::Kind::kRequest) {
    check(!in.ID.empty());
    check(json::Parse(in.Request).has_value());
    check(text.find(in.Request) != std::string_view::npos);
  }

  if (auto v = json::Parse(text); v.has_value() && v->is_array()) {
    auto elems = base::json::RawElements(text);
    check(elems && elems->size() == v->size());
    for (std::size_t i = 0; i < elems->size(); ++i) same((*elems)[i], (*v)[i]);
  }

  const protocol::Message body{std::string(text)};
  auto items = link::requestItems(body);
  if (items.splittable) {
    check(!items.items.empty());
    for (const auto& item : items.items) {
      check(!item.ID.empty());
      check(json::Parse(item.call.Raw).has_value());
    }
    // The same bytes as the handler's answer: split over the calls.
    auto split = link::splitAnswers(items.batch, protocol::Answer(std::string(text)), items.items);
    check(split.answers.size() == (items.batch ? items.items.size() : 1));
    for (const auto& a : split.answers) {
      if (items.batch) check(json::Parse(a).has_value());
    }
  }
  (void)link::nothingRan(text);
  return 0;
}
