/*
 * Turns the window's events into changes on the open document: commands and mouse events come in,
 * questions go out through `ask_`, and results are shown through `view_`. A press starts a drag or
 * acts at once, movement extends the drag, and the release converts its canvas points to page
 * points at the current zoom and hands them to the chosen tool. Changes to a page drop the search
 * hits, whose rectangles may no longer fit, and have the page drawn again. The Word conversion
 * runs in the background and reports through a second callback.
 */
#include "standalone/editor_controller.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "editing/edit_ops.h"
#include "editing/font_index.h"
#include "editing/text_tools.h"
#include "frame/helpers.h"
#include "editing/signatures.h"
#include "editing/signing/engine.h"
#include "frame/brand.h"
#include "frame/page_call.h"
#include "frame/programs.h"
#include "frame/shell.h"
#include "intake/pdf_tools.h"
#include "intake/task_table.h"
#include "intake/tasks.h"
#include "intake/tools.h"
#include "pdf/fonts.h"
#include "pdf/forms.h"
#include "pdf/links.h"
#include "pdf/text_edit.h"
#include "pdf/writing.h"

namespace vm::standalone {

namespace fs = std::filesystem;

// Entries without a key separate the groups, and `select_tool` passes over them. The keys are
// compared as plain strings in `press`, `outline`, `release` and `rectangle_tool`, so a renamed
// key has to change there too.
const std::vector<Tool> TOOLS = {
    {"select", "Select / Fill", "Click a form field to fill it. Right-click an annotation to edit or delete it."},
    {"pan", "Pan", "Drag to scroll."},
    {},
    {"highlight", "Highlight", "Drag over text to highlight it."},
    {"underline", "Underline", "Drag over text to underline it."},
    {"strikeout", "Strike", "Drag over text to strike it through."},
    {},
    {"pen", "Pen", "Draw freehand."},
    {"rect", "Box", "Drag a box."},
    {"ellipse", "Ellipse", "Drag an ellipse."},
    {"line", "Line", "Drag a line."},
    {"arrow", "Arrow", "Drag an arrow (points to where you release)."},
    {},
    {"text", "Text box", "Click where the text should start."},
    {"note", "Note", "Click to place a sticky note."},
    {"image", "Image", "Drag the area for the picture, then choose the file."},
    {"signature", "Sign", "Drag the area for your signature."},
    {},
    {"whiteout", "Fix word", "Click a word or line to replace it (removes the original text, keeps the baseline)."},
    {"block", "Edit paragraph", "Click a paragraph to rewrite it inside the same box."},
    {"redact", "Redact", "Drag to permanently remove content (black box, text actually deleted)."},
    {"link", "Link", "Drag the clickable area, then enter a URL."},
    {"crop", "Crop", "Drag the area to keep."},
    {},
    {"dsign", "Digital sign",
     "Drag where the signature block should appear, then choose your certificate. Do this LAST - later edits "
     "invalidate the signature."},
};

namespace {

const std::vector<FileFilter> kPdfFilter = {{"PDF files", {"*.pdf"}}};

// The lambda takes an unsigned char because tolower is undefined for negative values, which bytes
// from 128 up can be as plain char.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The last `n` bytes, not starting inside a UTF-8 letter.
std::string tail(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  // The cut moves forward past continuation bytes, so the result can be shorter than `n` but not
  // longer: for "aé" and n = 1 it first lands on the second byte of é, and the answer is empty.
  size_t from = s.size() - n;
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xc0) == 0x80) ++from;
  return s.substr(from);
}

}  // namespace

// The length is tested first because the subtraction would wrap round for a shorter name. Case
// makes no difference, so "A.PDF" passes.
bool pdf_name(const std::string& path) {
  return path.size() >= 4 && lower(path.substr(path.size() - 4)) == ".pdf";
}

// The frame is taken off the work area first, leaving at least 1 pixel each way, and both pairs of
// sizes are capped to what remains. With 1000 x 700 left the answer is 1000 x 700 and 900 x 600.
WindowSize first_window_size(int work_width, int work_height) {
  const int w = std::max(1, work_width - kFrameWidth), h = std::max(1, work_height - kFrameHeight);
  return {std::min(1200, w), std::min(800, h), std::min(900, w), std::min(600, h)};
}

// Trailing zeros go, then a point left at the end: 12.50 becomes "12.5" and 100.00 becomes "100",
// the point having kept the loop from the zeros before it. A tiny negative value prints as "-0.00"
// and comes out as "0". Infinity and NaN give an empty string.
std::string size_text(double size) {
  if (!std::isfinite(size)) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", size);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

// The whole trimmed text has to be one number, so "12pt" is refused because parsing stops before
// its end. from_chars also reads "inf" and "nan", which is why isfinite is tested. The decimal
// sign is a point in every locale. Zero and negative numbers pass, so a range is for the caller to
// check.
std::optional<double> parse_size(const std::string& typed) {
  const std::string t = trim(typed);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Answers either a picture or a sentence to show in its place, never both. The record has the keys
// that `place_signature` reads, with a null font when no font file was chosen.
TypedPreview typed_preview(const std::string& name, const std::string& font_file, const std::string& ink) {
  if (trim(name).empty()) return {"", "Type your name above"};
  json record = {{"type", "typed"}, {"name", trim(name)}, {"colour", ink}};
  record["font"] = font_file.empty() ? json(nullptr) : json(font_file);
  try {
    return {editing::_render_signature_png(record, kPreviewWidth, kPreviewHeight), ""};
  } catch (const std::exception& e) {
    // When `friendly` has only its general sentence to offer, the exception's own words are shown,
    // as they say more.
    std::string sentence = friendly(e);
    return {"", "(preview unavailable: " + (sentence == kSomethingWentWrong ? std::string(e.what()) : sentence) + ")"};
  }
}

std::string EditorController::title() const {
  if (!model || model->path.empty()) return kEditorTitle;
  return std::string(kEditorTitle) + " - " + fs::path(model->path).filename().string();
}

std::string EditorController::folder() const {
  return model && !model->path.empty() ? fs::path(model->path).parent_path().string() : "";
}

std::string EditorController::stem() const {
  return model && !model->path.empty() ? fs::path(model->path).stem().string() : "";
}

void EditorController::set_status(const std::string& s) {
  status = s;
  view_.show_status(s);
}

// With the hits empty, the next `find_next` searches the document afresh and begins at the first
// match, even for the same words.
void EditorController::forget_hits() {
  search_hits.clear();
  search_idx = -1;
  search_query.clear();
}

// Only the first argument counts, and only when it ends in .pdf. Otherwise the open dialog is left
// to `later`, so it doesn't run inside this call.
void EditorController::start(const std::vector<std::string>& args) {
  if (!args.empty() && pdf_name(args[0])) {
    open_file(args[0]);
  } else {
    view_.later(100, [this] { open_dialog(); });
  }
}

// ---- file commands ----

void EditorController::open_dialog() {
  if (auto path = ask_.open_path("Open PDF", kPdfFilter)) open_file(*path);
}

// True means the caller may drop the current document. Yes passes on what `save` answers, so a
// cancelled file dialog or a failed write also stops the opening or closing that asked.
bool EditorController::discard_question() {
  if (!model || !model->dirty) return true;
  switch (ask_.yes_no_cancel("Unsaved changes", "Save changes first?")) {
    case Prompter::Answer::Yes: return save();
    case Prompter::Answer::No: return true;
    case Prompter::Answer::Cancel: return false;
  }
  // Reached only by a value outside the enumeration, which counts as Cancel and so keeps the
  // document.
  return false;
}

// The new document is loaded and unlocked in a local variable before it replaces the old one, so a
// damaged file or a wrong password leaves the current document open.
bool EditorController::open_file(const std::string& given) {
  if (!discard_question()) return false;
  // A name typed in a terminal is relative to where the editor started: the saves, the names
  // proposed beside the file and the Word round trip's output folder need the full path.
  std::error_code ec;
  fs::path whole = fs::absolute(given, ec);
  // Dots are resolved in the text alone, without looking at the disk: started in /work/in,
  // "../a.pdf" becomes "/work/a.pdf". If the current folder can't be found out, the name is used
  // as given.
  const std::string path = ec ? given : whole.lexically_normal().string();
  std::unique_ptr<pdf::PdfModel> next;
  try {
    next = std::make_unique<pdf::PdfModel>(path);
  } catch (const std::exception& e) {
    ask_.error(kEditorTitle, "Could not open:\n" + friendly(e));
    return false;
  }
  std::string pw;
  if (next->needs_password()) {
    auto answer = ask_.password("Password", "This PDF is protected. Password:");
    // There is one try: a wrong password ends the command and `next` is thrown away.
    if (!answer || !next->authenticate(*answer)) {
      ask_.error(kEditorTitle, "Wrong or missing password.");
      return false;
    }
    pw = *answer;
  }
  model = std::move(next);
  // Kept because `save` and `save_as` hand it to the model again. It is empty for a document that
  // asked for none.
  password = pw;
  forget_hits();
  signed_warned = false;
  // Delayed because the check writes to the status line: run at once, its warning would be
  // replaced by the "Opened" message below.
  view_.later(300, [this] { check_signed(); });
  // Set before the view draws, since the old page number could lie past the end of a shorter
  // document.
  page_no = 0;
  view_.show_title(title());
  view_.later(50, [this] { fit_width(); });
  view_.rebuild_thumbs();
  view_.draw_page();
  set_status("Opened " + fs::path(path).filename().string() + " - " + std::to_string(model->page_count()) + " page(s)");
  return true;
}

// The save commands meet here. The password is remembered only after the model has saved, so a
// failed attempt leaves the former one in force. The false answer travels up to
// `discard_question`, which then keeps the document open.
bool EditorController::do_save(const std::string& path, const std::string& pw) {
  try {
    model->save(path, pw);
  } catch (const std::exception& e) {
    ask_.error("Save failed", friendly(e));
    return false;
  }
  password = pw;
  view_.show_title(title());
  set_status("Saved " + path);
  return true;
}

// True only when the model's save went through. A document without a path goes to `save_as`, and
// so does the answer No, which here means a copy and not giving up.
bool EditorController::save() {
  if (!model) return false;
  if (model->path.empty()) return save_as();
  if (!ask_.yes_no("Overwrite?", "Overwrite the original file?\n\n" + model->path + "\n\nChoose No to save a copy instead."))
    return save_as();
  return do_save(model->path, password);
}

bool EditorController::save_as() {
  if (!model) return false;
  // For report.pdf the proposal is report_edited.pdf, so accepting it as it stands doesn't name
  // the open file.
  std::string name = model->path.empty() ? "document.pdf" : stem() + "_edited.pdf";
  auto path = ask_.save_path("Save As", folder(), name, ".pdf");
  if (!path) return false;
  return do_save(*path, password);
}

// An empty password ends the command like a cancelled dialog, because `password` uses the empty
// string for a document without one. After a successful save the new password also applies to
// later saves, as `do_save` keeps it.
void EditorController::save_with_password() {
  if (!model) return;
  auto pw = ask_.password("Password", "Password to open the PDF:");
  if (!pw || pw->empty()) return;
  auto path = ask_.save_path("Save with password", folder(), "protected.pdf", ".pdf");
  if (path) do_save(*path, *pw);
}

void EditorController::export_page_png() {
  if (!model) return;
  // Pages count from 0 inside and from 1 for the reader, so index 0 is proposed as page1.png.
  auto path = ask_.save_path("Export current page as PNG", folder(), "page" + std::to_string(page_no + 1) + ".png", ".png");
  if (!path) return;
  try {
    export_png(*model, page_no, *path, 150);
    set_status("Exported " + *path);
  } catch (const std::exception&) {
    // Nothing is said: the command just ends.
  }
}

void EditorController::extract_text() {
  if (!model) return;
  std::string name = model->path.empty() ? "text.txt" : stem() + ".txt";
  auto path = ask_.save_path("Extract all text", folder(), name, ".txt");
  if (!path) return;
  try {
    // All pages are gathered before the file is opened for writing, so a page that can't be read
    // leaves no half-written text file.
    std::string text;
    const int n = model->page_count();
    for (int i = 0; i < n; ++i) {
      // The separator goes before each page but the first, so three pages give two separators, and
      // a page without text still keeps its place.
      if (i) text += "\n\n";
      text += page_text(*model, i);
    }
    write_file(*path, text);
    set_status("Text saved to " + *path);
  } catch (const std::exception&) {
  }
}

void EditorController::word_round_trip() {
  // LibreOffice reads the file on disk, not the model, so a path is required here, and unsaved
  // edits are asked about further down.
  if (!model || model->path.empty()) {
    ask_.info(kEditorTitle, "Save the PDF first.");
    return;
  }
  std::optional<fs::path> soffice = intake::find_soffice();
  if (!soffice) soffice = which({"soffice"});
  if (!soffice) {
    ask_.error(kEditorTitle, "LibreOffice is needed for this (sudo apt install libreoffice-writer-nogui).");
    return;
  }
  if (model->dirty && !ask_.yes_no(kEditorTitle, "Unsaved edits won't be included. Continue with the saved file?")) return;
  set_status("Converting to Word…");
  // The work gets its own copies: the window goes on drawing the open document meanwhile.
  struct Outcome {
    // Set only once the Word file stands beside the PDF; the second callback takes an empty value
    // as failure.
    std::optional<fs::path> docx;
    // The reason shown to the user: the end of the program's output, or the text of an exception.
    std::string failure;
  };
  // Shared by both callbacks because this function returns while the conversion is still running.
  // The first callback fills it, and only the second touches the controller and its dialogs.
  auto outcome = std::make_shared<Outcome>();
  // Copied, since the user may open another document before the conversion ends and `model` would
  // then be a different one.
  const fs::path pdf = model->path, program = *soffice;
  view_.background(
      [outcome, pdf, program] {
        try {
          intake::SofficeRun lo = intake::soffice_convert(
              program, {"--infilter=writer_pdf_import", "--convert-to", "docx:MS Word 2007 XML"}, pdf,
              intake::programs().tool_timeout);
          // LibreOffice names its result after the source file: report.pdf becomes report.docx in
          // the output folder.
          fs::path made = lo.dir->path() / (pdf.stem().string() + ".docx");
          std::error_code ec;
          // The exit code isn't enough, because LibreOffice can end with 0 without having written
          // anything; the file has to be there as well.
          if (lo.result.code != 0 || !fs::is_regular_file(made, ec)) {
            // Standard output stands in when the error stream is empty. Only the last 400 bytes
            // are kept, so a long log doesn't fill the dialog.
            outcome->failure = tail(lo.result.err.empty() ? lo.result.out : lo.result.err, 400);
            return;
          }
          json beside = {{"outdir", pdf.parent_path().string()}};
          // Ignores its argument and works the name out from the PDF at each call, so the result
          // goes to the PDF's folder and not to the folder it was made in.
          auto free_name = [&](const fs::path&) { return intake::out_path(pdf, beside, "", ".docx"); };
          outcome->docx = intake::place(made, free_name(made), free_name);
        } catch (const ProgramTimeout&) {
          outcome->failure = "LibreOffice took longer than " + std::to_string(intake::programs().tool_timeout) + " seconds.";
        } catch (const std::exception& e) {
          outcome->failure = friendly(e) == kSomethingWentWrong ? e.what() : friendly(e);
        }
      },
      [this, outcome] {
        if (!outcome->docx) {
          set_status("");
          ask_.error(kEditorTitle, "Conversion failed:\n" + outcome->failure);
          return;
        }
        const std::string name = outcome->docx->filename().string();
        std::optional<int> opened;
        try {
          // A desktop's opener answers at once; one that runs the program itself stays: that counts as opened.
          opened = start_program({"xdg-open", fs::absolute(*outcome->docx).string()}, 5);
        } catch (const std::exception&) {
          // A start that threw is given a nonzero code, so it takes the same way out as an opener
          // that reported failure: the file is made and only its name is shown.
          opened = -1;
        }
        if (opened && *opened != 0) {
          set_status("Made " + name + " beside the PDF - no program here opens Word files.");
          return;
        }
        // The title is taken from the task table so that the hint uses the task's current name;
        // the fixed words serve when the table has no such task.
        const intake::Task* convert = intake::find_task("convert");
        set_status("Opened " + name + " - edit it, then use " + brand().name + "'s '" +
                   (convert ? convert->title : std::string("Convert to PDF")) +
                   "' (or Save as PDF in Word) to get a PDF back.");
      });
}

void EditorController::properties() {
  if (!model) return;
  try {
    // The whole set is read and only the four keys below are replaced, so other entries go back as
    // they came. Cancelling returns before anything is written.
    Metadata md = metadata(*model);
    static const char* keys[] = {"title", "author", "subject", "keywords"};
    std::array<std::string, 4> now;
    for (size_t k = 0; k < 4; ++k) now[k] = md.count(keys[k]) ? md[keys[k]] : "";
    auto answer = ask_.properties(now);
    if (!answer) return;
    for (size_t k = 0; k < 4; ++k) md[keys[k]] = (*answer)[k];
    set_metadata(*model, md);
    forget_hits();
    set_status("Properties updated");
  } catch (const std::exception&) {
  }
}

// The view is closed only after the question about unsaved changes is settled; false means the
// window stays.
bool EditorController::close_requested() {
  if (!discard_question()) return false;
  view_.close();
  return true;
}

// ---- edit ----

void EditorController::undo() {
  if (!model || !model->undo()) return;
  // Undoing an inserted page can leave the number past the end: at index 4 of 5 pages, going back
  // to 4 pages gives index 3.
  page_no = std::clamp(page_no, 0, model->page_count() - 1);
  forget_hits();
  // No page is named, so the whole strip is renewed: the step undone may have touched another page
  // or the page order.
  view_.rebuild_thumbs();
  view_.draw_page();
  set_status("Undone");
}

void EditorController::redo() {
  if (!model || !model->redo()) return;
  // Redoing a deletion shortens the document just as undoing an insertion does, so the page number
  // is held within it here too.
  page_no = std::clamp(page_no, 0, model->page_count() - 1);
  forget_hits();
  view_.rebuild_thumbs();
  view_.draw_page();
  set_status("Redone");
}

// ---- pages ----

void EditorController::page_op(const std::string& op, int arg) {
  if (!model) return;
  const int i = page_no;
  // Filled only by a rotation, which changes one page in place. The other operations can add,
  // remove or reorder pages, so for them it stays empty and all thumbnails are rebuilt.
  std::optional<int> only;
  try {
    if (op == "rotate") {
      model->rotate(i, arg);
      only = i;
    } else if (op == "move") {
      // A step past either end is ignored: on the first page, an `arg` of -1 gives -1 and nothing
      // moves. After a move the view follows the page to its new place.
      int target = i + arg;
      if (target >= 0 && target < model->page_count()) {
        model->move_page(i, target);
        page_no = target;
      }
    } else if (op == "dup") {
      model->duplicate_page(i);
    } else if (op == "delete") {
      if (ask_.yes_no("Delete page", "Delete page " + std::to_string(i + 1) + "?")) {
        model->delete_page(i);
        // Deleting the last of 5 pages (i = 4) leaves 4, so index 3 is shown. Anywhere else the
        // following page moves up into place `i` and the number stays.
        page_no = std::min(i, model->page_count() - 1);
      }
    } else if (op == "blank") {
      model->insert_blank(i);
    } else if (op == "insert") {
      if (auto path = ask_.open_path("Insert PDF after", kPdfFilter)) insert_pdf(*model, i, *path);
    } else if (op == "extract") {
      auto path = ask_.save_path("Extract this page", folder(), "page" + std::to_string(i + 1) + ".pdf", ".pdf");
      if (path) {
        model->extract_pages({i}, *path);
        set_status("Saved " + *path);
      }
    }
  } catch (const std::exception& e) {
    ask_.error(kEditorTitle, friendly(e));
  }
  // Also reached after an error or a cancelled question, so the window shows what the model holds
  // at that point.
  forget_hits();
  view_.rebuild_thumbs(only);
  view_.draw_page();
}

void EditorController::clear_signature() {
  std::error_code ec;
  fs::path file = editing::slot_file("signature");
  // Existence is tested first so that the message appears only when there was something to remove.
  // With the error code, neither call throws.
  if (fs::exists(file, ec) && fs::remove(file, ec)) set_status("Saved signature removed.");
}

// ---- navigation, zoom, find ----

void EditorController::go_to(int i) {
  // A number outside the document is ignored and not moved to the nearest page, so callers can
  // pass one unchecked.
  if (!model || i < 0 || i >= model->page_count()) return;
  page_no = i;
  view_.draw_page();
  view_.scroll_to(0);
}

// Typed numbers count from 1, so "3" goes to index 2, and empty text goes to the first page. "3a"
// is ignored because the number has to take up the whole text, and "0" becomes -1, which `go_to`
// refuses.
void EditorController::page_field(const std::string& text) {
  std::string t = trim(text);
  if (t.empty()) return go_to(0);
  int n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return;
  go_to(n - 1);
}

void EditorController::zoom_by(double factor) {
  // The limits hold for the result, not the factor, so repeated steps come to rest exactly at
  // kMinZoom or kMaxZoom.
  zoom = std::clamp(zoom * factor, kMinZoom, kMaxZoom);
  if (model) view_.draw_page();
}

void EditorController::fit_width() {
  if (!model) return;
  double w = model->shape(page_no).shown_w();
  if (w <= 0) return;
  // 20 pixels of the canvas are left free, and less than 200 isn't used even in a very narrow
  // window. A canvas of 1220 pixels and a page 600 wide give a zoom of 2.
  zoom = std::max(200.0, view_.canvas_width() - 20) / w;
  view_.draw_page();
}

void EditorController::find_next(const std::string& query) {
  std::string q = trim(query);
  if (!model || q.empty()) return;
  // New words start a new search of the document; the same words again only step on through the
  // hits already found.
  if (search_hits.empty() || q != search_query) {
    search_hits = search(*model, q);
    search_query = q;
    search_idx = -1;
    if (search_hits.empty()) {
      set_status("'" + q + "' not found");
      // The hits were just emptied, so drawing again removes what was shown for the previous
      // words.
      view_.draw_page();
      return;
    }
  }
  // Starts from -1 and wraps round: with 3 hits, repeated calls give 0, 1, 2 and then 0 again.
  search_idx = (search_idx + 1) % static_cast<int>(search_hits.size());
  const Hit& hit = search_hits[static_cast<size_t>(search_idx)];
  page_no = hit.page;
  view_.draw_page();
  Rect on_canvas = model->rect_to_canvas(hit.page, hit.rect, zoom);
  // Leaves 100 pixels of the page visible above the match. A match at 60 would give -40, which is
  // held at 0.
  view_.scroll_to(std::max(0.0, on_canvas.y0 - 100));
  set_status("Match " + std::to_string(search_idx + 1) + " of " + std::to_string(search_hits.size()));
}

std::vector<Rect> EditorController::field_rects() {
  std::vector<Rect> out;
  if (!model) return out;
  try {
    // The widgets belong to the loaded page, so the model holds it for the whole walk below.
    pdf_page* page = pdf::hold_page(*model, page_no);
    for (pdf_annot* a = pdf::guarded<pdf_annot*>([&](fz_context* c) { return pdf_first_widget(c, page); }); a;
         a = pdf::guarded<pdf_annot*>([&](fz_context* c) { return pdf_next_widget(c, a); }))
      out.push_back(pdf::annot_rect(*model, page_no, a));
  } catch (const pdf::MupdfError&) {
  }
  // Let go after an error as well; from here on no widget pointer from the loop may be used.
  // Rectangles collected before an error are still answered.
  model->_held_page.reset();
  return out;
}

std::vector<Rect> EditorController::hits_here() const {
  std::vector<Rect> out;
  for (const Hit& h : search_hits)
    if (h.page == page_no) out.push_back(h.rect);
  return out;
}

std::vector<EditorController::ThumbRow> EditorController::thumb_rows() const {
  std::vector<ThumbRow> rows;
  if (!model) return rows;
  double y = 8;
  for (const pdf::PageShape& s : model->shapes()) {
    // Pictures are 120 pixels wide: a page of 600 x 800 gets scale 0.2 and height 160 if
    // kMaxThumbHeight allows it, so with the first row at 8 the next starts at 194. A page without
    // width gets scale 1 to avoid dividing by zero.
    double scale = s.shown_w() > 0 ? 120 / s.shown_w() : 1;
    // A page far taller than wide shows its top part only: its picture stays small.
    double h = std::clamp(std::round(s.shown_h() * scale), 1.0, kMaxThumbHeight);
    rows.push_back({y, h, scale});
    y += h + 26;
  }
  return rows;
}

// ---- canvas ----

namespace {

// The tools that act at the press and do nothing at the release.
bool acts_at_press(const std::string& tool) {
  // `outline` and `release` both rely on this list. A tool handled in `press` but left out here
  // would also get an outline, and its drag would be passed on to `rectangle_tool`.
  return tool == "pan" || tool == "select" || tool == "text" || tool == "note" || tool == "whiteout" ||
         tool == "block";
}

// A size as a decimal number with at least one decimal: 10.0, 9.5, 9.25.
std::string decimal(double v) {
  // Unlike `size_text`, a whole number keeps one zero: the loop stops as soon as the character
  // before the last is the point.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  while (s.size() > 1 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
  return s;
}

}  // namespace

pdf::Colour EditorController::rgb() const { return hex_rgb(color); }

// The usual end of an edit to the current page, renewing just that page's thumbnail. Work that
// alters the page order or count calls the view itself.
void EditorController::changed() {
  forget_hits();
  view_.rebuild_thumbs(page_no);
  view_.draw_page();
}

// The start is recorded for every tool, even those that act here; `outline` and `release` sort
// them out through `acts_at_press`.
void EditorController::press(Point at) {
  if (!model) return;
  drag = at;
  drag_end = at;
  if (tool == "pan") return;
  if (tool == "pen") {
    // Pen points stay in canvas pixels, as the outline needs them, and are converted to page
    // points only at the release.
    ink_points = {at};
    return;
  }
  Point p = model->to_page(page_no, at.x, at.y, zoom);
  if (tool == "select") {
    fill_field(p);
  } else if (tool == "text") {
    place_text(p);
  } else if (tool == "note") {
    auto text = ask_.multiline("Sticky note", "");
    // A cancelled or empty note adds nothing, so the page isn't drawn again.
    if (!text || text->empty()) return;
    try {
      pdf::add_note(*model, page_no, p, *text, hex_rgb(std::string("#f5c400")));
      changed();
    } catch (const std::exception&) {
    }
  } else if (tool == "whiteout") {
    fix_word(p);
  } else if (tool == "block") {
    edit_paragraph(p);
  }
}

void EditorController::drag_to(Point at) {
  // Without a recorded press, movement of the pointer does nothing.
  if (!model || !drag || tool == "pan") return;
  drag_end = at;
  if (tool == "pen") ink_points.push_back(at);
  view_.show_outline();
}

// Describes what to draw over the page during a drag, in canvas pixels; the document isn't
// touched. The pen gives all its points, the other tools the start and the current end.
std::optional<Outline> EditorController::outline() const {
  if (!model || !drag || !drag_end || acts_at_press(tool)) return std::nullopt;
  if (tool == "pen") return Outline{"stroke", color, static_cast<double>(width), false, ink_points};
  std::vector<Point> two = {*drag, *drag_end};
  if (tool == "line" || tool == "arrow" || tool == "ellipse")
    return Outline{tool, color, static_cast<double>(width), false, two};
  // Redact, crop, link and digital signature have colours of their own, whatever colour is chosen;
  // the remaining tools here show the chosen one.
  std::string c = tool == "redact" ? "#000" : tool == "crop" ? "#0a0" : tool == "link" ? "#36f" : tool == "dsign" ? "#7c3aed" : color;
  // Dashed frames mark where something will be placed or kept; box, text marking and redaction are
  // framed solid.
  bool dashed = tool == "crop" || tool == "link" || tool == "image" || tool == "signature" || tool == "dsign";
  return Outline{"rect", c, 2, dashed, two};
}

void EditorController::release(Point at) {
  // The drag is copied and cleared before any tool runs, because several tools open dialogs. The
  // outline is gone by then, and further movement can't continue a finished drag.
  std::optional<Point> from = drag;
  std::vector<Point> stroke = std::move(ink_points);
  drag.reset();
  drag_end.reset();
  ink_points.clear();
  view_.show_outline();
  if (!model || !from || acts_at_press(tool)) return;
  if (tool == "pen") {
    // A click without movement leaves a single point, which makes no line.
    if (stroke.size() < 2) return;
    std::vector<Point> on_page;
    for (Point q : stroke) on_page.push_back(model->to_page(page_no, q.x, q.y, zoom));
    try {
      pdf::add_ink(*model, page_no, {on_page}, rgb(), width);
    } catch (const std::exception& e) {
      ask_.error(kEditorTitle, friendly(e));
    }
    changed();
    return;
  }
  // Under 3 pixels in both directions counts as a click and does nothing. 2 across and 40 down is
  // still a drag, so upright and level lines can be drawn.
  if (std::abs(at.x - from->x) < 3 && std::abs(at.y - from->y) < 3) return;
  rectangle_tool(*from, at);
}

void EditorController::rectangle_tool(Point from, Point to) {
  // A branch that returns skips `changed` at the end, as the cancelled dialogs do. A branch that
  // falls through reaches it, and so does an error after its message.
  const int i = page_no;
  Rect r = model->rect_to_page(i, from.x, from.y, to.x, to.y, zoom);
  try {
    if (tool == "highlight" || tool == "underline" || tool == "strikeout") {
      add_markup(*model, i, tool, r, rgb());
    } else if (tool == "rect" || tool == "ellipse") {
      pdf::add_rect(*model, i, r, rgb(), width, std::nullopt, tool == "ellipse");
    } else if (tool == "line" || tool == "arrow") {
      // The ends are converted one by one, start first, because an arrow points to the second; the
      // rectangle `r` isn't used for lines.
      pdf::add_line(*model, i, model->to_page(i, from.x, from.y, zoom), model->to_page(i, to.x, to.y, zoom), rgb(),
                    width, tool == "arrow");
    } else if (tool == "image") {
      auto file = ask_.open_path("Choose an image", {{"Images", {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.bmp", "*.webp"}},
                                                      {"All", {"*.*"}}});
      if (!file) return;
      add_image(*model, i, r, *file);
    } else if (tool == "signature") {
      place_signature(r);
    } else if (tool == "dsign") {
      digital_sign(r);
      return;
    } else if (tool == "redact") {
      if (!ask_.yes_no("Redact", "Permanently remove everything in this area?\n(Undo is available until you save.)"))
        return;
      redact(*model, i, r);
    } else if (tool == "link") {
      auto uri = ask_.text("Link", "URL:", "https://");
      if (!uri || trim(*uri).empty() || trim(*uri) == "https://") return;
      pdf::add_link(*model, i, r, editing::link_address(*uri));
    } else if (tool == "crop") {
      if (!ask_.yes_no("Crop", "Crop this page to the selected area?")) return;
      model->crop(i, r);
      forget_hits();
      view_.rebuild_thumbs();
      view_.draw_page();
      return;
    } else {
      return;
    }
  } catch (const std::exception& e) {
    ask_.error(kEditorTitle, friendly(e));
  }
  changed();
}

void EditorController::fill_field(Point p) {
  const int i = page_no;
  try {
    pdf_annot* w = widget_at(*model, i, p);
    if (!w) return;
    pdf::FieldInfo f = pdf::field_info(*model, i, w);
    // All that is needed has been copied into `f`, so the page is let go before a dialog opens.
    // From here the field is found by its number, since the pointer `w` belonged to the held page.
    model->_held_page.reset();
    using K = pdf::FieldKind;
    if (f.kind == K::Check || f.kind == K::Radio) {
      const std::string& v = f.value;
      // Any value but these spellings counts as ticked, and the click writes the opposite: "Yes"
      // leads to false, "Off" or an empty value to true.
      bool on = !(v.empty() || v == "Off" || v == "false" || v == "None" || v == "none");
      pdf::set_widget(*model, i, f.xref, {!on, ""});
    } else if (f.kind == K::Combo || f.kind == K::List) {
      auto v = ask_.choice(f.name.empty() ? "Choose" : f.name, f.choices, f.value);
      if (!v) return;
      pdf::set_widget(*model, i, f.xref, {std::nullopt, *v});
    } else if (f.kind == K::Text) {
      auto v = ask_.multiline(f.name.empty() ? "Text field" : f.name, f.value);
      if (!v) return;
      pdf::set_widget(*model, i, f.xref, {std::nullopt, *v});
    } else {
      // Other kinds of field can't be filled here, and nothing is redrawn for them.
      return;
    }
    changed();
  } catch (const std::exception&) {
    // Form filling says nothing when it fails: the command just ends.
  }
}

// Both the text tool and the right-click entry end here, with a point already in page space. Size,
// colour and font are the current toolbar choices at the time the text is confirmed.
void EditorController::place_text(Point p) {
  auto text = ask_.multiline("Text", "");
  if (!text || text->empty()) return;
  try {
    pdf::add_textbox(*model, page_no, p, *text, font_size, rgb(), editing::font_code(font_name), false);
    changed();
  } catch (const std::exception&) {
  }
}

namespace {

// The dialog's request: the font found for the text as it stands, and the span font's family.
Prompter::TextEdit edit_request(pdf::PdfModel& m, int i, const std::string& title, const std::string& text,
                                const std::string& font, int flags, double size, std::optional<int> align) {
  Prompter::TextEdit req{title, text, font, flags, size, pdf::font_family(font), "", align};
  if (req.family.empty()) req.family = "unknown";
  try {
    // This lookup only describes the font in the dialog. `fix_word` and `edit_paragraph` choose
    // the font again from the answer, because the new text may hold letters that the old text
    // didn't. A failed lookup changes the description and doesn't stop the edit.
    req.original = pdf::resolve_font(m, i, font, flags, text, editing::installed_fonts()).desc;
  } catch (const std::exception& e) {
    req.original = std::string("built-in Helvetica (font lookup failed: ") + e.what() + ")";
  }
  return req;
}

}  // namespace

// Takes a function and not a finished request, so that an error while building the request is
// reported in the same way as one from the dialog. An empty answer means cancelled or failed, and
// callers stop on either.
std::optional<Prompter::TextEditAnswer> EditorController::open_text_edit(
    const std::function<Prompter::TextEdit()>& request) {
  try {
    return ask_.text_edit(request());
  } catch (const std::exception& e) {
    ask_.error("Edit text", std::string("Could not open the editor dialog:\n\n") + tail(e.what(), 1500));
  }
  return std::nullopt;
}

void EditorController::fix_word(Point p) {
  const int i = page_no;
  std::vector<pdf::TextBlock> text;
  std::optional<pdf::SpanHit> hit;
  try {
    // The page is read once, and `hit` is found in that reading; both are handed on below, so the
    // page mustn't change in between. An error in reading is treated as no text at that point.
    text = pdf::read_text(*model, i);
    hit = pdf::span_at(text, p);
  } catch (const std::exception&) {
  }
  if (!hit) {
    set_status("No text under the cursor - use 'Text box' to add new text.");
    return;
  }
  const pdf::TextSpan& s = hit->span;
  auto answer = open_text_edit(
      [&] { return edit_request(*model, i, "Replace text", pdf::normalise(s.text), s.font, s.flags, s.size, std::nullopt); });
  if (!answer) return;
  try {
    pdf::FontChoice font = editing::font_for(*model, i, answer->font, s.font, s.flags, answer->text);
    std::string written =
        pdf::whiteout_retype(*model, i, *hit, answer->text, answer->size, hex_rgb(rgb_hex(s.color)), font, &text);
    // Comes before the message because `whiteout_retype` has altered the page by now, and the old
    // hits and picture no longer match it.
    changed();
    set_status("Replaced using " + written + ". Ctrl+Z to undo.");
  } catch (const std::exception& e) {
    ask_.error(kEditorTitle, friendly(e));
    view_.draw_page();
  }
}

void EditorController::edit_paragraph(Point p) {
  const int i = page_no;
  std::vector<pdf::TextBlock> text;
  std::optional<pdf::Paragraph> para;
  try {
    // Follows the same course as `fix_word`, but for the whole paragraph under the point, and
    // carries its alignment through the dialog to the new layout.
    text = pdf::read_text(*model, i);
    para = pdf::block_at(text, p);
  } catch (const std::exception&) {
  }
  if (!para) {
    set_status("No paragraph under the cursor.");
    return;
  }
  auto answer = open_text_edit(
      [&] { return edit_request(*model, i, "Rewrite paragraph", para->text, para->font, para->flags, para->size, para->align); });
  if (!answer) return;
  try {
    pdf::FontChoice font = editing::font_for(*model, i, answer->font, para->font, para->flags, answer->text);
    // Starts as the chosen font's description and is passed by address, so `replace_block` can put
    // another in its place before the message is made.
    std::string written = font.desc;
    double used = pdf::replace_block(*model, i, *para, answer->text, answer->size, hex_rgb(rgb_hex(para->color)), font,
                                     answer->align, std::nullopt, &text, &written);
    // `used` is the size the text was laid out in. Asked for 12 and given 10.5, the note reads
    // "(shrunk to 10.5pt to fit)"; a difference below 0.01 is taken as rounding and not mentioned.
    std::string note = std::abs(used - answer->size) >= 0.01 ? " (shrunk to " + decimal(used) + "pt to fit)" : "";
    changed();
    set_status("Paragraph replaced using " + written + note + ". Ctrl+Z to undo.");
  } catch (const std::exception& e) {
    view_.draw_page();
    ask_.error("Edit paragraph", friendly(e));
  }
}

void EditorController::place_signature(const Rect& r) {
  json record = editing::load_signature("signature");
  // If what was loaded isn't an object, the type stays empty, no question about a saved signature
  // is asked, and the dialog for a new one opens directly.
  const std::string type = record.is_object() ? record.value("type", "") : "";
  bool use = false;
  if (type == "ink" || type == "typed") {
    std::string kind = type == "typed" ? "typed '" + record.value("name", "") + "'" : "hand-drawn";
    auto a = ask_.yes_no_cancel("Signature", "Use your saved " + kind + " signature?\n\nYes = use it\nNo = make a new one");
    if (a == Prompter::Answer::Cancel) return;
    use = a == Prompter::Answer::Yes;
  }
  if (!use) {
    std::string signer;
    try {
      signer = signing::load_profile().value("name", "");
    } catch (const std::exception&) {
      // An unreadable profile starts the name empty.
    }
    auto made = ask_.signature(signer);
    if (!made) return;
    record = *made;
    // Stored before it is placed, so it is offered the next time even if placing it fails below.
    editing::save_signature(record, "signature");
  }
  std::string hex = record.contains("colour") && record["colour"].is_string() ? record["colour"].get<std::string>()
                                                                                : editing::kDefaultInk;
  const pdf::Colour colour = hex_rgb(hex);
  if (record.value("type", "") == "typed") {
    // A null font is a normal value, as in the record `typed_preview` builds, so the type is
    // tested and not just the key's presence.
    std::string font = record.contains("font") && record["font"].is_string() ? record["font"].get<std::string>() : "";
    add_typed_signature(*model, page_no, r, record.value("name", ""), font, colour);
    return;
  }
  // Ink: every stroke scaled into the rectangle as one, proportions kept, centred.
  double bx0 = 1e300, by0 = 1e300, bx1 = -1e300, by1 = -1e300;
  const json strokes = record.value("strokes", json::array());
  for (const auto& s : strokes)
    for (const auto& q : s) {
      bx0 = std::min(bx0, q[0].get<double>()), bx1 = std::max(bx1, q[0].get<double>());
      by0 = std::min(by0, q[1].get<double>()), by1 = std::max(by1, q[1].get<double>());
    }
  if (bx0 > bx1) throw UserError("Draw your signature first.");
  // Laid into the box as the page is shown, then turned into page space: on a turned page the
  // signature stands upright like the text around it.
  const pdf::PageShape shape = model->shape(page_no);
  const Rect box = shape.to_display(r.normalised());
  // A perfectly level or upright stroke has no height or width; 1 takes its place so that the
  // scale can be worked out without dividing by zero.
  double bw = bx1 - bx0 > 0 ? bx1 - bx0 : 1, bh = by1 - by0 > 0 ? by1 - by0 : 1;
  // The smaller ratio makes both sides fit. A drawing of 200 x 50 in a box of 100 x 40 has ratios
  // 0.5 and 0.8, so it is drawn 100 x 25, with ox = 0 and oy = 7.5.
  double scale = std::min(box.width() / bw, box.height() / bh);
  double ox = (box.width() - bw * scale) / 2, oy = (box.height() - bh * scale) / 2;
  std::vector<std::vector<Point>> placed;
  for (const auto& s : strokes) {
    std::vector<Point> line;
    for (const auto& q : s)
      line.push_back(shape.to_page(
          Point{box.x0 + ox + (q[0].get<double>() - bx0) * scale, box.y0 + oy + (q[1].get<double>() - by0) * scale}));
    placed.push_back(std::move(line));
  }
  // The line grows with the box but not below 1.5: a box 40 high would give 1 and gets 1.5, one
  // 120 high gets 3.
  pdf::add_ink(*model, page_no, placed, colour, std::max(1.5, box.height() / 40));
}

void EditorController::context(Point at) {
  if (!model) return;
  const int i = page_no;
  Point p = model->to_page(i, at.x, at.y, zoom);
  // The entries run after this method has let the page go, so they capture the page index, the
  // annotation's number and its text by value, never the annotation pointer.
  std::vector<EditorView::MenuEntry> entries;
  try {
    if (pdf_annot* a = annot_at(*model, i, p)) {
      int xref = pdf::annot_xref(a);
      std::string type = pdf::annot_type_name(a);
      std::string content = pdf::annot_contents(a);
      entries.push_back({"Delete " + type, [this, i, xref] {
                           try {
                             if (pdf::delete_annot(*model, i, xref)) changed();
                           } catch (const std::exception&) {
                           }
                         }});
      if (type == "Text" || type == "FreeText")
        entries.push_back({"Edit text…", [this, i, xref, content] {
                             auto text = ask_.multiline("Edit text", content);
                             if (!text) return;
                             try {
                               if (pdf::set_annot_text(*model, i, xref, *text)) changed();
                             } catch (const std::exception&) {
                             }
                           }});
    } else {
      // On a spot without an annotation the text tools are offered directly, without changing the
      // tool chosen in the toolbar.
      entries.push_back({"Paste text here…", [this, p] { place_text(p); }});
      entries.push_back({"Fix word here…", [this, p] { fix_word(p); }});
    }
  } catch (const std::exception&) {
  }
  // Let go before the menu is shown, also when reading the annotation failed; the entries gathered
  // so far and Undo are still offered.
  model->_held_page.reset();
  entries.push_back({"", nullptr});
  entries.push_back({"Undo", [this] { undo(); }});
  view_.show_menu(std::move(entries));
}

// ---- toolbar ----

void EditorController::select_tool(const std::string& key) {
  // An unknown key leaves the current tool and status alone, so `tool` is set here only to a key
  // from the table.
  for (const Tool& t : TOOLS)
    if (!t.key.empty() && t.key == key) {
      tool = key;
      set_status(t.tip);
      view_.show_tool(key);
      return;
    }
}

void EditorController::choose_colour() {
  if (auto c = ask_.colour("Colour", color)) color = *c;
}

// Values outside 1 to 20 are moved to the nearer limit, so 0 becomes 1. The width is used for pen,
// box, ellipse, line and arrow.
void EditorController::set_width(int w) { width = std::clamp(w, 1, 20); }

void EditorController::set_font(const std::string& name) {
  // An unknown name is ignored and the former font stays, because `place_text` later looks up the
  // code for whatever is kept here.
  if (editing::known_font_code(name)) font_name = name;
}

// Held between 4 and 96; applies to new text boxes, while the edits of existing text take their
// size from the dialog.
void EditorController::set_font_size(int size) { font_size = std::clamp(size, 4, 96); }

void EditorController::help_text() {
  ask_.info("Editing text in a PDF",
            "A PDF stores letters at fixed places on the page, not paragraphs you can type into. "
            "So there are three ways to change its text.\n\n"
            "Fix word: click a word or a line. The original letters are deleted and your replacement is "
            "written on the same baseline. Best for dates, names and prices.\n\n"
            "Edit paragraph: click a paragraph. It is removed and your new text is laid out again inside "
            "the same box, in Helvetica, Times or Courier, shrinking when it needs to.\n\n"
            "Edit text in Word (File menu): the PDF is turned into a Word document through LibreOffice, "
            "where you can change anything; turn it back into a PDF with " + brand().name +
                "'s 'Convert to PDF'. The layout of complex pages can drift.\n\n"
                "Everything can be undone with Ctrl+Z until you save.");
}

// Runs some time after the opening, so it asks the model present by then. The flag limits the
// warning to one per opened document, and `open_file` clears it for the next.
void EditorController::check_signed() {
  int n = model ? model->signature_count() : 0;
  if (n > 0 && !signed_warned) {
    signed_warned = true;
    set_status("This document carries " + std::to_string(n) +
               " digital signature(s). Any edit will invalidate them - use Sign > Verify to check them.");
  }
}

}  // namespace vm::standalone
