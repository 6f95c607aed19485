// The start-up's hook on the relay link's state changes: every change goes
// to the tray first, and the sign-in notice is given when the link comes
// online after it needed a sign-in ("needs_pairing" or "unrecognized"), also
// when it passed through "connecting" or "offline" on the way. Called from the link's
// task; the hook's own lock guards only the last state seen, and neither
// function is called under it.
#pragma once

#include <functional>
#include <string>

namespace ombix::cmd {

using StateFunc = std::function<void(const std::string& state, const std::string& reason)>;

// show gets every change first; notice (may be empty) is called when the
// sign-in notice is due.
StateFunc linkStateHook(StateFunc show, std::function<void()> notice);

}  // namespace ombix::cmd
