/*
 * Builds the secret store the program uses, by handing two credential managers and a file store to
 * one Layered. The credential managers share a single credential store and differ only in service
 * name.
 */
#include "store/defaultsecrets.h"

#include "ombix/version.h"
#include "store/credmanager.h"
#include "store/filesecrets.h"
#include "store/layered.h"
#include "update/newer.h"

namespace ombix::store {

std::shared_ptr<Secrets> DefaultSecrets(const std::string& dir, std::function<bool()> keepOld,
                                        platform::Credentials& creds, platform::DataProtection& protection) {
  auto l = std::make_shared<Layered>();
  // The parts keep pointers to creds and protection, so both must outlive the returned store.
  l->Primary = std::make_shared<CredManager>(kService, &creds);
  l->Legacy = std::make_shared<CredManager>(kLegacyService, &creds);
  l->Fallback = std::make_shared<FileSecrets>(dpapiFiles(dir, protection));
  l->KeepOld = std::move(keepOld);
  return l;
}

std::shared_ptr<Secrets> DefaultSecrets(const std::string& dir, std::function<bool()> keepOld) {
  return DefaultSecrets(dir, std::move(keepOld), platform::Credentials::Default(), platform::DataProtection::Default());
}

bool keepsOldState(std::string_view version, const selfupdate::State& state) {
  // For example, To equal to version, Status "trial" and From "0.8.2" give true; an empty From
  // gives false before any versions are compared.
  return state.To == version && (state.Status == "trial" || state.Status == "started") && !state.From.empty() &&
         update::Newer("0.9.0", state.From);
}

std::shared_ptr<Secrets> secretsIn(const std::string& dir) {
  // dir is captured by copy because the store keeps the rule after this call returns.
  return DefaultSecrets(dir, [dir] { return keepsOldState(kVersion, selfupdate::LoadState(dir)); });
}

}  // namespace ombix::store
