// One registered add-in connection of the hub: the add-in's hello, its
// connection, the send slot whose holder has the connection's only call in
// flight, that call (guarded by mu), and the signal that the connection's
// session has ended. Shared by the session task and the calls routed to it.
#pragma once

#include <memory>
#include <mutex>

#include "base/mutex.h"
#include "base/context.h"
#include "base/lineconn.h"
#include "hub/match.h"
#include "protocol/protocol.h"

namespace ombix::hub {

struct bridge {
  protocol::Hello hello;
  std::shared_ptr<base::LineConn> conn;
  // Holds its one token while no call is in flight; a call takes it and gives
  // it back on every way out.
  base::Slot<bool> send;
  base::Mutex mu;
  std::shared_ptr<pendingCall> pending GUARDED_BY(mu);
  base::Signal closed;
};

}  // namespace ombix::hub
