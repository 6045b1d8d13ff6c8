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
  int unsaved = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("%s: ", f.filename().c_str());
    std::fflush(stdout);
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    std::string problem;
    bool opened = fuzzing::exercise(bytes, data.size(), &problem);
    // A file that opens also saves, and its copy reopens, wherever MuPDF itself can write it.
    if (opened && !problem.empty() && fuzzing::mupdf_writes(bytes, data.size())) {
      std::printf("opened, but the save failed: %s\n", problem.c_str());
      ++unsaved;
      continue;
    }
    std::printf("%s\n", opened ? (problem.empty() ? "opened and saved" : "opened; MuPDF can't write it") : "refused");
  }
  std::printf("%zu files replayed\n", files.size());
  if (unsaved) std::printf("%d files opened but didn't save\n", unsaved);
  return files.empty() || unsaved ? 1 : 0;
}
