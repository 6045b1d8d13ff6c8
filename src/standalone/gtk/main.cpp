// velmorant-editor [file.pdf]: the PDF Editor window on its own.
#include <glib-unix.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "editing/font_index.h"
#include "frame/brand.h"
#include "frame/programs.h"
#include "standalone/gtk/editor_window.h"

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "The PDF Editor window can't open here (no display) - use %s instead.\n", vm::brand().name.c_str());
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  auto app = Gtk::Application::create("org.velmorant.pdfeditor", Gio::APPLICATION_NON_UNIQUE);
  app->register_application();
  vm::standalone::EditorWindow window;
  if (std::getenv("VELMORANT_EDITOR_TIMING")) window.timing = started;
  app->add_window(window);
  window.show();
  // A stop asked for ends the program at once, even with a dialog open, and the programs it
  // started (LibreOffice) with it.
  auto stop = [](gpointer signal) -> gboolean {
    try {
      vm::end_programs();
    } catch (...) {
      // Ending anyway: nothing may stop the stop.
    }
    std::_Exit(128 + GPOINTER_TO_INT(signal));
  };
  g_unix_signal_add(SIGTERM, stop, GINT_TO_POINTER(SIGTERM));
  g_unix_signal_add(SIGINT, stop, GINT_TO_POINTER(SIGINT));
  try {
    window.controller().start(args);
  } catch (const std::exception& e) {
    // The window stays, empty, for another file.
    window.error(vm::standalone::kEditorTitle, std::string("Could not open:\n") + e.what());
  }
  // The installed-font index builds meanwhile, under its own lock, for the text tools.
  std::thread fonts([] { vm::editing::installed_fonts(); });
  int code = app->run(window);
  fonts.join();
  return code;
}
