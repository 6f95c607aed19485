// Small desktop actions: open a web address in the user's browser and copy a
// text to the clipboard. Only http and https addresses are opened.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace ombix::platform {

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual base::Status OpenURL(const std::string& url) = 0;
  virtual base::Status CopyText(const std::string& text) = 0;
  // xdg-open with the address as one argument; xclip or wl-copy.
  static Desktop& Default();
};

// Records what it was asked, for tests.
class RecordingDesktop : public Desktop {
 public:
  std::vector<std::string> opened, copied;
  base::Status OpenURL(const std::string& url) override;
  base::Status CopyText(const std::string& text) override {
    copied.push_back(text);
    return base::Ok();
  }
};

// The rule both share: an address is opened only when it is http(s).
bool OpenableURL(const std::string& url);

}  // namespace ombix::platform
