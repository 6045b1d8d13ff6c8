// The window over GTK and WebKitGTK: the page served from the velmorant:// scheme, its page
// calls run on worker threads, and the Window members the core calls from any thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "frame/bridge.h"
#include "frame/window.h"

namespace vm {

struct WindowSetup {
  std::string title;
  GdkRGBA background{};
  bool debug = false;
  std::filesystem::path ui;           // the page's folder
  std::filesystem::path data_folder;  // the page's stored data
  std::filesystem::path cache_folder; // WebKit's caches
};

// Made and used on the GTK thread; its Window members may be called from any thread. Lives
// until the process ends (page calls still running may reach it after the window closed).
class GtkPageWindow final : public Window {
 public:
  GtkPageWindow(Bridge& bridge, const WindowSetup& setup);

  // Shows the window with the page.
  void show();

  std::vector<std::string> open_dialog(const std::vector<FileType>& types, bool multiple) override;
  std::optional<std::string> folder_dialog() override;
  std::optional<std::string> save_dialog(const std::string& folder, const std::string& name,
                                         const std::vector<FileType>& types) override;
  bool confirm(const std::string& title, const std::string& text) override;
  void evaluate(const std::string& script) override;
  void restore() override;
  void to_front() override;
  void set_fullscreen(bool on) override;
  void close_now() override;
  bool copy_picture(const std::string& png) override;
  bool copy_files(const std::vector<std::string>& paths) override;

 private:
  static void on_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                               guint time, gpointer self);
  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                           GtkSelectionData* data, guint info, guint time, gpointer self);

  void serve_file(WebKitURISchemeRequest* request, const std::string& path);
  void serve_call(WebKitURISchemeRequest* request, const std::string& name);
  void ask_to_close();
  void finish_hand_over();

  Bridge& bridge_;
  WindowSetup setup_;
  GtkWidget* window_ = nullptr;  // null once destroyed
  WebKitWebView* view_ = nullptr;
  bool asking_ = false;          // the close question is being asked (GTK thread only)
  bool may_close_ = false;
  bool handing_over_ = false;    // waiting for the page to hand over the box being typed in
  GdkDragContext* dropping_ = nullptr;  // the drop we asked the files of
};

}  // namespace vm
