// The PDF Editor window in gtkmm 3: menus, toolbar, thumbnails, the page canvas and the bottom
// bar, all passing their events to the EditorController; the questions are GTK dialogs.
#pragma once

#include <gtkmm.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "standalone/editor_controller.h"

namespace vm::standalone {

class EditorWindow : public Gtk::Window, public Prompter, public EditorView {
 public:
  EditorWindow();
  EditorController& controller() { return ed_; }
  // When set (the benchmark's hook), the time from it to the first page and thumbnails drawn is
  // printed as "drawn_s <seconds>" and the window closes.
  std::optional<std::chrono::steady_clock::time_point> timing;

  // Prompter
  bool yes_no(const std::string& title, const std::string& text) override;
  Answer yes_no_cancel(const std::string& title, const std::string& text) override;
  std::optional<std::string> text(const std::string& title, const std::string& prompt, const std::string& initial) override;
  std::optional<std::string> password(const std::string& title, const std::string& prompt) override;
  std::optional<std::string> open_path(const std::string& title, const std::vector<FileFilter>& filters) override;
  std::optional<std::string> save_path(const std::string& title, const std::string& folder, const std::string& name,
                                       const std::string& extension) override;
  std::optional<std::string> colour(const std::string& title, const std::string& current) override;
  std::optional<std::array<std::string, 4>> properties(const std::array<std::string, 4>& current) override;
  std::optional<std::string> multiline(const std::string& title, const std::string& initial) override;
  std::optional<std::string> choice(const std::string& title, const std::vector<std::string>& values,
                                    const std::string& current) override;
  std::optional<TextEditAnswer> text_edit(const TextEdit& request) override;
  std::optional<nlohmann::json> signature(const std::string& name) override;
  std::optional<CertificateForm> certificate(const CertificateForm& start, const std::string& saved_to) override;
  std::optional<SignForm> sign_form(const SignForm& start) override;
  void info(const std::string& title, const std::string& text) override;
  void error(const std::string& title, const std::string& text) override;

  // EditorView
  void show_title(const std::string& t) override;
  void show_status(const std::string& s) override;
  void draw_page() override;
  void rebuild_thumbs(std::optional<int> page) override;
  void scroll_to(double y) override;
  double canvas_width() const override;
  void show_tool(const std::string& key) override;
  void later(int ms, std::function<void()> then) override;
  void background(std::function<void()> work, std::function<void()> done) override;
  void close() override;
  void show_outline() override;
  void show_menu(std::vector<MenuEntry> entries) override;
  void show_report(const std::string& title, const std::string& text) override;
  void open_external(const std::string& path) override;

 private:
  void build_menus();
  void build_toolbar();
  void build_body();
  void build_bottom();
  std::optional<std::string> line_prompt(const std::string& title, const std::string& prompt, const std::string& initial,
                                         bool hidden);
  bool draw_canvas(const Cairo::RefPtr<Cairo::Context>& cr);
  void draw_outline(const Cairo::RefPtr<Cairo::Context>& cr);
  bool draw_thumbs(const Cairo::RefPtr<Cairo::Context>& cr);
  bool canvas_scroll(GdkEventScroll* e);
  bool canvas_press(GdkEventButton* e);
  bool canvas_release(GdkEventButton* e);
  bool canvas_motion(GdkEventMotion* e);
  bool thumb_click(GdkEventButton* e);
  bool key_press(GdkEventKey* e);
  void paint_colour_button();
  // Every handler the window library calls runs inside one of these: an exception that reached
  // the library would end the program with the person's work. What failed is said in the status
  // line and, once the handler has returned, in an error box.
  template <class F>
  void shield(F&& run) noexcept;
  template <class R, class F>
  R shield(R fallback, F&& run) noexcept;
  void failed(const std::string& reason) noexcept;
  void paint_canvas(const Cairo::RefPtr<Cairo::Context>& cr);
  std::optional<TextEditAnswer> text_edit_dialog(const TextEdit& request);
  void drawn(bool page);
  int thumb_at(double y) const;
  Cairo::RefPtr<Cairo::ImageSurface> thumb_picture(int i, const EditorController::ThumbRow& row);

  EditorController ed_{*this, *this};

  Gtk::Box root_{Gtk::ORIENTATION_VERTICAL};
  Gtk::MenuBar menus_;
  Glib::RefPtr<Gtk::AccelGroup> accel_;
  Gtk::Toolbar toolbar_, settings_;
  std::map<std::string, Gtk::RadioToolButton*> tool_buttons_;
  Gtk::Button colour_button_{"Colour"};
  Gtk::SpinButton width_spin_, size_spin_;
  Gtk::ComboBoxText font_box_;
  Gtk::Paned body_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::ScrolledWindow thumb_scroll_, canvas_scroll_;
  Gtk::DrawingArea thumbs_, canvas_;
  Gtk::Box bottom_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Entry page_entry_, find_entry_;
  Gtk::Label total_label_, status_label_;
  Gtk::Menu page_menu_;
  std::unique_ptr<Gtk::Menu> context_menu_;  // the right button's, kept while it is shown

  // Thumbnail pictures by page, drawn when their row is first in view.
  std::map<int, Cairo::RefPtr<Cairo::ImageSurface>> thumb_cache_;
  std::vector<EditorController::ThumbRow> rows_;
  // The shown page's drawing commands, made again when the page or the document changes.
  pdf::DisplayList list_;
  int list_page_ = -1;
  unsigned list_changes_ = 0, list_generation_ = 0;
  const pdf::PdfModel* list_model_ = nullptr;

  // Why the shown page's drawing commands could not be made; the page then shows blank with it.
  std::string page_failure_;
  bool failure_pending_ = false;  // an error box is waiting to be shown

  bool page_drawn_ = false, thumbs_drawn_ = false;
  bool busy_ = false;
  std::optional<std::pair<double, double>> pan_from_;  // the pointer on the screen where a pan drag began  // background work under way: the window stays until it is handed back

  Glib::Dispatcher finished_;
  std::mutex finished_lock_;
  std::deque<std::function<void()>> finished_work_;
};

}  // namespace vm::standalone
