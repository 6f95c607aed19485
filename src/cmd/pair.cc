/*
 * Checks the argument, builds an app core from the usual options and has it redeem the code.
 */
#include "cmd/pair.h"

#include <chrono>
#include <ostream>

#include "app/app.h"
#include "base/text.h"
#include "cmd/helper.h"

namespace ombix::cmd {

base::Status pairCommand(std::span<const std::string> args, std::ostream& out) {
  if (args.size() != 1 || base::TrimSpace(args[0]).empty()) return base::Error(kPairUsage);
  std::string code = base::TrimSpace(args[0]);
  app::Options opts = TRY(options());
  std::shared_ptr<app::App> core = TRY(app::New(std::move(opts)));
  // The clock starts once the core is built, so the limit covers the Pair call alone.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  TRY(core->Pair(ctx, code));
  out << kPaired << "\n";
  return base::Ok();
}

}  // namespace ombix::cmd
