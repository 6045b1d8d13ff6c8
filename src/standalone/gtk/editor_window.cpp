/*
 * Shows the PDF editor with GTK and puts its questions to the person. The constructor builds
 * menus, tool rows, thumbnails, canvas and bottom bar around one controller, ed_, and their
 * handlers pass commands and pointer events to it. The controller calls back when the page,
 * thumbnails, tool or status must be shown again; that queues a redraw, and the draw handlers read
 * ed_ afresh. A display list of the page shown and the thumbnail pictures are kept between
 * drawings until the document or page changes. The main window's handlers run inside shield, which
 * turns a failure into a status line and a box. Background work comes back through a locked queue
 * and finished_.
 */
#include "standalone/gtk/editor_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "editing/edit_ops.h"
#include "editing/signatures.h"
#include "base/text.h"
#include "frame/page_call.h"
#include "frame/shell.h"
#include "standalone/canvas.h"

namespace vm::standalone {

namespace fs = std::filesystem;

namespace {

// Takes the short form as well as the long one, so "#999" and "#707070" both work.
Gdk::RGBA rgba(const std::string& hex) {
  Gdk::RGBA c;
  c.set(hex);
  return c;
}

// Replaces the context's whole source, a surface set before included, with an opaque colour; it
// holds for each later stroke, fill and text until the next set_source call.
void set_colour(const Cairo::RefPtr<Cairo::Context>& cr, const std::string& hex) {
  Gdk::RGBA c = rgba(hex);
  cr->set_source_rgb(c.get_red(), c.get_green(), c.get_blue());
}

// Each channel goes from 0..1 to 0..255 with rounding, so 0.5 gives 127.5, then 128, then "80".
// The buffer holds exactly "#", six digits and the closing zero, which relies on the channels
// staying within 0 to 1. Alpha is dropped.
std::string hex_of(const Gdk::RGBA& c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<int>(std::lround(c.get_red() * 255)),
                static_cast<int>(std::lround(c.get_green() * 255)), static_cast<int>(std::lround(c.get_blue() * 255)));
  return buf;
}

// The window's own boxes: the text as the primary line, the title as given.
int message(Gtk::Window& parent, const std::string& title, const std::string& text, Gtk::MessageType type,
            Gtk::ButtonsType buttons) {
  // The false turns markup off, so a "<" or "&" in a file name or message is shown as it stands.
  // The last true makes the box modal, and run() returns once it is answered or closed.
  Gtk::MessageDialog box(parent, text, false, type, buttons, true);
  box.set_title(title);
  return box.run();
}

// A failure in words for the person: a UserError's sentence, else what the library said.
std::string reason_of(std::exception_ptr failure) {
  // Rethrown here so that one place can sort failures by type. Glib's exceptions need a branch of
  // their own because they don't derive from std::exception.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::string sentence = friendly(e);
    // When friendly() has nothing better than its general sentence, the exception's own words tell
    // more, unless they are empty.
    return sentence == kSomethingWentWrong && *e.what() ? e.what() : sentence;
  } catch (const Glib::Exception& e) {
    return e.what();
  } catch (...) {
  }
  // Reached for a thrown object that is neither kind of exception, so the caller has words to show
  // in that case too.
  return "an unexpected failure";
}

// The screen's work area (the screen less its panels), when the display tells it.
std::optional<Gdk::Rectangle> work_area() {
  // Each step may come back empty: no display, no primary monitor (some desktops name none, so the
  // first monitor stands in), or no monitor at all. The constructor then keeps its fixed size.
  auto display = Gdk::Display::get_default();
  if (!display) return std::nullopt;
  auto monitor = display->get_primary_monitor();
  if (!monitor && display->get_n_monitors() > 0) monitor = display->get_monitor(0);
  if (!monitor) return std::nullopt;
  Gdk::Rectangle area;
  monitor->get_workarea(area);
  // An area without width or height would give a useless window size, so it counts as not known.
  if (area.get_width() <= 0 || area.get_height() <= 0) return std::nullopt;
  return area;
}

}  // namespace

// Runs a handler's body and hands whatever it throws to failed(). Being noexcept, it would end the
// program if anything escaped the catch, which is why failed() is noexcept too and swallows its
// own failures.
template <class F>
void EditorWindow::shield(F&& run) noexcept {
  try {
    run();
  } catch (...) {
    failed(reason_of(std::current_exception()));
  }
}

// The same for handlers that must answer GTK: `fallback` is the answer when the body throws.
// Choose it by what it does to the event: the close handler passes true, so a failure keeps the
// window open, while the key handler passes false, so the key travels on.
template <class R, class F>
R EditorWindow::shield(R fallback, F&& run) noexcept {
  try {
    return run();
  } catch (...) {
    failed(reason_of(std::current_exception()));
  }
  return fallback;
}

// The reason reaches the status line at once, and a box follows from the idle loop. While a box is
// waiting or open, further failures change the status line but queue no second box, so a handler
// that fails again and again can't pile boxes up.
void EditorWindow::failed(const std::string& reason) noexcept {
  try {
    status_label_.set_text(reason);
    if (failure_pending_) return;
    failure_pending_ = true;
    // Not from inside the handler: a box's own loop would run in the middle of a drawing.
    Glib::signal_idle().connect_once([this, reason] {
      // The idle call runs outside any shield, so it catches for itself. The flag is cleared after
      // the box has been closed, and also when the box could not be shown; otherwise later
      // failures would get no box.
      try {
        error(kEditorTitle, reason);
      } catch (...) {
      }
      failure_pending_ = false;
    });
  } catch (...) {
  }
}

// The order matters: the accelerator group must exist before build_menus() hands it to the menus,
// and the rows are filled before they are packed from top to bottom. Showing the children comes
// after all of them are in place.
EditorWindow::EditorWindow() {
  set_title(kEditorTitle);
  WindowSize size{1200, 800, 900, 600};
  if (auto area = work_area()) size = first_window_size(area->get_width(), area->get_height());
  set_default_size(size.width, size.height);
  // A size request on the window is the least size the person can shrink it to; the default size
  // above is just where it starts.
  set_size_request(size.min_width, size.min_height);
  accel_ = Gtk::AccelGroup::create();
  add_accel_group(accel_);
  add(root_);
  build_menus();
  build_toolbar();
  build_body();
  build_bottom();
  root_.pack_start(menus_, Gtk::PACK_SHRINK);
  root_.pack_start(toolbar_, Gtk::PACK_SHRINK);
  root_.pack_start(settings_, Gtk::PACK_SHRINK);
  root_.pack_start(body_, Gtk::PACK_EXPAND_WIDGET);
  root_.pack_start(bottom_, Gtk::PACK_SHRINK);
  // Connected with false, so it runs before the window's default handler, which would pass the key
  // to the focused field or an accelerator. Keys it answers with true go no further.
  signal_key_press_event().connect([this](GdkEventKey* e) { return shield(false, [&] { return key_press(e); }); },
                                   false);
  // True keeps the window open. While background work runs, closing is refused without a question,
  // since that work's thread still uses this window; otherwise the controller decides.
  signal_delete_event().connect(
      [this](GdkEventAny*) { return shield(true, [&] { return busy_ || !ed_.close_requested(); }); });
  // Runs on the window's thread when a worker emits finished_. The queue is swapped out under the
  // lock and worked through without it, because a finishing step may open a modal box and a worker
  // must still be able to queue. One wake-up may take several entries; a later one then finds the
  // queue empty and does nothing.
  finished_.connect([this] {
    std::deque<std::function<void()>> done;
    {
      std::lock_guard hold(finished_lock_);
      done.swap(finished_work_);
    }
    for (auto& d : done) shield([&] { d(); });
  });
  show_all_children();
  // The status starts with the first tool's tip, so TOOLS must hold at least one entry.
  show_status(TOOLS[0].tip);
}

// ---- building ----

void EditorWindow::build_menus() {
  // The item and submenu are managed: their containers free them, and the returned pointer is good
  // for as long as the menu bar holds them. The accelerator group is set on the submenu so that
  // its entries can show their keys.
  auto menu = [this](const std::string& label) {
    auto* item = Gtk::manage(new Gtk::MenuItem(label));
    auto* sub = Gtk::manage(new Gtk::Menu());
    sub->set_accel_group(accel_);
    item->set_submenu(*sub);
    menus_.append(*item);
    return sub;
  };
  // `run` is copied into the handler, as the entry outlives this call. A key of 0 means no
  // shortcut; a key without `mods` is taken with Ctrl.
  auto entry = [this](Gtk::Menu* m, const std::string& label, std::function<void()> run, guint key = 0,
                      Gdk::ModifierType mods = Gdk::CONTROL_MASK) {
    auto* item = Gtk::manage(new Gtk::MenuItem(label));
    item->signal_activate().connect([this, run] { shield(run); });
    if (key) item->add_accelerator("activate", accel_, key, mods, Gtk::ACCEL_VISIBLE);
    m->append(*item);
  };
  auto rule = [](Gtk::Menu* m) { m->append(*Gtk::manage(new Gtk::SeparatorMenuItem())); };

  Gtk::Menu* file = menu("File");
  entry(file, "Open…", [this] { ed_.open_dialog(); }, GDK_KEY_o);
  entry(file, "Save", [this] { ed_.save(); }, GDK_KEY_s);
  entry(file, "Save As…", [this] { ed_.save_as(); }, GDK_KEY_s, Gdk::CONTROL_MASK | Gdk::SHIFT_MASK);
  entry(file, "Save with password…", [this] { ed_.save_with_password(); });
  rule(file);
  entry(file, "Export current page as PNG…", [this] { ed_.export_page_png(); });
  entry(file, "Extract all text to .txt…", [this] { ed_.extract_text(); });
  entry(file, "Edit text in Word (round-trip via LibreOffice)…", [this] { ed_.word_round_trip(); });
  rule(file);
  entry(file, "Document properties…", [this] { ed_.properties(); });
  rule(file);
  entry(file, "Exit", [this] { ed_.close_requested(); });

  Gtk::Menu* edit = menu("Edit");
  entry(edit, "Undo", [this] { ed_.undo(); }, GDK_KEY_z);
  entry(edit, "Redo", [this] { ed_.redo(); }, GDK_KEY_y);

  Gtk::Menu* page = menu("Page");
  entry(page, "Rotate left", [this] { ed_.page_op("rotate", -90); });
  entry(page, "Rotate right", [this] { ed_.page_op("rotate", 90); });
  entry(page, "Move up", [this] { ed_.page_op("move", -1); });
  entry(page, "Move down", [this] { ed_.page_op("move", 1); });
  entry(page, "Duplicate", [this] { ed_.page_op("dup"); });
  entry(page, "Delete", [this] { ed_.page_op("delete"); });
  rule(page);
  entry(page, "Insert blank page after", [this] { ed_.page_op("blank"); });
  entry(page, "Insert PDF after…", [this] { ed_.page_op("insert"); });
  entry(page, "Extract this page to a new PDF…", [this] { ed_.page_op("extract"); });
  entry(page, "Clear signature stored for 'Sign' tool", [this] { ed_.clear_signature(); });

  Gtk::Menu* sign = menu("Sign");
  // A visible block needs a rectangle first, so this entry picks the tool instead of signing. The
  // invisible one below has nothing to place and passes no rectangle.
  entry(sign, "Sign digitally (visible block)…", [this] { ed_.select_tool("dsign"); });
  entry(sign, "Sign digitally (invisible)…", [this] { ed_.digital_sign(std::nullopt); });
  entry(sign, "Verify signatures…", [this] { ed_.verify_signatures(); });
  rule(sign);
  entry(sign, "Create my certificate…", [this] { ed_.create_certificate(); });
  entry(sign, "Export my certificate (.cer) to share…", [this] { ed_.export_certificate(); });
  entry(sign, "Open trusted-certificates folder", [this] { ed_.open_trusted_folder(); });
  rule(sign);
  entry(sign, "About digital signatures", [this] { ed_.help_sign(); });

  Gtk::Menu* help = menu("Help");
  entry(help, "How text editing works", [this] { ed_.help_text(); });
  entry(help, "About digital signatures", [this] { ed_.help_sign(); });

  // The thumbnails' right-click menu.
  auto thumb = [this](const std::string& label, std::function<void()> run) {
    // These entries name no page: they act on the page shown. That fits the thumbnail under the
    // pointer because thumb_click() goes to that page before it opens the menu.
    auto* item = Gtk::manage(new Gtk::MenuItem(label));
    item->signal_activate().connect([this, run] { shield(run); });
    page_menu_.append(*item);
  };
  thumb("Rotate left", [this] { ed_.page_op("rotate", -90); });
  thumb("Rotate right", [this] { ed_.page_op("rotate", 90); });
  thumb("Move up", [this] { ed_.page_op("move", -1); });
  thumb("Move down", [this] { ed_.page_op("move", 1); });
  thumb("Duplicate", [this] { ed_.page_op("dup"); });
  thumb("Delete", [this] { ed_.page_op("delete"); });
  thumb("Insert blank after", [this] { ed_.page_op("blank"); });
  thumb("Insert PDF after…", [this] { ed_.page_op("insert"); });
  thumb("Extract to new PDF…", [this] { ed_.page_op("extract"); });
  // A popup menu is no child of the window, so the constructor's show_all_children() does not
  // reach it.
  page_menu_.show_all();
}

void EditorWindow::build_toolbar() {
  toolbar_.set_toolbar_style(Gtk::TOOLBAR_TEXT);
  // Twenty tools fit across a window 1200 pixels wide.
  auto css = Gtk::CssProvider::create();
  // The rules go to the whole screen's style, so they touch every toolbar this program shows, the
  // settings row included. A new toolbar elsewhere in the program would get them too.
  css->load_from_data("toolbar { padding: 1px; } toolbar button { padding: 2px 3px; min-width: 0; } "
                      "toolbar label, toolbar entry, toolbar combobox { font-size: 9pt; } "
                      "toolbar entry { min-width: 0; padding: 0 2px; }");
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // One group shared by the loop's buttons makes them exclude each other; GTK switches the old one
  // off when another is pressed.
  Gtk::RadioButtonGroup group;
  for (const Tool& t : TOOLS) {
    if (t.key.empty()) {
      toolbar_.append(*Gtk::manage(new Gtk::SeparatorToolItem()));
      continue;
    }
    auto* b = Gtk::manage(new Gtk::RadioToolButton(group, t.label));
    b->set_tooltip_text(t.tip);
    b->set_is_important(true);
    b->set_homogeneous(false);
    const std::string key = t.key;
    // Toggled fires for the button going off as well as for the one going on, so the handler acts
    // when its button is active. The comparison with ed_.tool stops a button that show_tool()
    // switched on for the tool already in use from selecting it a second time.
    b->signal_toggled().connect([this, b, key] {
      shield([&] {
        if (b->get_active() && ed_.tool != key) ed_.select_tool(key);
      });
    });
    // Kept by key so that show_tool() can press the right button; the toolbar owns the buttons,
    // the map just points at them.
    tool_buttons_[t.key] = b;
    toolbar_.append(*b);
  }
  // The drawing settings on a row of their own: after twenty tools they would not fit the window.
  settings_.set_toolbar_style(Gtk::TOOLBAR_TEXT);
  auto item = [this](Gtk::Widget& w) {
    auto* ti = Gtk::manage(new Gtk::ToolItem());
    ti->add(w);
    settings_.append(*ti);
  };
  // The button is painted again whatever came of the question; after a cancel that repeats the
  // same colour.
  colour_button_.signal_clicked().connect([this] {
    shield([&] {
      ed_.choose_colour();
      paint_colour_button();
    });
  });
  paint_colour_button();
  item(colour_button_);
  item(*Gtk::manage(new Gtk::Label(" Width ")));
  // The range comes before the value, because a spin button forces a value into the range it has.
  // The value is set before the signal is connected, so filling the field does not count as a
  // change by the person. The same order is used for the font and size fields below.
  width_spin_.set_range(1, 20);
  width_spin_.set_increments(1, 5);
  width_spin_.set_value(ed_.width);
  width_spin_.set_width_chars(2);
  width_spin_.signal_value_changed().connect([this] { shield([&] { ed_.set_width(width_spin_.get_value_as_int()); }); });
  item(width_spin_);
  item(*Gtk::manage(new Gtk::Label(" Font ")));
  for (const auto& f : editing::FONTS) font_box_.append(f.name);
  font_box_.set_active_text(ed_.font_name);
  font_box_.signal_changed().connect([this] { shield([&] { ed_.set_font(font_box_.get_active_text()); }); });
  item(font_box_);
  // The same limits as the size field of the text-edit dialog, here in whole numbers.
  size_spin_.set_range(4, 96);
  size_spin_.set_increments(1, 4);
  size_spin_.set_value(ed_.font_size);
  size_spin_.set_width_chars(2);
  size_spin_.signal_value_changed().connect(
      [this] { shield([&] { ed_.set_font_size(size_spin_.get_value_as_int()); }); });
  item(size_spin_);
}

// One style provider is attached on the first call and its text replaced on later ones, so old
// colours don't pile up on the button.
void EditorWindow::paint_colour_button() {
  static Glib::RefPtr<Gtk::CssProvider> css;
  if (!css) {
    css = Gtk::CssProvider::create();
    colour_button_.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // The colour goes into the style text as it stands, so ed_.color must be in a form CSS reads,
  // such as "#ff0000".
  css->load_from_data("button { background: " + ed_.color + "; color: white; }");
}

void EditorWindow::build_body() {
  // No sideways scrolling: the strip asks for 170 pixels and the drawing inside for 160, which
  // draw_thumbs() counts on when it centres at 80.
  thumb_scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  thumb_scroll_.set_size_request(170, -1);
  thumbs_.set_size_request(160, 10);
  // A drawing area gets no button events unless it asks for them; without this line thumb_click()
  // would not be called.
  thumbs_.add_events(Gdk::BUTTON_PRESS_MASK);
  thumbs_.signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>& cr) { return shield(true, [&] { return draw_thumbs(cr); }); });
  thumbs_.signal_button_press_event().connect(
      [this](GdkEventButton* e) { return shield(true, [&] { return thumb_click(e); }); });
  thumb_scroll_.add(thumbs_);
  canvas_scroll_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  // Motion is asked for with or without a button held, so canvas_motion() has to check the button
  // itself. Smooth scrolling must be asked for separately and arrives as a delta instead of a
  // direction.
  canvas_.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK | Gdk::SCROLL_MASK |
                     Gdk::SMOOTH_SCROLL_MASK);
  canvas_.signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>& cr) { return shield(true, [&] { return draw_canvas(cr); }); });
  // Runs before the default handling. A true answer keeps the event from the scrolled window
  // around the canvas, which would otherwise scroll as well while Ctrl and the wheel zoom.
  canvas_.signal_scroll_event().connect(
      [this](GdkEventScroll* e) { return shield(true, [&] { return canvas_scroll(e); }); }, false);
  canvas_.signal_button_press_event().connect(
      [this](GdkEventButton* e) { return shield(true, [&] { return canvas_press(e); }); });
  canvas_.signal_button_release_event().connect(
      [this](GdkEventButton* e) { return shield(true, [&] { return canvas_release(e); }); });
  canvas_.signal_motion_notify_event().connect(
      [this](GdkEventMotion* e) { return shield(true, [&] { return canvas_motion(e); }); });
  canvas_scroll_.add(canvas_);
  // The thumbnails keep their width when the window grows and can't be dragged narrower than they
  // ask; the canvas takes the extra room.
  body_.pack1(thumb_scroll_, false, false);
  body_.pack2(canvas_scroll_, true, false);
  body_.set_position(170);
}

void EditorWindow::build_bottom() {
  auto button = [this](const std::string& label, std::function<void()> run) {
    auto* b = Gtk::manage(new Gtk::Button(label));
    b->signal_clicked().connect([this, run] { shield(run); });
    bottom_.pack_start(*b, Gtk::PACK_SHRINK);
  };
  button("◄", [this] { ed_.prev_page(); });
  page_entry_.set_width_chars(5);
  // The typed page is passed on when Enter is pressed, not at each keystroke. draw_page() writes
  // the number of the page shown back into the field.
  page_entry_.signal_activate().connect([this] { shield([&] { ed_.page_field(page_entry_.get_text()); }); });
  bottom_.pack_start(page_entry_, Gtk::PACK_SHRINK);
  total_label_.set_text("/ 0");
  bottom_.pack_start(total_label_, Gtk::PACK_SHRINK);
  button("►", [this] { ed_.next_page(); });
  // The two factors undo each other: from 1.25, minus gives 1.0 and plus gives 1.25 again, as long
  // as no zoom limit steps in between.
  button("−", [this] { ed_.zoom_by(0.8); });
  button("+", [this] { ed_.zoom_by(1.25); });
  button("Fit width", [this] { ed_.fit_width(); });
  bottom_.pack_start(*Gtk::manage(new Gtk::Label("Find:")), Gtk::PACK_SHRINK);
  find_entry_.set_width_chars(20);
  find_entry_.signal_activate().connect([this] { shield([&] { ed_.find_next(find_entry_.get_text()); }); });
  bottom_.pack_start(find_entry_, Gtk::PACK_SHRINK);
  button("Next", [this] { ed_.find_next(find_entry_.get_text()); });
  status_label_.set_xalign(1);
  // A message too long for the bar loses its beginning and keeps its end. Without ellipsizing, the
  // label would ask for its full width and push the window wider.
  status_label_.set_ellipsize(Pango::ELLIPSIZE_START);
  bottom_.pack_start(status_label_, Gtk::PACK_EXPAND_WIDGET);
  bottom_.set_border_width(4);
}

// ---- drawing ----

bool EditorWindow::draw_canvas(const Cairo::RefPtr<Cairo::Context>& cr) {
  try {
    paint_canvas(cr);
  } catch (...) {
    // Said in the status line only: a box would come back with every drawing.
    status_label_.set_text(reason_of(std::current_exception()));
  }
  return true;
}

// Paints from back to front: grey ground, the page, form fields, search hits, then the outline of
// a drag. Coordinates are canvas pixels, which are page units times the zoom after the page's
// rotation.
void EditorWindow::paint_canvas(const Cairo::RefPtr<Cairo::Context>& cr) {
  set_colour(cr, "#707070");
  cr->paint();
  auto& m = ed_.model;
  if (!m) return;
  const int i = ed_.page_no;
  // The display list is built again when the page, the document object or one of its two counters
  // differs. Zoom is not part of the test, as the list is scaled when it is drawn. Anything else
  // that alters what a page looks like must move a counter or go through rebuild_thumbs().
  if (list_page_ != i || list_model_ != m.get() || list_changes_ != m->changes() ||
      list_generation_ != m->generation()) {
    // The old list and failure go first and the new keys are stored before the attempt. A page
    // whose list can't be made therefore keeps its failure text and is not tried again at every
    // drawing.
    list_.reset();
    page_failure_.clear();
    list_page_ = i;
    list_model_ = m.get();
    list_changes_ = m->changes();
    list_generation_ = m->generation();
    try {
      list_ = m->display_list(i);
    } catch (...) {
      page_failure_ = reason_of(std::current_exception());
    }
  }
  pdf::PageShape s = m->shape(i);
  const double z = ed_.zoom;
  double x0, y0, x1, y1;
  // Just the part that needs painting is rendered, rounded outwards to whole pixels and cut to the
  // page: rows 100.4 to 300.2 become 100 to 301, and a page 595 wide at zoom 1.25 ends at 744
  // (743.75 rounded up). The 30000 limit matches the one in draw_page().
  cr->get_clip_extents(x0, y0, x1, y1);
  pdf::Rect area = pdf::Rect{std::floor(x0), std::floor(y0), std::ceil(x1), std::ceil(y1)}.intersect(
      {0, 0, std::min(std::ceil(s.shown_w() * z), 30000.0), std::min(std::ceil(s.shown_h() * z), 30000.0)});
  if (!area.empty()) {
    // The surface is as large as the visible part, not the page, so memory stays bounded at high
    // zoom. `area` tells draw_into() which part of the scaled page to put there.
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, static_cast<int>(area.width()),
                                               static_cast<int>(area.height()));
    // Cairo asks for a flush before its pixels are written directly and for mark_dirty() after;
    // without the pair, it may paint from stale contents.
    surface->flush();
    // A copy, because a failure in drawing below belongs to this one drawing and is tried again
    // next time, while page_failure_ stays with the page.
    std::string failure = page_failure_;
    if (failure.empty()) {
      try {
        draw_into(list_.get(), z, area, surface->get_data(), surface->get_stride());
      } catch (...) {
        failure = reason_of(std::current_exception());
      }
    }
    surface->mark_dirty();
    if (failure.empty()) {
      // The surface starts at the visible part's corner, so it is placed there and not at 0, 0.
      cr->set_source(surface, area.x0, area.y0);
    } else {
      set_colour(cr, "#ffffff");
    }
    cr->rectangle(area.x0, area.y0, area.width(), area.height());
    cr->fill();
    if (!failure.empty()) {
      // A page MuPDF can't draw shows blank with the reason; the other pages go on working.
      std::string sentence = "This page can't be shown: " + failure;
      if (sentence.back() != '.' && sentence.back() != '!' && sentence.back() != '?') sentence += '.';
      auto layout = create_pango_layout(sentence);
      layout->set_font_description(Pango::FontDescription("Sans 11"));
      // The text is as wide as the page less 20 pixels on each side, with 100 as the least: 743.75
      // pixels of page leave 703.75. Pango counts in its own units, hence the scale.
      layout->set_width(static_cast<int>(std::max(100.0, s.shown_w() * z - 40) * PANGO_SCALE));
      layout->set_wrap(Pango::WRAP_WORD_CHAR);
      set_colour(cr, "#444444");
      cr->move_to(20, 20);
      layout->show_in_cairo_context(cr);
    }
  }
  // Form fields dashed, search hits framed.
  cr->set_line_width(1);
  std::vector<double> dash = {2, 2};
  cr->set_dash(dash, 0);
  set_colour(cr, "#3b82f6");
  // Fields and hits are in page space; rect_to_canvas() applies the zoom and the page's own
  // geometry, so frames follow a rotated page.
  for (const pdf::Rect& r : ed_.field_rects()) {
    pdf::Rect c = m->rect_to_canvas(i, r, z);
    cr->rectangle(c.x0, c.y0, c.width(), c.height());
    cr->stroke();
  }
  // The dash stays on the context until taken off, and would break up the hit frames and an
  // undashed outline.
  cr->unset_dash();
  cr->set_line_width(2);
  set_colour(cr, "#f59e0b");
  for (const pdf::Rect& r : ed_.hits_here()) {
    pdf::Rect c = m->rect_to_canvas(i, r, z);
    cr->rectangle(c.x0, c.y0, c.width(), c.height());
    cr->stroke();
  }
  draw_outline(cr);
  // Comes last, so that the timing in drawn() includes the overlays.
  drawn(true);
}

// The points are already canvas pixels, so no zoom is applied. Save and restore keep the width,
// dash, caps and joins from leaking into later painting.
void EditorWindow::draw_outline(const Cairo::RefPtr<Cairo::Context>& cr) {
  std::optional<Outline> o = ed_.outline();
  if (!o || o->points.empty()) return;
  cr->save();
  set_colour(cr, o->colour);
  cr->set_line_width(o->width);
  if (o->dashed) cr->set_dash(std::vector<double>{4, 2}, 0);
  const auto& pts = o->points;
  if (o->shape == "stroke") {
    // One smoothed line: a quadratic curve through the midpoints, with round ends.
    cr->set_line_cap(Cairo::LINE_CAP_ROUND);
    cr->set_line_join(Cairo::LINE_JOIN_ROUND);
    cr->move_to(pts[0].x, pts[0].y);
    // Each inner point is the control point of a curve that ends halfway to the next one. Cairo
    // has only cubic curves, so both cubic controls lie two thirds of the way from an end to that
    // point. For (0,0), (30,0), (30,30) the curve ends at (30,15) with controls (20,0) and (30,5),
    // and line_to() adds the rest to (30,30). With one or two points the loop does not run; the
    // round cap turns a single point into a dot.
    for (size_t k = 1; k + 1 < pts.size(); ++k) {
      double mx = (pts[k].x + pts[k + 1].x) / 2, my = (pts[k].y + pts[k + 1].y) / 2;
      double x0, y0;
      cr->get_current_point(x0, y0);
      cr->curve_to(x0 + 2.0 / 3 * (pts[k].x - x0), y0 + 2.0 / 3 * (pts[k].y - y0), mx + 2.0 / 3 * (pts[k].x - mx),
                   my + 2.0 / 3 * (pts[k].y - my), mx, my);
    }
    cr->line_to(pts.back().x, pts.back().y);
    cr->stroke();
  } else if (pts.size() == 2) {
    // The shapes other than a stroke need exactly two points, start and present position; with
    // another number nothing is drawn.
    const Point a = pts[0], b = pts[1];
    if (o->shape == "line" || o->shape == "arrow") {
      cr->move_to(a.x, a.y);
      cr->line_to(b.x, b.y);
      // Without length there is no direction for the head to point in, so a drag that has not
      // moved gets no head.
      if (o->shape == "arrow" && (a.x != b.x || a.y != b.y)) {
        // The head grows with the line: width 2 gives sides of 12 pixels, each turned 0.45 radians
        // (about 26 degrees) from the shaft, running back from the tip.
        double angle = std::atan2(b.y - a.y, b.x - a.x), head = 8 + o->width * 2;
        for (double side : {-0.45, 0.45}) {
          cr->move_to(b.x, b.y);
          cr->line_to(b.x - head * std::cos(angle + side), b.y - head * std::sin(angle + side));
        }
      }
      cr->stroke();
    } else if (o->shape == "ellipse") {
      double w = std::abs(b.x - a.x), h = std::abs(b.y - a.y);
      // A width or height of 0 would scale by 0, which Cairo answers by putting the context in an
      // error state, and the rest of the drawing would be lost.
      if (w > 0 && h > 0) {
        // The unit circle is stretched into the ellipse for the path alone. Restoring before the
        // stroke keeps the path but drops the stretch, so the line is equally thick all round.
        cr->save();
        cr->translate((a.x + b.x) / 2, (a.y + b.y) / 2);
        cr->scale(w / 2, h / 2);
        cr->arc(0, 0, 1, 0, 2 * M_PI);
        cr->restore();
        cr->stroke();
      }
    } else {
      // Works for a drag in any direction: from (50,40) to (10,20) the rectangle starts at (10,20)
      // and is 40 by 20.
      cr->rectangle(std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y));
      cr->stroke();
    }
  }
  cr->restore();
}

// Asks for a new drawing; draw_outline() fetches the outline itself when that comes. The page's
// kept display list is reused, so a drag does not build it again at each step.
void EditorWindow::show_outline() { canvas_.queue_draw(); }

void EditorWindow::show_report(const std::string& title, const std::string& text) {
  auto* win = new Gtk::Window();
  win->set_title(title);
  win->set_transient_for(*this);
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6));
  box->set_border_width(10);
  auto* scroll = Gtk::manage(new Gtk::ScrolledWindow());
  auto* view = Gtk::manage(new Gtk::TextView());
  view->set_editable(false);
  view->set_wrap_mode(Gtk::WRAP_WORD);
  view->get_buffer()->set_text(text);
  scroll->add(*view);
  scroll->set_size_request(90 * 8, 16 * 20);
  auto* close = Gtk::manage(new Gtk::Button("Close"));
  // Closing just hides the window; the hide handler below then frees it from the idle loop,
  // because deleting it inside its own signal would take the object away while GTK still uses it.
  close->signal_clicked().connect([this, win] { shield([&] { win->hide(); }); });
  box->pack_start(*scroll, true, true);
  box->pack_start(*close, false, false);
  win->add(*box);
  // Not modal: the editor goes on working while it is open; it is freed once hidden.
  win->signal_hide().connect([win] { Glib::signal_idle().connect_once([win] { delete win; }); });
  win->show_all();
}

// The path is an argument of its own, not part of a shell line, so blanks in it need no quoting. A
// program that can't be started is passed over without a word.
void EditorWindow::open_external(const std::string& path) {
  try {
    start_program({"xdg-open", path});
  } catch (const std::exception&) {
  }
}

void EditorWindow::show_menu(std::vector<MenuEntry> entries) {
  // popup_at_pointer() returns while the menu is still open, so the menu has to outlive this call
  // and is kept as a member. The one before it is freed here.
  context_menu_ = std::make_unique<Gtk::Menu>();
  for (auto& e : entries) {
    if (!e.run) {
      context_menu_->append(*Gtk::manage(new Gtk::SeparatorMenuItem()));
      continue;
    }
    auto* item = Gtk::manage(new Gtk::MenuItem(e.label));
    // The command runs once the menu has gone, so its own dialogs open over the window.
    item->signal_activate().connect(
        [this, run = e.run] { Glib::signal_idle().connect_once([this, run] { shield(run); }); });
    context_menu_->append(*item);
  }
  context_menu_->attach_to_widget(canvas_);
  context_menu_->show_all();
  context_menu_->popup_at_pointer(nullptr);
}

// Does nothing unless `timing` holds a start time. It waits until both the page and the thumbnails
// have been drawn once with a document open, in either order, prints the seconds since the start
// and hides the window.
void EditorWindow::drawn(bool page) {
  if (!timing || !ed_.model) return;
  (page ? page_drawn_ : thumbs_drawn_) = true;
  if (!page_drawn_ || !thumbs_drawn_) return;
  std::printf("drawn_s %.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - *timing).count());
  // Flushed at once, as output into a pipe is otherwise held back in a buffer.
  std::fflush(stdout);
  // Clearing the start time makes later drawings return at the top, so the figure is printed once.
  // Hiding waits for the idle loop because this runs in the middle of a drawing.
  timing.reset();
  Glib::signal_idle().connect_once([this] { shield([&] { hide(); }); });
}

// Pictures are kept by page index and made on first use, so opening a long document renders just
// the rows that come into view. An entry stays until rebuild_thumbs() drops it.
Cairo::RefPtr<Cairo::ImageSurface> EditorWindow::thumb_picture(int i, const EditorController::ThumbRow& row) {
  auto it = thumb_cache_.find(i);
  if (it != thumb_cache_.end()) return it->second;
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 120, static_cast<int>(row.height));
  try {
    pdf::DisplayList list = ed_.model->display_list(i);
    surface->flush();
    draw_into(list.get(), row.scale, {0, 0, 120, row.height}, surface->get_data(), surface->get_stride());
    surface->mark_dirty();
  } catch (...) {
    // A page that can't be drawn has a blank thumbnail, as it has a blank page.
    surface->mark_dirty();
    auto blank = Cairo::Context::create(surface);
    set_colour(blank, "#ffffff");
    blank->paint();
  }
  // A blank picture is kept as well, so a page that fails is not rendered again at each drawing of
  // the strip.
  thumb_cache_[i] = surface;
  return surface;
}

bool EditorWindow::draw_thumbs(const Cairo::RefPtr<Cairo::Context>& cr) {
  set_colour(cr, "#e8e8e8");
  cr->paint();
  if (!ed_.model) return true;
  double x0, y0, x1, y1;
  cr->get_clip_extents(x0, y0, x1, y1);
  Pango::FontDescription font("Sans 8");
  for (size_t k = 0; k < rows_.size(); ++k) {
    const auto& row = rows_[k];
    // A row reaches 4 pixels above its picture for the frame and 26 below it for the number. A row
    // at 200 with height 160 is skipped when the part to paint starts below 386 or ends above 196.
    if (row.y + row.height + 26 < y0 || row.y - 4 > y1) continue;  // only the rows in view are drawn
    const int i = static_cast<int>(k);
    // The 120-pixel picture sits at 20 to 140 in a strip of 160, and the frame runs 2 pixels
    // outside it. thumb_click() uses the same 20 and 140, so change them together.
    cr->set_source(thumb_picture(i, row), 20, row.y);
    cr->paint();
    bool shown = i == ed_.page_no;
    set_colour(cr, shown ? "#2563eb" : "#999");
    cr->set_line_width(shown ? 3 : 1);
    cr->rectangle(18, row.y - 2, 124, row.height + 4);
    cr->stroke();
    auto layout = create_pango_layout(std::to_string(i + 1));
    layout->set_font_description(font);
    int w = 0, h = 0;
    layout->get_pixel_size(w, h);
    set_colour(cr, "#000");
    // Centred on 80, the middle of the strip, with the number's own middle 10 pixels below the
    // picture.
    cr->move_to(80 - w / 2.0, row.y + row.height + 10 - h / 2.0);
    layout->show_in_cairo_context(cr);
  }
  drawn(false);
  return true;
}

// The row whose picture covers `y`, both edges included, or -1 for the gaps between pictures,
// where the numbers stand, and for the space past the last row.
int EditorWindow::thumb_at(double y) const {
  for (size_t k = 0; k < rows_.size(); ++k)
    if (y >= rows_[k].y && y <= rows_[k].y + rows_[k].height) return static_cast<int>(k);
  return -1;
}

bool EditorWindow::thumb_click(GdkEventButton* e) {
  // A double click sends its two plain presses and then an event of its own kind; the type test
  // leaves that extra one out. Clicks beside the picture are left to others.
  if (e->type != GDK_BUTTON_PRESS || e->x < 20 || e->x > 140) return false;
  int i = thumb_at(e->y);
  if (i < 0) return false;
  // Comes before the menu, whose commands act on the page shown.
  ed_.go_to(i);
  if (e->button == 3) page_menu_.popup_at_pointer(reinterpret_cast<GdkEvent*>(e));
  return true;
}

// Brings wheel clicks and touchpad movement to one number: -1 or 1 for a click, a fraction for
// smooth scrolling. A purely sideways movement leaves 0 and is passed on to the scrolled window.
bool EditorWindow::canvas_scroll(GdkEventScroll* e) {
  double dy = 0;
  if (e->direction == GDK_SCROLL_UP) dy = -1;
  if (e->direction == GDK_SCROLL_DOWN) dy = 1;
  if (e->direction == GDK_SCROLL_SMOOTH) dy = e->delta_y;
  if (dy == 0) return false;
  if (e->state & GDK_CONTROL_MASK) {
    // Here only the direction counts, not the distance: each event up multiplies the zoom by 1.1,
    // each one down by 0.9.
    ed_.zoom_by(dy < 0 ? 1.1 : 0.9);
    return true;
  }
  // Shift turns the vertical wheel into sideways scrolling. A scroll bar that gives no step of its
  // own moves 40 pixels per click.
  auto adj = (e->state & GDK_SHIFT_MASK) ? canvas_scroll_.get_hadjustment() : canvas_scroll_.get_vadjustment();
  double step = adj->get_step_increment() > 0 ? adj->get_step_increment() : 40;
  adj->set_value(std::clamp(adj->get_value() + dy * step, adj->get_lower(), adj->get_upper() - adj->get_page_size()));
  return true;
}

bool EditorWindow::canvas_press(GdkEventButton* e) {
  if (e->type != GDK_BUTTON_PRESS) return false;
  if (e->button == 3) {
    ed_.context({e->x, e->y});
    return true;
  }
  if (e->button != 1) return false;
  // Root coordinates, because the canvas itself slides under the pointer while panning; positions
  // measured on it would shift with each scroll and make the page jump.
  if (ed_.tool == "pan") pan_from_ = std::make_pair(e->x_root, e->y_root);
  ed_.press({e->x, e->y});
  return true;
}

bool EditorWindow::canvas_motion(GdkEventMotion* e) {
  if (pan_from_) {
    // One pixel of scrolling per pixel the pointer moves.
    auto move = [](Glib::RefPtr<Gtk::Adjustment> adj, double by) {
      // The furthest position is the content's end less what is visible: 1000 pixels in a view of
      // 600 stop at 400. The inner max keeps that limit from falling below the lower one, which
      // std::clamp does not allow. Moving the pointer right lowers the value, so the page follows
      // the hand.
      adj->set_value(std::clamp(adj->get_value() - by, adj->get_lower(), std::max(adj->get_lower(), adj->get_upper() - adj->get_page_size())));
    };
    move(canvas_scroll_.get_hadjustment(), e->x_root - pan_from_->first);
    move(canvas_scroll_.get_vadjustment(), e->y_root - pan_from_->second);
    // Taken anew at each event, so the next movement counts from here and not from where the
    // button went down.
    pan_from_ = std::make_pair(e->x_root, e->y_root);
    return true;
  }
  if (e->state & GDK_BUTTON1_MASK) ed_.drag_to({e->x, e->y});
  return true;
}

// Panning ends before the controller hears of the release; a movement after it then no longer
// scrolls.
bool EditorWindow::canvas_release(GdkEventButton* e) {
  if (e->button != 1) return false;
  pan_from_.reset();
  ed_.release({e->x, e->y});
  return true;
}

bool EditorWindow::key_press(GdkEventKey* e) {
  bool ctrl = e->state & GDK_CONTROL_MASK;
  // The key value is a capital when Shift or Caps Lock is on, so both forms are tested.
  if (ctrl && (e->keyval == GDK_KEY_f || e->keyval == GDK_KEY_F)) {
    find_entry_.grab_focus();
    return true;
  }
  // The comma runs the command and then answers true. These keys are taken even when a text field
  // has the focus, since this handler comes first.
  if (e->keyval == GDK_KEY_Page_Up) return ed_.prev_page(), true;
  if (e->keyval == GDK_KEY_Page_Down) return ed_.next_page(), true;
  if (e->keyval == GDK_KEY_Escape) return ed_.select_tool("select"), true;
  return false;
}

// ---- EditorView ----

void EditorWindow::show_title(const std::string& t) { set_title(t); }

void EditorWindow::show_status(const std::string& s) {
  status_label_.set_text(s);
}

// The size request is what gives the scroll bars their range, so it must follow each change of
// page, zoom or rotation: 595 by 842 at zoom 1.25 asks for 744 by 1053.
void EditorWindow::draw_page() {
  auto& m = ed_.model;
  if (!m) return;
  pdf::PageShape s = m->shape(ed_.page_no);
  // A page of absurd size is shown cut at the largest size a window can scroll.
  auto side = [](double v) { return static_cast<int>(std::min(std::ceil(v), 30000.0)); };
  canvas_.set_size_request(side(s.shown_w() * ed_.zoom), side(s.shown_h() * ed_.zoom));
  canvas_.queue_draw();
  page_entry_.set_text(std::to_string(ed_.page_no + 1));
  total_label_.set_text("/ " + std::to_string(m->page_count()));
  // The blue frame marks the page shown, so the strip has to follow even when no thumbnail
  // changed.
  thumbs_.queue_draw();
}

void EditorWindow::rebuild_thumbs(std::optional<int> page) {
  if (page) {
    // Enough when one page's contents changed. Pictures are kept by index, so after a page was
    // added, removed or moved the whole cache has to go, which is the call without a page.
    thumb_cache_.erase(*page);
  } else {
    thumb_cache_.clear();
    // Another document may sit where the last one was, its counters as fresh.
    list_.reset();
    list_page_ = -1;
  }
  // Done for a single page too, as its height may have changed and moved the rows below it. The
  // strip ends 26 pixels after the last picture to leave room for its number.
  rows_ = ed_.thumb_rows();
  double end = rows_.empty() ? 8 : rows_.back().y + rows_.back().height + 26;
  thumbs_.set_size_request(160, static_cast<int>(end));
  thumbs_.queue_draw();
  draw_page();
}

void EditorWindow::scroll_to(double y) {
  auto adj = canvas_scroll_.get_vadjustment();
  // The page's new size reaches the scroll bar once laid out.
  double want = y;
  Glib::signal_idle().connect_once([this, adj, want] {
    shield([&] {
      // The limits are read when the idle call runs, after the layout. A target past the end stops
      // at the last position: 453 for a page of 1053 pixels in a view of 600.
      adj->set_value(
          std::clamp(want, adj->get_lower(), std::max(adj->get_lower(), adj->get_upper() - adj->get_page_size())));
    });
  });
}

// The width of the view around the canvas, not of the canvas, whose own width follows the zoom and
// would make a fit depend on the zoom before it.
double EditorWindow::canvas_width() const { return canvas_scroll_.get_allocated_width(); }

void EditorWindow::show_tool(const std::string& key) {
  // Setting the button active fires its toggled handler, so a button already down is left alone. A
  // key without a button changes just the cursor.
  if (auto it = tool_buttons_.find(key); it != tool_buttons_.end() && !it->second->get_active())
    it->second->set_active(true);
  // The canvas has no window of its own until it is realized; before that there is nothing to put
  // a cursor on.
  if (auto w = canvas_.get_window()) {
    std::string name = key == "pan" ? "move" : key == "pen" ? "pencil" : key == "select" ? "default" : "crosshair";
    w->set_cursor(Gdk::Cursor::create(get_display(), name));
  }
}

void EditorWindow::later(int ms, std::function<void()> then) {
  Glib::signal_timeout().connect_once([this, then] { shield(then); }, static_cast<unsigned>(ms));
}

// The content is made insensitive and busy_ set before the thread starts: the first stops clicks,
// the second makes the close handler refuse. The thread is detached and uses `this`, so the window
// must live until the finishing step has run. `work` must keep away from widgets, which belong to
// the window's thread.
void EditorWindow::background(std::function<void()> work, std::function<void()> done) {
  root_.set_sensitive(false);
  busy_ = true;
  std::thread([this, work, done] {
    try {
      work();
    } catch (...) {
      // The work says its own failures through `done`; nothing may end the program here.
    }
    {
      std::lock_guard hold(finished_lock_);
      // Wakes the window before calling `done`, so that boxes opened there have a live parent and
      // a failure in it does not leave the editor insensitive.
      finished_work_.push_back([this, done] {
        root_.set_sensitive(true);
        busy_ = false;
        done();
      });
    }
    // Sent after the lock is released, so the window's thread does not wake up only to wait for
    // it.
    finished_.emit();
  }).detach();
}

void EditorWindow::close() { hide(); }

// ---- Prompter ----

bool EditorWindow::yes_no(const std::string& title, const std::string& text) {
  Gtk::MessageDialog box(*this, text, false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_YES_NO, true);
  box.set_title(title);
  box.set_default_response(Gtk::RESPONSE_YES);
  // Closing the box without a button counts as No.
  return box.run() == Gtk::RESPONSE_YES;
}

Prompter::Answer EditorWindow::yes_no_cancel(const std::string& title, const std::string& text) {
  Gtk::MessageDialog box(*this, text, false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_NONE, true);
  box.set_title(title);
  box.add_button("_Yes", Gtk::RESPONSE_YES);
  box.add_button("_No", Gtk::RESPONSE_NO);
  box.add_button("_Cancel", Gtk::RESPONSE_CANCEL);
  box.set_default_response(Gtk::RESPONSE_YES);
  int r = box.run();
  // Escape and the box's close button give other codes than Yes and No; they fall through to
  // Cancel, so leaving the box never passes for a decision.
  return r == Gtk::RESPONSE_YES ? Answer::Yes : r == Gtk::RESPONSE_NO ? Answer::No : Answer::Cancel;
}

// Shared by text() and password(). Enter in the field answers OK, which takes both
// set_activates_default() and the default response below. OK on an empty field returns an empty
// string, which callers can tell from a cancel.
std::optional<std::string> EditorWindow::line_prompt(const std::string& title, const std::string& prompt,
                                                     const std::string& initial, bool hidden) {
  Gtk::Dialog box(title, *this, true);
  Gtk::Label label(prompt);
  label.set_xalign(0);
  Gtk::Entry entry;
  entry.set_text(initial);
  entry.set_activates_default(true);
  if (hidden) {
    entry.set_visibility(false);
    entry.set_invisible_char(U'•');
  }
  auto* area = box.get_content_area();
  area->set_border_width(10);
  area->set_spacing(6);
  area->pack_start(label);
  area->pack_start(entry);
  box.add_button("_Cancel", Gtk::RESPONSE_CANCEL);
  box.add_button("_OK", Gtk::RESPONSE_OK);
  box.set_default_response(Gtk::RESPONSE_OK);
  box.show_all();
  if (box.run() != Gtk::RESPONSE_OK) return std::nullopt;
  return std::string(entry.get_text());
}

std::optional<std::string> EditorWindow::text(const std::string& title, const std::string& prompt,
                                              const std::string& initial) {
  return line_prompt(title, prompt, initial, false);
}

std::optional<std::string> EditorWindow::multiline(const std::string& title, const std::string& initial) {
  Gtk::Dialog box(title, *this, true);
  Gtk::ScrolledWindow scroll;
  Gtk::TextView view;
  view.set_wrap_mode(Gtk::WRAP_WORD);
  view.get_buffer()->set_text(initial);
  scroll.add(view);
  scroll.set_size_request(60 * 8, 6 * 20);
  Gtk::Label hint("Ctrl+Enter = OK");
  hint.set_xalign(0);
  hint.override_color(rgba("#707070"));
  // Connected ahead of the text view's own handling, which would turn Ctrl+Enter into input. Plain
  // Enter is let through and starts a new line.
  view.signal_key_press_event().connect(
      [&box](GdkEventKey* e) {
        if ((e->state & GDK_CONTROL_MASK) && (e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter)) {
          box.response(Gtk::RESPONSE_OK);
          return true;
        }
        return false;
      },
      false);
  auto* area = box.get_content_area();
  area->set_border_width(10);
  area->set_spacing(6);
  area->pack_start(scroll, true, true);
  area->pack_start(hint, false, false);
  box.add_button("_Cancel", Gtk::RESPONSE_CANCEL);
  box.add_button("_OK", Gtk::RESPONSE_OK);
  box.show_all();
  view.grab_focus();
  if (box.run() != Gtk::RESPONSE_OK) return std::nullopt;
  return std::string(view.get_buffer()->get_text());
}

std::optional<std::string> EditorWindow::choice(const std::string& title, const std::vector<std::string>& values,
                                                const std::string& current) {
  Gtk::Dialog box(title, *this, true);
  Gtk::ComboBoxText list;
  for (const auto& v : values) list.append(v);
  auto at = std::find(values.begin(), values.end(), current);
  // A `current` that is not in the list starts at the first value; an empty list has no row to
  // select.
  if (!values.empty()) list.set_active(at == values.end() ? 0 : static_cast<int>(at - values.begin()));
  list.set_size_request(40 * 8, -1);
  auto* area = box.get_content_area();
  area->set_border_width(10);
  area->pack_start(list);
  box.add_button("_OK", Gtk::RESPONSE_OK);
  box.set_default_response(Gtk::RESPONSE_OK);
  box.show_all();
  if (box.run() != Gtk::RESPONSE_OK) return std::nullopt;
  return std::string(list.get_active_text());
}

std::optional<Prompter::TextEditAnswer> EditorWindow::text_edit(const TextEdit& req) {
  // The library's own failures are no std::exception: the controller's box needs one.
  try {
    return text_edit_dialog(req);
  } catch (const Glib::Exception& e) {
    throw std::runtime_error(e.what());
  }
}

// One dialog for two requests: with an alignment it shows a text area and the Align list, without
// one a single line. Both kinds of field exist, but just the one in use is packed, and the answer
// is read from that one.
std::optional<Prompter::TextEditAnswer> EditorWindow::text_edit_dialog(const TextEdit& req) {
  static const char* kAligns[] = {"Left", "Centre", "Right", "Justify"};
  const bool paragraph = req.align.has_value();
  Gtk::Dialog box(req.title, *this, true);
  Gtk::Entry line;
  Gtk::ScrolledWindow scroll;
  Gtk::TextView area_text;
  auto* area = box.get_content_area();
  area->set_border_width(10);
  area->set_spacing(6);
  if (paragraph) {
    area_text.set_wrap_mode(Gtk::WRAP_WORD);
    area_text.get_buffer()->set_text(req.text);
    scroll.add(area_text);
    scroll.set_size_request(78 * 8, 9 * 20);
    area_text.signal_key_press_event().connect(
        [&box](GdkEventKey* e) {
          if ((e->state & GDK_CONTROL_MASK) && (e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter)) {
            box.response(Gtk::RESPONSE_OK);
            return true;
          }
          return false;
        },
        false);
    area->pack_start(scroll, true, true);
  } else {
    line.set_text(req.text);
    line.set_width_chars(70);
    line.set_activates_default(true);
    area->pack_start(line, false, false);
  }
  Gtk::Box row(Gtk::ORIENTATION_HORIZONTAL, 6);
  Gtk::Label font_label("Font"), size_label("Size"), align_label("Align");
  Gtk::ComboBoxText fonts, aligns;
  // Row 0 stands for the font already there, so the entries of FONTS begin at row 1; the answer
  // below takes that one off again.
  fonts.append("Original - " + req.original);
  for (const auto& f : editing::FONTS) fonts.append(f.name);
  fonts.set_active(0);
  Gtk::SpinButton size;
  // Two decimals kept, so a typed 10.25 stays 10.25; shown without trailing zeros ("10").
  size.set_digits(2);
  size.set_range(4, 96);
  size.set_increments(0.5, 2);
  // Letters are let into the field, so that the handlers below can see them and OK can complain
  // about them.
  size.set_numeric(false);
  // What the person typed stays as typed when it is no number, so that OK can say so rather
  // than the field quietly going back to the last good size.
  bool keep_typed = false;
  size.signal_input().connect([&size, &keep_typed](double* value) {
    if (auto v = parse_size(size.get_text())) {
      *value = *v;
      return 1;
    }
    keep_typed = true;
    *value = size.get_value();
    return 1;
  });
  // Skips rewriting the text once after a bad entry. Type "abc" over 10: the input handler finds
  // no number, sets the flag and keeps the value 10; this one then leaves "abc" standing, and OK
  // asks for a number.
  size.signal_output().connect([&size, &keep_typed] {
    if (!keep_typed) size.set_text(size_text(size.get_value()));
    keep_typed = false;
    return true;
  });
  // Rounded to one decimal and brought into the field's range: 10.46 starts as 10.5, and 3 starts
  // as 4.
  size.set_value(std::clamp(std::round(req.size * 10) / 10, 4.0, 96.0));
  row.pack_start(font_label, false, false);
  row.pack_start(fonts, false, false);
  row.pack_start(size_label, false, false);
  row.pack_start(size, false, false);
  if (paragraph) {
    for (const char* a : kAligns) aligns.append(a);
    aligns.set_active(std::clamp(*req.align, 0, 3));
    row.pack_start(align_label, false, false);
    row.pack_start(aligns, false, false);
  }
  area->pack_start(row, false, false);
  Gtk::Label family("Original font detected: " + req.family + (paragraph ? "   |   Ctrl+Enter = OK" : ""));
  family.set_xalign(0);
  family.override_color(rgba("#707070"));
  area->pack_start(family, false, false);
  box.add_button("_Cancel", Gtk::RESPONSE_CANCEL);
  box.add_button("_OK", Gtk::RESPONSE_OK);
  box.set_default_response(Gtk::RESPONSE_OK);
  box.show_all();
  if (!paragraph) line.select_region(0, -1);
  // An answer that can't be used brings the same box back with its contents, as the widgets live
  // outside the loop. Cancel or closing ends it.
  while (box.run() == Gtk::RESPONSE_OK) {
    // Reads the text, not the spin button's value, which after a bad entry is still the last good
    // size.
    std::optional<double> typed = parse_size(size.get_text());
    if (!typed) {
      message(box, "Size", "Enter a number for the size.", Gtk::MESSAGE_WARNING, Gtk::BUTTONS_OK);
      continue;
    }
    const double value = *typed;
    TextEditAnswer a;
    a.text = paragraph ? std::string(area_text.get_buffer()->get_text()) : std::string(line.get_text());
    a.size = value;
    int f = fonts.get_active_row_number();
    // Row 3 gives FONTS[2]. Row 0 and the -1 of an empty selection both mean the original font.
    a.font = f <= 0 ? "original" : editing::FONTS[static_cast<size_t>(f - 1)].name;
    a.align = paragraph ? std::max(0, aligns.get_active_row_number()) : 0;
    return a;
  }
  return std::nullopt;
}

// Two tabs share one ink colour, and the tab in front at OK decides which kind of record is made.
// The handlers hold this function's variables by reference; that works because box.run() returns
// before those variables go.
std::optional<nlohmann::json> EditorWindow::signature(const std::string& signer) {
  constexpr int kW = 520, kH = 200;
  Gtk::Dialog box("Your signature", *this, true);
  Gtk::Notebook tabs;
  // Draw: strokes in canvas pixels while drawing, kept as fractions of the pad.
  std::vector<std::vector<Point>> strokes;
  std::optional<std::vector<Point>> stroke;  // the one being drawn
  std::string ink = editing::kDefaultInk;
  Gtk::Box draw_tab(Gtk::ORIENTATION_VERTICAL, 6);
  Gtk::DrawingArea pad;
  pad.set_size_request(kW, kH);
  // Movement is reported while the left button is held, so the motion handler gets nothing from a
  // pointer just passing over the pad.
  pad.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::BUTTON1_MOTION_MASK);
  auto paint_strokes = [&](const Cairo::RefPtr<Cairo::Context>& cr) {
    set_colour(cr, ink);
    cr->set_line_width(3);
    cr->set_line_cap(Cairo::LINE_CAP_ROUND);
    cr->set_line_join(Cairo::LINE_JOIN_ROUND);
    auto line = [&](const std::vector<Point>& s) {
      if (s.empty()) return;
      cr->move_to(s[0].x, s[0].y);
      for (const Point& q : s) cr->line_to(q.x, q.y);
      cr->stroke();
    };
    for (const auto& s : strokes) line(s);
    // The stroke under way is not in `strokes` until the button is released, so it is painted
    // separately.
    if (stroke) line(*stroke);
  };
  pad.signal_draw().connect([&](const Cairo::RefPtr<Cairo::Context>& cr) {
    return shield(true, [&] {
      set_colour(cr, "#ffffff");
      cr->paint();
      cr->save();
      set_colour(cr, "#cccccc");
      cr->set_line_width(1);
      cr->set_dash(std::vector<double>{4, 4}, 0);
      // The half pixel puts the one-pixel guide line on a single row instead of blurring it over
      // two.
      cr->move_to(30, 160.5);
      cr->line_to(490, 160.5);
      cr->stroke();
      cr->restore();
      paint_strokes(cr);
      return true;
    });
  });
  // The pad's window, which carries the cursor, does not exist until the pad is realized.
  pad.signal_realize().connect([&] {
    shield([&] { pad.get_window()->set_cursor(Gdk::Cursor::create(pad.get_display(), "pencil")); });
  });
  // A drag can leave the pad while the button is held. Holding the point at the edge keeps the
  // stored fractions within 0 and 1: (530, -4) becomes (520, 0).
  auto clamp_point = [&](double x, double y) {
    return Point{std::clamp(x, 0.0, static_cast<double>(kW)), std::clamp(y, 0.0, static_cast<double>(kH))};
  };
  pad.signal_button_press_event().connect([&](GdkEventButton* e) {
    return shield(true, [&] {
      if (e->button == 1) stroke = std::vector<Point>{clamp_point(e->x, e->y)};
      pad.queue_draw();
      return true;
    });
  });
  pad.signal_motion_notify_event().connect([&](GdkEventMotion* e) {
    return shield(true, [&] {
      if (stroke) stroke->push_back(clamp_point(e->x, e->y));
      pad.queue_draw();
      return true;
    });
  });
  pad.signal_button_release_event().connect([&](GdkEventButton* e) {
    return shield(true, [&] {
      // A click alone leaves no stroke: a dot is no signature.
      if (e->button == 1 && stroke && stroke->size() > 1) strokes.push_back(std::move(*stroke));
      stroke.reset();
      pad.queue_draw();
      return true;
    });
  });
  Gtk::Button clear("Clear");
  clear.signal_clicked().connect([&] {
    shield([&] {
      strokes.clear();
      stroke.reset();
      pad.queue_draw();
    });
  });
  draw_tab.set_border_width(8);
  draw_tab.pack_start(pad, false, false);
  draw_tab.pack_start(clear, false, false);

  // Type: the name as the picture that will be placed, in a handwriting font or the italic the
  // model falls back to.
  Gtk::Grid type_tab;
  type_tab.set_border_width(8);
  type_tab.set_row_spacing(6);
  type_tab.set_column_spacing(8);
  Gtk::Label name_label("Name"), style_label("Style");
  name_label.set_xalign(0);
  style_label.set_xalign(0);
  Gtk::Entry name;
  name.set_text(signer);
  name.set_hexpand(true);
  Gtk::ComboBoxText fonts;
  // Label and font file in the order of the list's rows, so a row number is also an index here.
  std::vector<std::pair<std::string, std::string>> script;
  try {
    script = editing::_script_fonts();
  } catch (const std::exception&) {
    // No list of fonts: the fallback entry alone.
  }
  for (const auto& f : script) fonts.append(f.first);
  if (script.empty()) fonts.append(kNoHandwritingFonts);
  fonts.set_active(0);
  // The picture's 520 x 120 inside a border of one pixel.
  Gtk::DrawingArea preview;
  preview.set_size_request(kPreviewWidth + 2, kPreviewHeight + 2);
  preview.set_halign(Gtk::ALIGN_START);
  TypedPreview shown;
  Glib::RefPtr<Gdk::Pixbuf> picture;
  auto show_preview = [&] {
    shield([&] {
      int row = fonts.get_active_row_number();
      // With no handwriting fonts the list still has its fallback entry at row 0; the size test
      // fails for it and the file stays empty.
      std::string file = row >= 0 && static_cast<size_t>(row) < script.size() ? script[static_cast<size_t>(row)].second : "";
      shown = typed_preview(name.get_text(), file, ink);
      // The old picture goes first, so that a name that gives no picture shows the note and not
      // the signature before it.
      picture.reset();
      if (!shown.png.empty()) {
        try {
          auto loader = Gdk::PixbufLoader::create("png");
          loader->write(reinterpret_cast<const guint8*>(shown.png.data()), shown.png.size());
          // Closing tells the loader that the data is complete; it throws when the picture is cut
          // short, which the catch turns into the note.
          loader->close();
          picture = loader->get_pixbuf();
        } catch (const Glib::Error& e) {
          shown = {"", "(preview unavailable: " + std::string(e.what()) + ")"};
        }
      }
      preview.queue_draw();
    });
  };
  preview.signal_draw().connect([&](const Cairo::RefPtr<Cairo::Context>& cr) {
    return shield(true, [&] {
      // The grey fill shows through as a one-pixel border once the white rectangle covers
      // everything inside it.
      set_colour(cr, "#bbbbbb");
      cr->paint();
      set_colour(cr, "#ffffff");
      cr->rectangle(1, 1, kPreviewWidth, kPreviewHeight);
      cr->fill();
      if (picture) {
        Gdk::Cairo::set_source_pixbuf(cr, picture, 1, 1);
        cr->paint();
        return true;
      }
      auto layout = preview.create_pango_layout(shown.note);
      layout->set_font_description(Pango::FontDescription("Sans 11"));
      int w = 0, h = 0;
      layout->get_pixel_size(w, h);
      set_colour(cr, "#999999");
      cr->move_to(1 + kPreviewWidth / 2.0 - w / 2.0, 1 + kPreviewHeight / 2.0 - h / 2.0);
      layout->show_in_cairo_context(cr);
      return true;
    });
  });
  // Connected after the fields got their first values, so the first preview is made by the direct
  // call below.
  name.signal_changed().connect(show_preview);
  fonts.signal_changed().connect(show_preview);
  type_tab.attach(name_label, 0, 0);
  type_tab.attach(name, 1, 0);
  type_tab.attach(style_label, 0, 1);
  type_tab.attach(fonts, 1, 1);
  type_tab.attach(preview, 0, 2, 2, 1);
  show_preview();
  tabs.append_page(draw_tab, "Draw");
  tabs.append_page(type_tab, "Type");

  Gtk::Button colour_button("Ink colour");
  auto colour_css = Gtk::CssProvider::create();
  colour_button.get_style_context()->add_provider(colour_css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  auto paint_ink = [&] {
    colour_css->load_from_data("button, button label { background: " + ink + "; color: white; }");
  };
  paint_ink();
  colour_button.signal_clicked().connect([&] {
    shield([&] {
      // The new ink recolours strokes already drawn as well as the typed preview, since both read
      // `ink` when they paint. A cancelled choice changes nothing.
      if (auto c = colour("Ink colour", ink)) {
        ink = *c;
        paint_ink();
        pad.queue_draw();
        show_preview();
      }
    });
  });
  auto* area = box.get_content_area();
  area->set_border_width(10);
  area->set_spacing(6);
  area->pack_start(tabs, true, true);
  area->pack_start(colour_button, false, false);
  box.add_button("_Cancel", Gtk::RESPONSE_CANCEL);
  box.add_button("_Use signature", Gtk::RESPONSE_OK);
  box.show_all();
  while (box.run() == Gtk::RESPONSE_OK) {
    nlohmann::json sent;
    const bool drawn = tabs.get_current_page() == 0;
    if (drawn) {
      nlohmann::json lines = nlohmann::json::array();
      for (const auto& s : strokes) {
        nlohmann::json line = nlohmann::json::array();
        // Stored as fractions of the pad, so the signature fits a rectangle of any size: the point
        // (260, 50) becomes 0.5, 0.25.
        for (const Point& q : s) line.push_back({q.x / kW, q.y / kH});
        lines.push_back(line);
      }
      sent = {{"type", "ink"}, {"strokes", lines}, {"colour", ink}};
    } else {
      sent = {{"type", "typed"}, {"name", trim(std::string(name.get_text()))}, {"colour", ink}};
      // The fallback entry's label is no font name, so the record goes without a font in that
      // case.
      if (!script.empty()) sent["font"] = std::string(fonts.get_active_text());
    }
    try {
      // The check for an empty drawing or name is left to _build_signature(). When it throws, the
      // hint is shown and the loop opens the box again with strokes and name kept.
      return editing::_build_signature(sent);
    } catch (const std::exception&) {
      message(box, "Signature", drawn ? "Draw your signature first, or switch to the Type tab." : "Type your name first.",
              Gtk::MESSAGE_INFO, Gtk::BUTTONS_OK);
    }
  }
  return std::nullopt;
}

// Returns the fields as typed, with no check of its own: comparing the two passwords or asking for
// a name is up to the caller.
std::optional<Prompter::CertificateForm> EditorWindow::certificate(const CertificateForm& start,
                                                                  const std::string& saved_to) {
  Gtk::Dialog box("Create my signing certificate", *this, true);
  Gtk::Grid grid;
  grid.set_row_spacing(6);
  grid.set_column_spacing(8);
  Gtk::Entry name, email, org, country, pw, repeat;
  name.set_text(start.name);
  email.set_text(start.email);
  org.set_text(start.org);
  country.set_text(start.country);
  pw.set_text(start.password);
  repeat.set_text(start.repeat);
  for (Gtk::Entry* e : {&pw, &repeat}) {
    e->set_visibility(false);
    e->set_invisible_char(U'•');
  }
  std::vector<Gtk::Label*> labels;
  int row = 0;
  // The order here is the order on screen. The label goes into the row first and the entry second,
  // which also moves on to the next row; the note below then takes the row after the last.
  for (auto [label, entry] : std::vector<std::pair<const char*, Gtk::Entry*>>{{"Full name *", &name},
                                                                              {"Email", &email},
                                                                              {"Organisation", &org},
                                                                              {"Country code (e.g. GB)", &country},
                                                                              {"Password *", &pw},
                                                                              {"Repeat password *", &repeat}}) {
    auto* l = Gtk::manage(new Gtk::Label(label));
    l->set_xalign(0);
    grid.attach(*l, 0, row);
    grid.attach(*entry, 1, row++);
  }
  Gtk::Label note("Saved to " + saved_to + "\nA shareable .cer is written beside it. Valid 5 years.");
  note.set_xalign(0);
  note.override_color(rgba("#707070"));
  grid.attach(note, 0, row, 2, 1);
  auto* area = box.get_content_area();
  area->set_border_width(10);
  area->pack_start(grid);
  box.add_button("_Cancel", Gtk::RESPONSE_CANCEL);
  box.add_button("C_reate", Gtk::RESPONSE_OK);
  box.set_default_response(Gtk::RESPONSE_OK);
  box.show_all();
  if (box.run() != Gtk::RESPONSE_OK) return std::nullopt;
  // Filled by position, so the order must match the members of CertificateForm.
  return CertificateForm{name.get_text(), email.get_text(), org.get_text(), country.get_text(), pw.get_text(),
                         repeat.get_text()};
}

std::optional<Prompter::SignForm> EditorWindow::sign_form(const SignForm& start) {
  Gtk::Dialog box("Sign digitally", *this, true);
  Gtk::Grid grid;
  grid.set_row_spacing(6);
  grid.set_column_spacing(8);
  Gtk::Entry pfx, pw, reason, location;
  pfx.set_text(start.pfx);
  pfx.set_width_chars(40);
  pw.set_text(start.password);
  pw.set_visibility(false);
  pw.set_invisible_char(U'•');
  pw.set_activates_default(true);
  reason.set_text(start.reason);
  location.set_text(start.location);
  Gtk::Button pick("…");
  pick.signal_clicked().connect([&] {
    shield([&] {
      // The file dialog opens on top of this one; a cancel there leaves the path as it was.
      if (auto path = open_path("Certificate", {{"Certificate", {"*.pfx", "*.p12"}}})) pfx.set_text(*path);
    });
  });
  int row = 0;
  auto add = [&](const char* label, Gtk::Widget& w) {
    auto* l = Gtk::manage(new Gtk::Label(label));
    l->set_xalign(0);
    grid.attach(*l, 0, row);
    grid.attach(w, 1, row++);
  };
  add("Certificate (.pfx)", pfx);
  // add() has already moved on to the next row, so the button goes one back to stand beside the
  // path.
  grid.attach(pick, 2, row - 1);
  add("Password", pw);
  add("Reason", reason);
  add("Location", location);
  Gtk::CheckButton stamp("Add a trusted timestamp (needs internet; proves signing time)");
  stamp.set_active(start.timestamp);
  grid.attach(stamp, 0, row++, 3, 1);
  Gtk::CheckButton show("Show my saved signature in the block");
  // Ticked only when there is a saved signature to show, whatever the start form asked for;
  // without one the box is also greyed out.
  show.set_active(start.show_signature && start.can_show);
  show.set_sensitive(start.can_show);
  // An invisible signature has no block, so the choice is left out of the form.
  if (start.visible) grid.attach(show, 0, row++, 3, 1);
  Gtk::ComboBoxText certify;
  certify.append("no", "No - ordinary signature");
  certify.append("forms", "Allow form filling only");
  certify.append("lock", "Lock - no changes allowed");
  // The ids, not the labels, are what goes in and out, so the labels can be reworded freely. The
  // start value must be one of the three ids above.
  certify.set_active_id(start.certify);
  add("Certify (lock)", certify);
  Gtk::Label note("The signed copy is saved as a NEW file; the document you are editing is left as it is.");
  note.set_xalign(0);
  note.override_color(rgba("#707070"));
  grid.attach(note, 0, row++, 3, 1);
  auto* area = box.get_content_area();
  area->set_border_width(10);
  area->pack_start(grid);
  box.add_button("_Cancel", Gtk::RESPONSE_CANCEL);
  box.add_button("_Sign and save as…", Gtk::RESPONSE_OK);
  box.set_default_response(Gtk::RESPONSE_OK);
  box.show_all();
  pw.grab_focus();
  if (box.run() != Gtk::RESPONSE_OK) return std::nullopt;
  // Starts from the request, so `visible` and `can_show`, which have no field here, go back
  // unchanged.
  SignForm f = start;
  f.pfx = pfx.get_text();
  f.password = pw.get_text();
  f.reason = reason.get_text();
  f.location = location.get_text();
  f.timestamp = stamp.get_active();
  // The tick box keeps its state even when it was not put on the form, so the block's existence is
  // tested again.
  f.show_signature = start.visible && show.get_active();
  f.certify = certify.get_active_id();
  return f;
}

std::optional<std::string> EditorWindow::password(const std::string& title, const std::string& prompt) {
  return line_prompt(title, prompt, "", true);
}

std::optional<std::string> EditorWindow::open_path(const std::string& title, const std::vector<FileFilter>& filters) {
  Gtk::FileChooserDialog box(*this, title, Gtk::FILE_CHOOSER_ACTION_OPEN);
  box.add_button("_Cancel", Gtk::RESPONSE_CANCEL);
  box.add_button("_Open", Gtk::RESPONSE_OK);
  for (const FileFilter& f : filters) {
    auto filter = Gtk::FileFilter::create();
    filter->set_name(f.name);
    for (const auto& p : f.patterns) filter->add_pattern(p);
    box.add_filter(filter);
  }
  if (box.run() != Gtk::RESPONSE_OK) return std::nullopt;
  return std::string(box.get_filename());
}

std::optional<std::string> EditorWindow::save_path(const std::string& title, const std::string& folder,
                                                   const std::string& name, const std::string& extension) {
  Gtk::FileChooserDialog box(*this, title, Gtk::FILE_CHOOSER_ACTION_SAVE);
  box.add_button("_Cancel", Gtk::RESPONSE_CANCEL);
  box.add_button("_Save", Gtk::RESPONSE_OK);
  box.set_do_overwrite_confirmation(true);
  if (!folder.empty()) box.set_current_folder(folder);
  box.set_current_name(name);
  if (box.run() != Gtk::RESPONSE_OK) return std::nullopt;
  std::string path = box.get_filename();
  // "report" with ".pdf" becomes "report.pdf", while a name that already has an extension, such as
  // "scan.txt", is kept.
  if (!extension.empty() && fs::path(path).extension().empty()) path += extension;
  return path;
}

std::optional<std::string> EditorWindow::colour(const std::string& title, const std::string& current) {
  Gtk::ColorChooserDialog box(title, *this);
  // The answer is "#rrggbb", which has no place for transparency.
  box.set_use_alpha(false);
  box.set_rgba(rgba(current));
  if (box.run() != Gtk::RESPONSE_OK) return std::nullopt;
  return hex_of(box.get_rgba());
}

std::optional<std::array<std::string, 4>> EditorWindow::properties(const std::array<std::string, 4>& current) {
  Gtk::Dialog box("Document properties", *this, true);
  Gtk::Grid grid;
  grid.set_row_spacing(6);
  grid.set_column_spacing(8);
  grid.set_border_width(10);
  static const char* labels[] = {"Title", "Author", "Subject", "Keywords"};
  // Labels, fields, the values given and the answer share one index: 0 Title, 1 Author, 2 Subject,
  // 3 Keywords. A change of order has to be made in the caller as well.
  std::array<Gtk::Entry, 4> fields;
  std::array<Gtk::Label, 4> names;
  for (int k = 0; k < 4; ++k) {
    names[k].set_text(labels[k]);
    names[k].set_xalign(0);
    fields[k].set_text(current[k]);
    fields[k].set_width_chars(50);
    fields[k].set_activates_default(true);
    grid.attach(names[k], 0, k);
    grid.attach(fields[k], 1, k);
  }
  box.get_content_area()->pack_start(grid);
  box.add_button("OK", Gtk::RESPONSE_OK);
  box.set_default_response(Gtk::RESPONSE_OK);
  box.show_all();
  if (box.run() != Gtk::RESPONSE_OK) return std::nullopt;
  std::array<std::string, 4> out;
  for (int k = 0; k < 4; ++k) out[k] = fields[k].get_text();
  return out;
}

void EditorWindow::info(const std::string& title, const std::string& text) {
  message(*this, title, text, Gtk::MESSAGE_INFO, Gtk::BUTTONS_OK);
}

// Returns once the box has been closed; failed() relies on that when it clears its pending flag
// right after the call.
void EditorWindow::error(const std::string& title, const std::string& text) {
  message(*this, title, text, Gtk::MESSAGE_ERROR, Gtk::BUTTONS_OK);
}

}  // namespace vm::standalone
