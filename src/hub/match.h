// The call in flight on one add-in connection and the matching of the lines
// that the add-in sends to it: a single call takes only an answer with its
// own id, a batch only an array or an object that names one of its ids;
// everything else is a late answer to an earlier call, or noise, and is
// dropped. Also the failure answers of a call, built for every request of
// it. Pure functions over their inputs: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "protocol/message.h"
#include "protocol/protocol.h"
#include "protocol/validator.h"

namespace ombix::hub {

// The call in flight on one bridge. It keeps of each request what the
// matching needs (id, app and tool), so that it stays sound after its caller
// has gone.
struct pendingCall {
  std::vector<protocol::Request> reqs;  // in order; reqs[0] is the first
  bool batch = false;
  base::Slot<protocol::Answer> done;  // the one delivery

  pendingCall(const std::vector<const protocol::Request*>& requests, bool isBatch);
};

// The answer to deliver to call for line, or nothing when the line is not
// for it and is dropped. The line is read once here, and what was read of
// it travels with it.
std::optional<protocol::Answer> matchAnswer(const protocol::Validator& v, const pendingCall& call, std::string_view line);

// err as the answer of a call: for a single call its failure answer, for a
// batch the array of one failure answer per request, in order.
protocol::Answer failures(const std::vector<const protocol::Request*>& requests, bool batch, const protocol::Error& err);
protocol::Answer failures(const std::vector<protocol::Request>& requests, bool batch, const protocol::Error& err);

// Details {"outcomeUnknown": unknown}.
base::json::Value outcome(bool unknown);

}  // namespace ombix::hub
