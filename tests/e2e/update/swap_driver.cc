// The swap and the roll-back of a real program folder as the updater runs
// them, dying (SIGKILL) before the Nth file operation: the crash tests start
// it, then start the program from its folder as the login item does.
//
//   swap_driver [--changes] apply|rollback AT PROGRAM_DIR STATE_DIR NEW_PROGRAM [NEW_TWIN]
//
// apply swaps NEW_PROGRAM in for both program files (NEW_TWIN, when given,
// for the command-line twin) under the "trial"
// record of a switch from 0.9.21 to 0.9.22, which is saved before the first
// file is replaced; rollback takes back the swap that the record names and
// then records "rolled_back". AT below 0 never dies. With --changes only
// the operations that change the folder count as steps.
#include <openssl/evp.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/files.h"
#include "selfupdate/fakefs_testutil.h"
#include "selfupdate/state.h"
#include "selfupdate/swap.h"

using namespace ombix;

namespace {

selfupdate::File fileOf(const std::string& target, const std::string& data) {
  selfupdate::File f{target, data, {}};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), f.Sum.data(), &len, EVP_sha256(), nullptr);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool changes = !args.empty() && args[0] == "--changes";
  if (changes) args.erase(args.begin());
  if (args.size() != 5 && args.size() != 6) {
    std::cerr << "usage: swap_driver [--changes] apply|rollback AT PROGRAM_DIR STATE_DIR NEW_PROGRAM [NEW_TWIN]\n";
    return 2;
  }
  const std::string mode = args[0], prog = args[2], state = args[3];
  selfupdate::OSFS os;
  selfupdate::testing::KillingFS fs(os, std::atoi(args[1].c_str()), changes);
  if (mode == "apply") {
    std::string data = base::ReadFile(args[4]).value_or("");
    std::string twin = args.size() == 6 ? base::ReadFile(args[5]).value_or("") : data;
    selfupdate::Plan plan{"0.9.22",
                          {fileOf(prog + "/ombix-app.exe", data), fileOf(prog + "/ombix-app-cli.exe", twin)}};
    auto record = [&](const std::vector<selfupdate::Swapped>& files) {
      selfupdate::State s;
      s.Status = "trial";
      s.From = "0.9.21";
      s.To = "0.9.22";
      s.Files = files;
      s.WasOnline = true;
      return selfupdate::SaveStateWith(fs, state, s);
    };
    auto done = selfupdate::Apply(fs, &plan, record);
    if (!done) {
      std::cerr << done.error().Text() << "\n";
      return 1;
    }
    return 0;
  }
  selfupdate::State s = selfupdate::LoadState(state);
  if (auto back = selfupdate::Rollback(fs, s.Files.value_or(std::vector<selfupdate::Swapped>{})); !back) {
    std::cerr << back.error().Text() << "\n";
    return 1;
  }
  s.Status = "rolled_back";
  s.Reason = "it did not connect";
  s.Skip = s.To;
  if (auto saved = selfupdate::SaveStateWith(fs, state, s); !saved) {
    std::cerr << saved.error().Text() << "\n";
    return 1;
  }
  return 0;
}
