/*
 * Runs the terminal's signin, signout and origin commands, which print to the given stream and
 * return a failure as a Status. The first two build a session for a single call; origin only
 * resolves the site and prints it with its notes.
 */
#include "cmd/signcommands.h"

#include <ostream>

#include "cmd/helper.h"
#include "cmd/interrupts.h"
#include "cmd/session.h"
#include "store/folders.h"

namespace ombix::cmd {

base::Status signinCommand(std::span<const std::string> args, std::ostream& out) {
  std::string dir = TRY(store::DefaultDir());
  bool device = !args.empty() && args[0] == "--device";
  if (noHint(dir)) return base::Error(chooserLineFor(kCliProgram, device));
  Interrupts interrupts;
  // With no App to hand the token to, the session puts it in the secret store.
  session s(nullptr, dir);
  s.forceDevice = device;
  s.onDevice = [&out](const std::string& site, bool defaultSite, const signin::DeviceCode& code) {
    out << deviceSignInBlock(site, defaultSite, code) << "\n" << std::flush;
  };
  if (base::Status st = s.SignIn(interrupts.Context()); !st) {
    return base::Error::WithCause(describe(st.error()), st.error());
  }
  auto [email, host] = s.Account();
  out << "Signed in as " << email << " on " << host << ". A running helper connects within seconds.\n";
  return base::Ok();
}

base::Status signoutCommand(std::ostream& out) {
  app::Options opts = TRY(options());
  std::string dir = opts.StateDir;
  std::shared_ptr<app::App> core = TRY(app::New(std::move(opts)));
  session s(core, dir);
  SignOutResult r = s.SignOut(base::Context::Background());
  // Printed before the error is returned, so the user reads the outcome even when forgetting the
  // sign-in failed.
  out << r.Message << "\n" << std::flush;
  if (r.Err) return *r.Err;
  return base::Ok();
}

base::Status originCommand(std::ostream& out) {
  origin::Resolution r = resolveOrigin();
  for (const std::string& note : r.Notes) out << "note: " << note << "\n";
  out << r.Site << " (" << r.From << ")\n";
  return base::Ok();
}

}  // namespace ombix::cmd
