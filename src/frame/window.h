// What the core needs of the desktop window. The developer server has none (null), and every
// feature treats null as "no window". All members may be called from any thread: the window
// posts the work to its own thread and waits for it where an answer is needed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vm {

// A file type offered in a dialog: "PDF files (*.pdf)" with its patterns {"*.pdf"}.
struct FileType {
  std::string label;
  std::vector<std::string> patterns;
};

class Window {
 public:
  virtual ~Window() = default;
  // Chosen paths; empty when cancelled.
  virtual std::vector<std::string> open_dialog(const std::vector<FileType>& types, bool multiple) = 0;
  virtual std::optional<std::string> folder_dialog() = 0;
  // The chosen path, or nullopt when cancelled.
  virtual std::optional<std::string> save_dialog(const std::string& folder, const std::string& name,
                                                 const std::vector<FileType>& types) = 0;
  // Yes/no question; true for yes.
  virtual bool confirm(const std::string& title, const std::string& text) = 0;
  // Runs script in the page; does not wait for it.
  virtual void evaluate(const std::string& script) = 0;
  // Un-minimises the window.
  virtual void restore() = 0;
  // Restores, shows and keeps the window above others for a moment.
  virtual void to_front() = 0;
  virtual void set_fullscreen(bool on) = 0;
  // Closes the window without the unsaved-changes question: the caller has asked it already.
  virtual void close_now() {}
  // Puts the PNG picture on the system clipboard; false when this window cannot.
  virtual bool copy_picture(const std::string& png) {
    (void)png;
    return false;
  }
  // Puts the files on the clipboard, for pasting into a message; true when it took them.
  virtual bool copy_files(const std::vector<std::string>& paths) {
    (void)paths;
    return false;
  }
};

}  // namespace vm
