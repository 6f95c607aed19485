// The relay protocol's messages: what the relay sends, read into one record,
// and what the helper sends, written compactly with members in alphabetical
// order. Every message is one JSON object in one WebSocket text message.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "protocol/message.h"

namespace ombix::link {

// One CAD app connected to the hub, as the apps announcement names it (the
// owner gives the hub's list of connected apps).
using protocol::AppInfo;

// What a message from the relay is.
enum class Kind {
  kIgnored,   // not an object, a member of the wrong type, or nothing the link takes
  kPaired,    // {"type":"paired"} with an optional "channel" (a session) or "token" (pairing by code)
  kReplaced,  // {"type":"replaced"}: another connection took over this computer's sign-in
  kKX,        // {"type":"kx"}: an agent message, in Msg when there is one
  kRequest,   // a non-empty "id" and "request", whatever the "type": a tool call
};

struct Incoming {
  Kind kind = Kind::kIgnored;
  std::string Type, Token, ID, App, Channel;
  // The request as read with the message, its bytes as received; set for
  // Kind::kRequest.
  protocol::Message Request;
  // The agent message; absent when "msg" is missing or null.
  std::optional<base::json::Value> Msg;
};

// Reads one text message from the relay. Member names are matched without
// regard to case, the last repeated one winning; "type", "token", "id",
// "app" and "channel" must be texts (or null) and "request" and "msg" may be
// any value, else the whole message is ignored. A null "request" or "msg"
// counts as absent. The text is read once; a request keeps its part of that
// reading.
Incoming ReadMessage(std::string_view text);

// {"apps":[{"app","appVersion","batchSize"?,"capabilities"}...],"helperVersion","platform","type":"apps"}
std::string AppsMessage(const std::vector<AppInfo>& apps, std::string_view version, std::string_view platform);

// {"id","response"} with the answer's bytes as the handler gave them; the
// answer is JSON.
std::string AnswerMessage(std::string_view id, std::string_view response);

// {"msg","type":"kx"}; nothing when msg holds a number JSON cannot carry
// (not finite).
std::optional<std::string> KXMessage(const base::json::Value& msg);
// {"msg","type":"kx"} with msg's bytes as they are (msg is JSON).
std::string KXMessageRaw(std::string_view msg);

}  // namespace ombix::link
