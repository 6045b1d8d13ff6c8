// Replays every file of the fuzzing corpus through the same calls as the fuzzer, with the
// normal build: a file that once crashed or hung the program must now pass.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "exercise.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_replay <corpus folder>\n");
    return 2;
  }
  fuzzing::start();
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(argv[1]))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("%s: ", f.filename().c_str());
    std::fflush(stdout);
    bool opened = fuzzing::exercise(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    std::printf("%s\n", opened ? "opened" : "refused");
  }
  std::printf("%zu files replayed\n", files.size());
  return files.empty() ? 1 : 0;
}
