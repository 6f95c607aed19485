// The program's secret store for a state folder: the credential of service
// "Ombix App" first, the legacy credential of service "Ombix Arvel", and the
// protected file in the state folder, joined by Layered. Every part of the
// program that needs the pairing token builds its store with secretsIn.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/credentials.h"
#include "platform/dataprotection.h"
#include "selfupdate/state.h"
#include "store/secrets.h"

namespace ombix::store {

std::shared_ptr<Secrets> DefaultSecrets(const std::string& dir, std::function<bool()> keepOld);
// The same on given platform facilities, for tests.
std::shared_ptr<Secrets> DefaultSecrets(const std::string& dir, std::function<bool()> keepOld,
                                        platform::Credentials& creds, platform::DataProtection& protection);

// True while an update from a release older than "0.9.0" to version is on
// trial or started: its legacy copies must then stay for a roll-back.
bool keepsOldState(std::string_view version, const selfupdate::State& state);

// DefaultSecrets of dir with the rule that reads the update state of dir
// each time it is asked and gives keepsOldState of this program's version.
std::shared_ptr<Secrets> secretsIn(const std::string& dir);

}  // namespace ombix::store
