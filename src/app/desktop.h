// The desktop window (GTK and WebKitGTK) showing the page, with the Bridge as its API.
#pragma once

#include <string>
#include <vector>

namespace vm {

struct DesktopOptions {
  std::vector<std::string> start_files;
  bool debug = false;   // the web inspector
  bool single = false;  // single running copy
};

// Whether a display is there to open a window on.
bool have_display();
// Runs the window until it closes; answers the process's exit code.
int run_desktop(const DesktopOptions& options);

}  // namespace vm
