// One store made of three: the primary store answers first; a legacy store
// left by earlier releases and a fallback store hold older copies or what the
// primary refused. A value found below the primary is moved up into it; the
// first Get that finds the value in the primary sweeps the legacy and fallback
// copies once (per Layered value: share one Layered between its users). While
// KeepOld says true, writes that reach the primary also go to the legacy store
// and no legacy copy is deleted. A value that Set wrote in this process is
// never replaced by a differing legacy copy, even when that copy could not be
// deleted. Safe from any thread; the stores themselves hold no lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "store/secrets.h"

namespace ombix::store {

class Layered : public Secrets {
 public:
  std::shared_ptr<Secrets> Primary;
  std::shared_ptr<Secrets> Legacy;  // may be absent
  std::shared_ptr<Secrets> Fallback;
  std::function<bool()> KeepOld;    // may be absent: false

  base::Status Delete(std::string_view name) override;
  base::Result<std::string> Get(std::string_view name) override;
  base::Status Set(std::string_view name, std::string_view value) override;

 private:
  bool keep() const { return KeepOld && KeepOld(); }
  base::Result<std::string> newerOld(std::string_view name, std::string value);
  void moveInto(std::string_view name, const std::string& value, Secrets& source);

  std::atomic<bool> swept_{false};
};

}  // namespace ombix::store
