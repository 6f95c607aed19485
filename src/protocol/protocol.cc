/*
 * Looks names up in the fixed lists, turns a protocol error into text or a base error, and writes
 * the failure answer. Failure leaves out an unknown tool and shortens the message, so callers can
 * pass both on unchecked.
 */
#include "protocol/protocol.h"

#include <algorithm>

#include "base/text.h"

namespace ombix::protocol {

namespace {
// Compares whole names byte by byte, so case matters and an empty name matches no entry of the
// lists.
template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}
}  // namespace

bool IsTool(std::string_view name) { return among(ToolNames, name); }
bool IsApp(std::string_view name) { return among(AppNames, name); }
bool IsNotForAgents(std::string_view tool) { return among(NotForAgents, tool); }

std::string Error::Text() const { return Code + ": " + Message; }

base::Error Error::ToBase() const { return base::Error::Typed(Text(), *this); }

bool Hello::Supports(std::string_view tool) const {
  // Capabilities can hold any JSON value, so the kind is tested at each level before it is
  // searched or read.
  if (!Capabilities.is_object()) return false;
  auto it = Capabilities.find(tool);
  if (it == Capabilities.end() || !it->is_object()) return false;
  auto s = it->find("supported");
  return s != it->end() && s->is_boolean() && s->get<bool>();
}

std::string Failure(std::string_view id, std::string_view tool, const Error& err) {
  base::json::Writer w;
  w.BeginObject();
  // Members are written by hand in byte order; a new one must keep that order.
  w.Key("error").BeginObject();
  w.Member("code", err.Code);
  if (err.Details.is_object() && !err.Details.empty()) w.Member("details", err.Details);
  // The schema allows a message of at most kMaxMessage characters; an error
  // text can carry any length of what some peer sent.
  w.Member("message", base::CutRunes(err.Message, kMaxMessage));
  w.EndObject();
  w.Member("id", id);
  w.Member("ok", false);
  if (IsTool(tool)) w.Member("tool", tool);
  w.Member("v", kVersion);
  w.EndObject();
  return w.Take();
}

}  // namespace ombix::protocol
