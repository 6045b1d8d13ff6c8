// Where to sign over every page of a long PDF, through the page call.
//   sign_places_bench <file.pdf>        prints "sign_places_s <seconds>" and "places <n>"
#include <chrono>
#include <cstdio>
#include <exception>

#include "frame/bridge.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sign_places_bench <file.pdf>\n");
    return 2;
  }
  try {
    vm::Bridge bridge;
    vm::json opened = bridge.post("open_file", vm::json::array({argv[1]}));
    if (opened.contains("error")) throw std::runtime_error(opened["error"].get<std::string>());
    auto start = std::chrono::steady_clock::now();
    vm::json r = bridge.post("sign_places", vm::json::array());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.contains("error")) throw std::runtime_error(r["error"].get<std::string>());
    std::printf("sign_places_s %.4f\nplaces %zu\n", s, r["places"].size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sign_places_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
