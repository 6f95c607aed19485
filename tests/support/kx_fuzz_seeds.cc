// Writes the seed inputs of the kxdelta and component-zip fuzz targets with
// the test producer: kx_fuzz_seeds FUZZ_CORPUS_FOLDER. The old files match
// the ones the targets hold fixed.
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "kxproducer.h"
#include "zipwriter.h"

using namespace ombix::testing;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kx_fuzz_seeds FOLDER\n");
    return 2;
  }
  std::string root = argv[1];
  // Creates the parent folders first; a failed write ends the program with status 1.
  auto put = [&](const std::string& rel, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
    if (!ombix::base::WritePrivate(root + "/" + rel, data).has_value()) std::exit(1);
  };

  Tree old{{"readme", "hello, old world\n"}, {"bin/tool", std::string(4096, 't') + "tool", true}};
  std::string tool = old[1].data;
  // Four bytes change and the length stays 4100, so the file delta is far smaller than the file
  // and MakePack picks "patch". With the unchanged readme and the added lib/new.txt, one pack
  // covers all three operations.
  tool.replace(100, 4, "EDIT");
  put("kxdelta_pack/keep-patch-new.zip",
      MakePack(old, {{"readme", old[0].data}, {"bin/tool", tool, true}, {"lib/new.txt", "new file\n"}}));
  // With an empty old tree every entry becomes "new".
  put("kxdelta_pack/only-new.zip", MakePack({}, {{"a", "alpha"}, {"b/c", "gamma"}}));

  std::string fixed;
  // The pattern repeats every 256 bytes, so many blocks of the old file are identical.
  for (int i = 0; i < 4096; i++) fixed.push_back(static_cast<char>((i * 31 + 7) & 0xff));
  // Replaces 200 bytes with 14 and repeats the first 300 at the end, giving 4210 bytes and copies
  // that go back in the old file.
  std::string edited = fixed.substr(0, 1000) + "inserted bytes" + fixed.substr(1200) + fixed.substr(0, 300);
  put("kxdelta_file/edited.kxd", MakeFileDelta(fixed, edited));
  // The new content must be exactly what the operations yield, here 3 + 20 bytes, because the
  // header carries its size and hash.
  put("kxdelta_file/ops.kxd", FileDeltaFromOps(fixed, "abc" + fixed.substr(10, 20),
                                               KxOps().Add("abc").Copy(10, 20).End()));

  put("components_unpack/tree.zip",
      MakeZip({ZipItem::Folder("bin/"), ZipItem::File("bin/kx", "#!/bin/sh\n", true), ZipItem::File("doc/a.txt", "a")}));
  put("components_unpack/link.zip", MakeZip({ZipItem::File("a", "a"), ZipItem::Link("l", "../x")}));
  return 0;
}
