// Checks JSON values, one per line on standard input, against one message
// schema of the embedded protocol document ("request", "response" or
// "hello") and prints one verdict per line: "pass", "fail <breach>", or
// "unreadable". The differential test compares these with a reference
// validator.
#include <iostream>
#include <string>

#include "base/json.h"
#include "protocol/validator.h"

int main(int argc, char** argv) {
  using namespace ombix;
  if (argc != 2) {
    std::cerr << "usage: protocol_schemacheck request|response|hello\n";
    return 2;
  }
  auto v = protocol::New();
  if (!v) {
    std::cerr << v.error().Text() << "\n";
    return 1;
  }
  std::string which = argv[1];
  protocol::Schema schema = which == "request"    ? v->RequestSchema()
                            : which == "response" ? v->ResponseSchema()
                                                  : v->HelloSchema();
  std::string line;
  while (std::getline(std::cin, line)) {
    auto value = base::json::Parse(line);
    if (!value) {
      std::cout << "unreadable\n";
      continue;
    }
    auto breach = schema.Check(*value);
    if (breach) {
      std::cout << "fail " << breach->Text() << "\n";
    } else {
      std::cout << "pass\n";
    }
  }
  return 0;
}
