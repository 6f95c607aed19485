// The relay's address as the helper dials it, and the base address under
// which the platform serves the update manifest and the two libraries. Both
// are asked afresh each time (the link asks before every dial), so a changed
// override or a new sign-in takes effect without a restart. Safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace ombix::cmd {

// The relay this build talks to when nothing else names one: the relay of
// the default site, so that the two always agree.
std::string builtInRelayURL();

// The environment override "RELAY" when set; else the relay saved at the
// last sign-in while it still fits the saved site (savedRelay); else the
// built-in relay.
std::string relayURL();

// The relay address saved at the last sign-in in canonical form, when it
// passes CheckRelay with the saved site; "" otherwise.
std::string savedRelay();

// The base address of relayURL().
std::string relayBase();

// The base address of a relay URL: a leading "wss://" becomes "https://", a
// leading "ws://" becomes "http://", and a final "/ws" is cut off.
std::string relayBaseOf(std::string_view url);

}  // namespace ombix::cmd
