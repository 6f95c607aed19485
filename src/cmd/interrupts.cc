/*
 * Cancels one context at the stop signal or at destruction, unhooking the listener before that
 * last cancel.
 */
#include "cmd/interrupts.h"

namespace ombix::cmd {

Interrupts::Interrupts() : ctx_(base::Context::WithCancel(base::Context::Background())) {
  base::ContextPtr ctx = ctx_;
  listener_ = signals_.Stop().AddListener([ctx] { ctx->Cancel(); });
}

Interrupts::~Interrupts() {
  signals_.Stop().RemoveListener(listener_);
  ctx_->Cancel();
}

}  // namespace ombix::cmd
