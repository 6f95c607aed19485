// Generic credentials of the current user: a blob of bytes under a target
// name, with a user name beside it. Credentials::Default() keeps them in the
// system's Credential Manager on Windows (generic credentials, persisted for
// the local machine, blobs of at most 2560 bytes); elsewhere in the
// desktop's Secret Service (through libsecret) when a session bus answers,
// refusing every operation otherwise, so that callers fall back to a store
// of their own. MemoryCredentials keeps them in memory and can be told to
// fail, for tests. Every method may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ombix::platform {

struct Credential {
  std::string Target;
  std::string UserName;
  std::string Blob;  // the value's bytes as they are
};

// Read and Delete of a target that holds no credential; kept apart from every
// other failure, whose text is the system's.
extern const base::Error ErrNoCredential;

class Credentials {
 public:
  virtual ~Credentials() = default;
  // The blob of target's credential.
  virtual base::Result<std::string> Read(std::string_view target) = 0;
  // Writes c, replacing a credential of the same target.
  virtual base::Status Write(const Credential& c) = 0;
  virtual base::Status Delete(std::string_view target) = 0;

  static Credentials& Default();
};

class MemoryCredentials : public Credentials {
 public:
  base::Result<std::string> Read(std::string_view target) override;
  base::Status Write(const Credential& c) override;
  base::Status Delete(std::string_view target) override;

  // From now on the operation fails with err (nothing: works again).
  void FailReads(std::optional<base::Error> err);
  void FailWrites(std::optional<base::Error> err);
  void FailDeletes(std::optional<base::Error> err);

  // What is stored under target, for tests to look at.
  std::optional<Credential> Find(std::string_view target);
  int Writes();
  int Deletes();

 private:
  std::mutex mu_;
  std::map<std::string, Credential, std::less<>> items_;
  std::optional<base::Error> failRead_, failWrite_, failDelete_;
  int writes_ = 0, deletes_ = 0;
};

}  // namespace ombix::platform
