// The desktop road: the window with the page, the close question and the single running copy.
// Without a display the page is served as the developer server serves it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/desktop.h"
#include "app/dev_server.h"
#include "app/window_gtk.h"
#include "frame/brand.h"
#include "frame/bridge.h"
#include "frame/close_question.h"
#include "frame/instance.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/settings.h"

namespace vm {

namespace fs = std::filesystem;

namespace {

struct Desk {
  const char* look;
  const char* light;
  const char* dark;
};
constexpr Desk kLookDesk[] = {
    {"classic", "#eceae6", "#17181a"},
    {"highlighter", "#f6f7fb", "#0e1526"},
    {"teal", "#eef5f2", "#0d1a18"},
    {"midnight", "#f4f2ff", "#0f1024"},
};

// WebKit's HTTP and script caches: emptied at each start so a new version never shows the page
// files of an old one. The page's own stored data lives elsewhere and stays.
constexpr const char* kPageCaches[] = {"WebKitCache"};

fs::path webview_dir() { return config_dir() / "webview"; }

void empty_page_caches() {
  for (const char* name : kPageCaches) {
    std::error_code ec;
    fs::remove_all(webview_dir() / "cache" / name, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      log::info(std::string("couldn't empty the page cache ") + name + "\n" + ec.message());
  }
}

bool session_bus_there() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && fs::exists(fs::path(runtime) / "bus", ec);
}

// The desktop portal's colour scheme: 1 prefers dark, 2 prefers light, 0 says nothing.
std::optional<bool> portal_dark() {
  if (!session_bus_there()) return std::nullopt;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<bool> dark;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    const guint32 scheme = g_variant_get_uint32(value);
    if (scheme == 1) dark = true;
    if (scheme == 2) dark = false;
  }
  if (value) g_variant_unref(value);
  return dark;
}

// GNOME's interface settings, read only when the schema is installed (GSettings aborts otherwise).
bool gsettings_dark() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return false;
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  bool dark = false;
  if (g_settings_schema_has_key(schema, "color-scheme")) {
    gchar* scheme = g_settings_get_string(settings, "color-scheme");
    dark = scheme && std::string(scheme) == "prefer-dark";
    g_free(scheme);
  }
  if (!dark && g_settings_schema_has_key(schema, "gtk-theme")) {
    gchar* theme = g_settings_get_string(settings, "gtk-theme");
    if (theme) {
      gchar* lower = g_ascii_strdown(theme, -1);
      dark = std::string(lower).find("dark") != std::string::npos;
      g_free(lower);
    }
    g_free(theme);
  }
  g_object_unref(settings);
  g_settings_schema_unref(schema);
  return dark;
}

bool system_dark() {
  if (auto dark = portal_dark()) return *dark;
  return gsettings_dark();
}

GdkRGBA desk_colour(const json& settings) {
  const json stored_theme = settings.value("theme", json());
  const json stored_look = settings.value("look", json());
  const std::string theme = stored_theme.is_string() ? stored_theme.get<std::string>() : "system";
  const std::string look = stored_look.is_string() ? stored_look.get<std::string>() : "classic";
  const bool dark = theme == "dark" || (theme == "system" && system_dark());
  const Desk* desk = &kLookDesk[0];
  for (const auto& d : kLookDesk)
    if (look == d.look) desk = &d;
  GdkRGBA colour{};
  gdk_rgba_parse(&colour, dark ? desk->dark : desk->light);
  return colour;
}

}  // namespace

bool have_display() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wayland && *wayland);
}

int run_desktop(const DesktopOptions& options) {
  if (!have_display() || !gtk_init_check(nullptr, nullptr)) {
    Bridge bridge(options.start_files);
    return serve(bridge, 8765) ? 0 : 1;
  }

  empty_page_caches();
  // Page calls and jobs may still be running when the window has gone; the process ends them.
  auto* bridge = new Bridge(options.start_files);

  WindowSetup setup;
  setup.title = brand().name;
  setup.background = desk_colour(load_settings());
  setup.debug = options.debug;
  setup.ui = ui_dir();
  setup.data_folder = webview_dir() / "data";
  setup.cache_folder = webview_dir() / "cache";
  auto* window = new GtkPageWindow(*bridge, setup);
  bridge->_window = window;

  std::unique_ptr<instance::Listener> listener;
  if (options.single) {
    listener = std::make_unique<instance::Listener>([bridge, window](std::vector<std::string> files) {
      if (!files.empty()) open_from_os(*bridge, std::move(files));
      window->to_front();
    });
    try {
      listener->start();
    } catch (const std::exception& e) {
      log::info(std::string("couldn't listen for other copies\n") + e.what());
      listener.reset();
    }
  }

  // SIGTERM and Ctrl+C close the window as a close does; then, as after any close, the unsaved
  // changes are kept and the program ends in time, whatever call or job is still running.
  auto quit = +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);

  window->show();
  gtk_main();

  if (listener) listener->stop();
  keep_and_end(*bridge, std::chrono::steady_clock::now());
  return 0;
}

}  // namespace vm
