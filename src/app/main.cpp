// Start-up: the log, then either the developer server (--serve [port]) or the window.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "ai/prompts.h"
#include "app/desktop.h"
#include "app/dev_server.h"
#include "app/print_webpage.h"
#include "frame/bridge.h"
#include "frame/brand.h"
#include "frame/instance.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/programs.h"
#include "frame/settings.h"
#include "frame/updater.h"
#include "net/addresses.h"

namespace {

// Ends the program without running the destructors of its statics: a job still running (a
// task's reader killed a moment ago) goes on using them on its own thread, and a set of the
// running programs freed under it corrupted the heap on the way out. The log is written
// unbuffered; what the streams hold is written first.
[[noreturn]] void end_now(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vm;
  std::vector<std::string> args(argv + 1, argv + argc);
  // The webpage printer's own process: no log, no settings, one PDF.
  if (!args.empty() && args[0] == "--print-webpage") return print_webpage_main({args.begin() + 1, args.end()});
  const bool serving = !args.empty() && args[0] == "--serve";
  if (serving) catch_stop_signals();

  set_brand(load_brand(brand_candidates()));
  // The update installer's own run, started by the closing program: its lines go to install.log.
  if (!args.empty() && args[0] == "--install-update") {
    if (args.size() != 2) return 2;
    return update::install_main(args[1]);
  }
  try {
    log::attach(make_config_dir() / "log.txt");
  } catch (const std::exception& e) {
    std::cerr << "couldn't make the config folder: " << e.what() << "\n";
  }

  if (net::loopback_counts_as_public())
    log::warning("VORLANE_TEST_LOOPBACK=1: addresses of this computer (127.0.0.1, ::1) count as public, for tests");

  clear_stale_temp_folders();

  // Every text the AI is told comes from prompts.json: without it the program does not start.
  try {
    ai::load_prompts(data_dir() / "prompts.json");
  } catch (const ai::PromptsError& e) {
    log::error(e.what());
    std::cerr << e.what() << "\n";
    return 1;
  }

  if (serving) {
    int port = 8765;
    if (args.size() > 1) {
      try {
        port = std::stoi(args[1]);
      } catch (const std::exception&) {
        std::cerr << "--serve takes a port number\n";
        return 2;
      }
    }
    bool served;
    {
      Bridge bridge;
      served = serve(bridge, port);
    }
    end_programs();
    clear_own_temp_folders();
    end_now(served ? 0 : 1);
  }

  DesktopOptions options;
  for (const auto& a : args) {
    if (a == "--debug") options.debug = true;
    if (!a.empty() && a[0] != '-') options.start_files.push_back(std::filesystem::absolute(a).string());
  }
  // One copy per person: a second start hands its files to the window already open. Tests that
  // need two copies side by side set VORLANE_SINGLE to "0".
  const char* single = std::getenv("VORLANE_SINGLE");
  options.single = !single || std::string(single) != "0";
  if (options.single && instance::hand_off(options.start_files)) return 0;
  const int code = run_desktop(options);
  // Jobs still running are not waited for: their programs and folders go now.
  end_programs();
  clear_own_temp_folders();
  end_now(code);
}
