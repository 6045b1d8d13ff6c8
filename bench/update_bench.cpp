// SPDX-License-Identifier: AGPL-3.0-or-later
// The updater fetching and checking one update from a relay on 127.0.0.1, as a per-user install
// of version 0.0.1 would: download with its running SHA-256, the signed statement, the unpack
// with its member checks. Prints "fetch_s <seconds>" (the better of two runs) and the state.
//
//   update_bench <manifest fields.json> <public key, base64> <app name> <work folder>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "bench.h"
#include "frame/helpers.h"
#include "frame/updater.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using nlohmann::json;
  if (argc != 5) {
    std::cerr << "usage: update_bench <fields.json> <public key> <app name> <work folder>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  const json fields = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  const fs::path work = argv[4];
  const fs::path root = work / "lib";
  fs::create_directories(root / "0.0.1");
  std::ofstream(root / "0.0.1" / "brand.json") << "{}";
  std::error_code ec;
  fs::remove(root / "current", ec);
  fs::create_directory_symlink("0.0.1", root / "current");

  vm::update::UpdaterSetup setup;
  setup.current = "0.0.1";
  setup.app = root / "0.0.1";
  setup.folder = work / "updates";
  setup.keys = {argv[2]};
  setup.name = argv[3];
  setup.stem = vm::file_stem(setup.name);
  setup.program = "velmorant";
  setup.helper = "/bin/true";
  const json info = {{"version", fields["linux_version"]}, {"file", fields["linux_file"]},
                     {"sha256", fields["linux_sha256"]},   {"size", fields["linux_size"]},
                     {"signature", fields["linux_signature"]}};
  double best = -1;
  json state;
  for (int pass = 0; pass < 2; ++pass) {
    fs::remove_all(setup.folder, ec);
    vm::update::Updater up(setup);
    const auto start = bench::Clock::now();
    up.start(info);
    up.join();
    const double t = bench::seconds_since(start);
    state = up.status();
    if (best < 0 || t < best) best = t;
  }
  std::cout << "fetch_s " << best << "\n" << "state " << state.value("state", "") << "\n";
  if (state.value("state", "") != "ready") std::cerr << "update_bench: " << state.dump() << "\n";
  return state.value("state", "") == "ready" ? 0 : 1;
}
