// For the dialog tests: a Run that records what it was given and answers
// with a fixed answer.
#pragma once

#include <string>
#include <vector>

#include "confirm/confirm.h"

namespace ombix::confirm {

struct Recorded {
  std::vector<std::string> env;
  std::string program;
  std::vector<std::string> args;
};

inline RunFunc recording(Recorded& into, base::Result<std::string> answer) {
  return [&into, answer](const base::ContextPtr&, const std::vector<std::string>& env, const std::string& program,
                         const std::vector<std::string>& args) {
    into = {env, program, args};
    return answer;
  };
}

}  // namespace ombix::confirm
