// The swap and the roll-back of a real program folder as the updater runs
// them, dying (SIGKILL) before the Nth file operation: the crash tests start
// it, then start the program from its folder as the login item does.
//
//   swap_driver apply|rollback AT PROGRAM_DIR STATE_DIR NEW_PROGRAM
//
// apply swaps NEW_PROGRAM in for both program files under the "trial"
// record of a switch from 0.9.21 to 0.9.22, which is saved before the first
// file is replaced; rollback takes back the swap that the record names and
// then records "rolled_back". AT below 0 never dies.
#include <openssl/evp.h>

#include <cstdlib>
#include <iostream>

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
  if (argc != 6) {
    std::cerr << "usage: swap_driver apply|rollback AT PROGRAM_DIR STATE_DIR NEW_PROGRAM\n";
    return 2;
  }
  const std::string mode = argv[1], prog = argv[3], state = argv[4];
  selfupdate::OSFS os;
  selfupdate::testing::KillingFS fs(os, std::atoi(argv[2]));
  if (mode == "apply") {
    std::string data = base::ReadFile(argv[5]).value_or("");
    selfupdate::Plan plan{"0.9.22",
                          {fileOf(prog + "/ombix-app.exe", data), fileOf(prog + "/ombix-app-cli.exe", data)}};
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
