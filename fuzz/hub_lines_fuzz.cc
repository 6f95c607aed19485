// The lines an add-in or a door client sends to the hub: the auth line, the
// answer lines matched to a call in flight (a single call and a batch), and
// the compact form requests travel in. Nothing may crash; the compact form
// of valid JSON holds no line break and reads back to the same value; an
// answer is delivered either unchanged or as a failure answer the protocol
// accepts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "hub/lines.h"
#include "hub/match.h"
#include "protocol/validator.h"

namespace {

using namespace ombix;

const protocol::Validator& validator() {
  static const protocol::Validator v = protocol::New().value();
  return v;
}

protocol::Request key(const char* id, const char* tool) {
  protocol::Request r;
  r.ID = id;
  r.App = "sketchup";
  r.Tool = tool;
  return r;
}

void checkDelivery(const hub::pendingCall& call, std::string_view line) {
  auto answer = hub::matchAnswer(validator(), call, line);
  if (!answer || answer->Raw == line) return;
  const std::string* out = &answer->Raw;
  // Anything else is the hub's own failure answer: for a batch an array of
  // one per request, each a valid answer to its request.
  auto v = base::json::Parse(*out);
  if (!v.has_value()) std::abort();
  if (call.batch) {
    if (!v->is_array() || v->size() != call.reqs.size()) std::abort();
    for (std::size_t i = 0; i < v->size(); ++i) {
      if (!validator().ParseResponse(base::json::Write((*v)[i]), &call.reqs[i]).has_value()) std::abort();
    }
  } else if (!validator().ParseResponse(*out, &call.reqs[0]).has_value()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);

  (void)hub::readAuth(line, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

  std::string compact = base::json::Compact(line);
  if (auto v = base::json::Parse(line); v.has_value()) {
    if (compact.find('\n') != std::string::npos || compact.find('\r') != std::string::npos) std::abort();
    auto again = base::json::Parse(compact);
    if (!again.has_value() || *again != *v) std::abort();
  }

  protocol::Request single = key("c-1", "create_wall");
  static const hub::pendingCall one({&single}, false);
  checkDelivery(one, line);
  protocol::Request a = key("b-1", "create_wall"), b = key("b-2", "list_entities");
  static const hub::pendingCall batch({&a, &b}, true);
  checkDelivery(batch, line);
  return 0;
}
