// The PDF Editor window's state and every one of its commands, with no window library: the
// window (src/standalone/gtk) only shows what this holds and passes its events here. Questions
// to the person go through a Prompter and what must be shown again through an EditorView, so
// tests script both and run every command without a display.
//
// Everything runs on the window's one thread; the only work done elsewhere is the Word
// conversion, which the view runs in the background and hands back.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pdf/pdf_model.h"
#include "standalone/model_ops.h"

namespace vm::standalone {

// A file filter of the open and save dialogs: its name and patterns ("*.pdf").
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
};

// The questions and boxes of the window. Every call is modal: it answers once the person has.
class Prompter {
 public:
  enum class Answer { Yes, No, Cancel };
  virtual ~Prompter() = default;
  virtual bool yes_no(const std::string& title, const std::string& text) = 0;
  virtual Answer yes_no_cancel(const std::string& title, const std::string& text) = 0;
  // A one-line answer, or nothing when cancelled.
  virtual std::optional<std::string> text(const std::string& title, const std::string& prompt,
                                          const std::string& initial = "") = 0;
  // The same with the letters hidden.
  virtual std::optional<std::string> password(const std::string& title, const std::string& prompt) = 0;
  virtual std::optional<std::string> open_path(const std::string& title, const std::vector<FileFilter>& filters) = 0;
  // A save dialog in `folder` (empty: the dialog's own) proposing `name`; `extension` is added
  // to a chosen name without one.
  virtual std::optional<std::string> save_path(const std::string& title, const std::string& folder,
                                               const std::string& name, const std::string& extension) = 0;
  // "#rrggbb", or nothing.
  virtual std::optional<std::string> colour(const std::string& title, const std::string& current) = 0;
  // The document properties dialog: Title, Author, Subject, Keywords; nothing when closed.
  virtual std::optional<std::array<std::string, 4>> properties(const std::array<std::string, 4>& current) = 0;
  // The multi-line prompt: the text (an empty one too), or nothing when cancelled.
  virtual std::optional<std::string> multiline(const std::string& title, const std::string& initial) = 0;
  // The choice prompt: one of `values`, starting at `current`; nothing when closed.
  virtual std::optional<std::string> choice(const std::string& title, const std::vector<std::string>& values,
                                            const std::string& current) = 0;
  // The text-edit dialog of Fix word (one line) and Edit paragraph (with an alignment).
  struct TextEdit {
    std::string title, text;
    std::string font;          // the span's font name
    int flags = 0;
    double size = 0;
    std::string family;        // "Original font detected: <family>"
    std::string original;      // the description of the font found for the text as it stands
    std::optional<int> align;  // a paragraph's; none for one line
  };
  struct TextEditAnswer {
    std::string text;
    double size = 0;
    std::string font = "original";  // "original", else a display name of FONTS
    int align = 0;
  };
  virtual std::optional<TextEditAnswer> text_edit(const TextEdit& request) = 0;
  // The signature dialog: the record to keep (editing::_build_signature's), an ink one with
  // points from 0 to 1 or a typed one; nothing when closed. `name` starts the Type tab's field.
  virtual std::optional<nlohmann::json> signature(const std::string& name) = 0;
  // "Create my signing certificate": the fields as the person left them; nothing when cancelled.
  struct CertificateForm {
    std::string name, email, org, country = "GB", password, repeat;
  };
  virtual std::optional<CertificateForm> certificate(const CertificateForm& start, const std::string& saved_to) = 0;
  // "Sign digitally". `visible` and `can_show` say whether the block and a saved signature to
  // show in it exist; `certify` is "no", "forms" or "lock".
  struct SignForm {
    std::string pfx, password, reason, location;
    bool timestamp = true, visible = false, can_show = false, show_signature = false;
    std::string certify = "no";
  };
  virtual std::optional<SignForm> sign_form(const SignForm& start) = 0;
  virtual void info(const std::string& title, const std::string& text) = 0;
  virtual void error(const std::string& title, const std::string& text) = 0;
};

// What the controller asks of the window. A view that does nothing is a valid one.
class EditorView {
 public:
  virtual ~EditorView() = default;
  virtual void show_title(const std::string&) {}
  virtual void show_status(const std::string&) {}
  // The page on the canvas drawn again (its picture, field outlines, hits, the page field).
  virtual void draw_page() {}
  // The thumbnails laid out again; `page` alone changed when given, else any may have.
  virtual void rebuild_thumbs(std::optional<int> page = std::nullopt) { (void)page; }
  // The canvas scrolled so that canvas pixel row `y` is at the top.
  virtual void scroll_to(double y) { (void)y; }
  virtual double canvas_width() const { return 1000; }
  // The tool changed (the cursor follows it).
  virtual void show_tool(const std::string& key) { (void)key; }
  // `then` run on the window's thread after `ms` milliseconds.
  virtual void later(int ms, std::function<void()> then) { (void)ms, (void)then; }
  // `work` on another thread, the window drawn but insensitive meanwhile, then `done` on the
  // window's thread. This one runs both at once.
  virtual void background(std::function<void()> work, std::function<void()> done) {
    work();
    done();
  }
  virtual void close() {}
  // The drag's outline changed (EditorController::outline): the canvas paints it again.
  virtual void show_outline() {}
  // The right button's menu at the pointer; an entry without a command is a separator.
  struct MenuEntry {
    std::string label;
    std::function<void()> run;
  };
  virtual void show_menu(std::vector<MenuEntry> entries) { (void)entries; }
  // A read-only report in a window of its own that does not block the editor.
  virtual void show_report(const std::string& title, const std::string& text) { (void)title, (void)text; }
  // A file or folder opened with the desktop's program for it.
  virtual void open_external(const std::string& path) { (void)path; }
};

// The outline a drag shows over the page, in canvas pixels: "stroke" (the pen's points, one
// smoothed line), "line", "arrow", "ellipse" or "rect" from the first point to the second.
struct Outline {
  std::string shape;
  std::string colour;  // "#rrggbb" or "#rgb"
  double width = 2;
  bool dashed = false;  // dash 4, gap 2
  std::vector<Point> points;
};

// A tool of the toolbar: key, label and the tip the status shows. An empty key is a separator.
struct Tool {
  std::string key, label, tip;
};
extern const std::vector<Tool> TOOLS;

inline constexpr double kMinZoom = 0.2, kMaxZoom = 6;
inline constexpr double kMaxThumbHeight = 1200;
inline constexpr const char* kEditorTitle = "PDF Editor";

class EditorController {
 public:
  EditorController(Prompter& prompter, EditorView& view) : ask_(prompter), view_(view) {}

  // The window's fields.
  std::unique_ptr<pdf::PdfModel> model;
  int page_no = 0;
  double zoom = 1.25;
  std::string tool = "select";
  std::string color = "#ff0000";
  int width = 2;
  std::string font_name = "Helvetica";
  int font_size = 11;
  std::optional<Point> drag;
  std::optional<Point> drag_end;  // where the pointer is during a drag
  std::vector<Point> ink_points;
  std::vector<Hit> search_hits;
  int search_idx = -1;
  std::string search_query;
  bool signed_warned = false;
  std::string status;
  // The password the document was opened with: its saves keep it.
  std::string password;

  // Program start: the first argument opened when it ends in ".pdf" (any case), else the open
  // dialog 100 ms later.
  void start(const std::vector<std::string>& args);

  // File menu.
  void open_dialog();
  // False when it stopped (the discard question cancelled, the file refused).
  bool open_file(const std::string& path);
  bool save();
  bool save_as();
  void save_with_password();
  void export_page_png();
  void extract_text();
  void word_round_trip();
  void properties();
  // The window asks to close: true when it may (the discard question answered).
  bool close_requested();

  // Edit menu.
  void undo();
  void redo();

  // Page commands: "rotate" (arg -90 or 90), "move" (arg -1 or 1), "dup", "delete", "blank",
  // "insert", "extract".
  void page_op(const std::string& op, int arg = 0);
  void clear_signature();

  // Navigation, zoom and find.
  void go_to(int i);
  void page_field(const std::string& text);
  void prev_page() { go_to(page_no - 1); }
  void next_page() { go_to(page_no + 1); }
  void zoom_by(double factor);
  void fit_width();
  void find_next(const std::string& query);

  // The left button on the canvas (canvas pixels of the page shown, scrolling included) and the
  // right one. The drag start is kept from press to release; each tool's change is one undo
  // step, and a cancelled question or a short drag changes nothing (pan is the view's own).
  void press(Point at);
  void drag_to(Point at);
  void release(Point at);
  void context(Point at);
  // The outline of the drag under way, none without one.
  std::optional<Outline> outline() const;

  // The tools' own steps, at a point or over a rectangle of page space of the page shown.
  void fill_field(Point p);
  void place_text(Point p);
  void fix_word(Point p);
  void edit_paragraph(Point p);
  // The saved signature (or a new one) into the rectangle.
  void place_signature(const Rect& r);

  // Sign menu (signing_commands.cpp). `digital_sign` takes the block's rectangle in page space
  // of the page shown, none for an invisible signature.
  void create_certificate();
  void export_certificate();
  void open_trusted_folder();
  void digital_sign(std::optional<Rect> block);
  void verify_signatures();
  void help_sign();

  // Toolbar.
  void select_tool(const std::string& key);
  void choose_colour();
  void set_width(int w);
  void set_font(const std::string& name);
  void set_font_size(int size);

  void help_text();

  // The digital-signature note, shown once per document.
  void check_signed();
  // Every change of the document calls this: a kept hit could name a page that is gone.
  void forget_hits();

  // "PDF Editor - <file name>", or "PDF Editor" without a document.
  std::string title() const;
  // The form fields of the page shown, in page space.
  std::vector<Rect> field_rects();
  // The search hits on the page shown.
  std::vector<Rect> hits_here() const;
  // Thumbnail rows: top y and height in pixels, and the scale of each page's picture.
  struct ThumbRow {
    double y = 0, height = 0, scale = 1;
  };
  std::vector<ThumbRow> thumb_rows() const;

 private:
  bool discard_question();
  // The text-edit dialog for the request made by `request`; a dialog that can't be made is
  // said in a box of its own and answers nothing.
  std::optional<Prompter::TextEditAnswer> open_text_edit(const std::function<Prompter::TextEdit()>& request);
  pdf::Colour rgb() const;
  void rectangle_tool(Point from, Point to);
  // After a change of the page shown: hits forgotten, its thumbnail and the page drawn again.
  void changed();
  bool do_save(const std::string& path, const std::string& pw);
  void set_status(const std::string& s);
  std::string folder() const;
  std::string stem() const;

  Prompter& ask_;
  EditorView& view_;
};

// Whether the name ends in ".pdf", any case.
bool pdf_name(const std::string& path);

// The window's first size and its least one: 1200 x 800 (at least 900 x 600) where the screen's
// work area holds them with the window's frame, else what the work area leaves.
struct WindowSize {
  int width, height, min_width, min_height;
};
inline constexpr int kFrameWidth = 16, kFrameHeight = 48;  // borders and title bar, as window managers draw them
WindowSize first_window_size(int work_width, int work_height);

// A font size as the text-edit dialog's field shows it: at most two decimals, no trailing
// zeros, a whole size without a point ("10", "9.5", "10.25").
std::string size_text(double size);
// The size typed into that field: a decimal number with a point whatever the language, blanks
// around it allowed; nothing for anything else.
std::optional<double> parse_size(const std::string& typed);

// The Type tab's preview: the typed signature as it will be placed (PNG, kPreviewWidth x
// kPreviewHeight, transparent), or the line shown in its place ("Type your name above",
// "(preview unavailable: <reason>)").
inline constexpr int kPreviewWidth = 520, kPreviewHeight = 120;
struct TypedPreview {
  std::string png;
  std::string note;
};
TypedPreview typed_preview(const std::string& name, const std::string& font_file, const std::string& ink);
// The Type tab's Style list: the handwriting fonts' labels, or its one fallback entry.
inline constexpr const char* kNoHandwritingFonts = "(no handwriting fonts found - italic serif)";

}  // namespace vm::standalone
