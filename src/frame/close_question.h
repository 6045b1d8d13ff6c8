// The question asked before the window closes with unsaved changes, and files that the system
// (or a second copy of the program) asks the running program to open. No window code: the
// Bridge's window answers the dialog and runs the page's hooks.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vm {

class Bridge;

// The question for the unsaved tabs, e.g. what = "Close Velmorant"; nullopt when no tab has
// unsaved changes. Does not take the lock over documents.
std::optional<std::string> unsaved_message(Bridge& bridge, const std::string& what);

// Whether the window may close: no question, no window, or a yes to "Unsaved changes". When it
// may, every tab's unsaved changes are stored first and a ready update is handed to its
// installer. Asks through the window's dialog and takes
// the lock over documents while storing, so it must not run on the window's own thread.
bool confirm_close(Bridge& bridge);

// Opens the files in new tabs: made absolute and logged; without a window they join the start
// files, with one the window is restored and the page's window.onFilesOpened gets them.
void open_from_os(Bridge& bridge, std::vector<std::string> files);

}  // namespace vm
