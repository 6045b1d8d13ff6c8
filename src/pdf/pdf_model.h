// One open PDF with its document operations and whole-document undo. No lock of its own:
// callers hold the Bridge's lock over documents for the whole of an operation.
// Every member may throw MupdfError (MuPDF failed) unless it says otherwise.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pdf/geometry.h"
#include "pdf/mupdf.h"

namespace vm::pdf {

// An RGB picture of a page, no transparency, rows packed (stride = 3 * width).
struct Picture {
  int width = 0, height = 0;
  std::string rgb;
};

// The identity and state of a file on disk when it was opened.
struct FileStamp {
  unsigned long long device = 0, inode = 0;
  long long size = 0, mtime_s = 0, mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// A word of a page's text: letters between blanks on one line, its box in page space, and the
// text block and line (counted within the block) it belongs to.
struct Word {
  Rect box;
  std::string text;
  int block = 0, line = 0;
};

// The options of MuPDF's text extraction for a page's words, and the words of a text page made
// with them, in reading order (`to_page`: PdfModel::fitz_to_page of its page).
fz_stext_options word_options();
std::vector<Word> words_of(fz_stext_page* text, fz_matrix to_page);

// Draws a display list of a page (PdfModel::display_list) at `zoom` pixels per point.
Picture draw(fz_display_list* list, double zoom);
// The same as MuPDF's pixmap, RGB without alpha.
Pixmap draw_pixmap(fz_display_list* list, double zoom);
// Only the part of it inside `shown` (display space), on white.
Picture draw_area(fz_display_list* list, const Rect& shown, double zoom);

class PdfModel {
 public:
  static constexpr size_t kMaxUndo = 40;

  // Opens the file. A password-protected file opens locked (needs_password). Throws
  // UnreadableDocument when the data is no PDF MuPDF can read, the PDF has no pages or the
  // path is no regular file (a pipe or a device would never end), AccessDenied when it may
  // not be read, FileMissing when it isn't there.
  explicit PdfModel(const std::string& path);
  ~PdfModel();
  PdfModel(const PdfModel&) = delete;
  PdfModel& operator=(const PdfModel&) = delete;

  std::string path;  // the file opened; after a save, the file last saved
  bool dirty = false;
  std::deque<std::string> undo_stack;  // states (state_bytes), oldest first
  std::deque<std::string> redo_stack;  // newest last
  // The page whose annotation or field handles were last handed out: a MuPDF annotation handle
  // is valid only while its page object lives, so the model keeps it until the edit's result is built.
  Page _held_page;

  pdf_document* doc() const { return doc_.get(); }
  // Changes each time the document object is replaced (undo, redo, restore).
  unsigned generation() const { return generation_; }
  // Called once, then forgotten, when the document object is next replaced or the model goes:
  // work that reads pages beside the lock learns at once that what it took belongs to a
  // document that is gone. Set and cleared under the document's lock.
  std::function<void()> on_replace;
  // Changes at every snapshot, undo, redo and restore: what was read of the document before
  // is stale once it moved.
  unsigned changes() const { return changes_; }

  bool needs_password() const;
  // Tries the password on a locked document; true when it opens it.
  bool authenticate(const std::string& password);

  int page_count() const;
  PageShape shape(int i) const;  // unrotated visible box and rotation
  std::vector<PageShape> shapes() const;  // of every page, in one walk of the page tree
  std::string title() const;
  bool has_forms() const;
  int signature_count() const;  // signature fields whose /V is present and not null
  // shapes, has_forms and signature_count together, from one walk of the pages and their widgets.
  struct Description {
    std::vector<PageShape> shapes;
    bool has_forms = false;
    int signatures = 0;
  };
  Description describe() const;

  // Undo and redo of whole-document snapshots.
  void snapshot();
  bool undo();
  bool redo();
  std::string serialise() const;  // uncompressed, no clean-up, never encrypted
  // The document as it stands, for undo: a whole PDF that `restore` reopens. Usually the bytes
  // the document is read from with what changed since appended as an update, so an edit costs
  // what it changed rather than the whole file; else `serialise`.
  std::string state_bytes() const;
  void restore(const std::string& bytes);

  // Writes a cleaned, compressed copy (write_finished, src/pdf/writing.h); the open document
  // is not changed. With a password: AES-256, owner password = user password when empty, and
  // only accessibility, print and copy allowed. On failure the target is untouched. Refused
  // (UserError) when the file the document is read from changed on disk since it was opened.
  void save(const std::string& target, const std::string& user_password = "",
            const std::string& owner_password = "");
  // The same file written to `target`, the document itself left as it is (path, dirty).
  void write_copy(const std::string& target, const std::string& user_password = "",
                  const std::string& owner_password = "") const;
  // `write_copy` in two halves: taking the copy needs the document (and the lock over
  // documents) but is quick; writing it, most of a long document's save, needs neither.
  struct SavedCopy {
    std::string bytes;
    pdf_write_options options;
    std::string password;  // opens the written copy
    void write(const std::string& target) const;
  };
  SavedCopy copy_to_save(const std::string& user_password = "", const std::string& owner_password = "") const;
  // A model of its own over the document as it stands now (unencrypted, no undo, not dirty).
  std::unique_ptr<PdfModel> copy() const;

  // The page as shown, rotation applied, annotations and fields drawn, `zoom` pixels per point.
  Picture render(int i, double zoom) const;
  // The same page's drawing commands, made under the lock over documents and drawn later with
  // `draw` on any thread, without it: a display list no longer needs the document.
  DisplayList display_list(int i) const;
  // The same for showing the page (its pictures and thumbnails), kept for the next picture of
  // the page while the document stays as it is: a zoom, the page strip and the view draw the
  // same pages again. Any change (a snapshot, undo, redo, restore) forgets them.
  DisplayList shown_list(int i) const;

  Point to_page(int i, double x, double y, double zoom) const;
  Rect rect_to_page(int i, double x0, double y0, double x1, double y1, double zoom) const;
  Rect rect_to_canvas(int i, const Rect& r, double zoom) const;

  void rotate(int i, int degrees);  // degrees must be a multiple of 90 (ValueError otherwise)
  void delete_page(int i);          // ValueError on the only page
  void move_page(int i, int target);
  void duplicate_page(int i);
  void insert_blank(int i);
  void extract_pages(const std::vector<int>& pages, const std::string& out_path) const;
  void crop(int i, const Rect& r);
  std::vector<Word> words(int i) const;  // in reading order
  std::vector<Rect> words_in(int i, const Rect& r) const;

  // Page-space <-> MuPDF's (rotated) page coordinates.
  fz_matrix fitz_to_page(int i) const;

 private:
  PdfModel() = default;
  void open_from(fz_stream* stream);
  void reset_pages() const;
  pdf_obj* page_object(int i) const;
  // Every page object in order; one walk instead of a look-up per page on long documents.
  std::vector<pdf_obj*> page_objects() const;
  // signature_count over these pages; `any_widget`, when given, tells whether they hold a widget.
  int signatures_among(const std::vector<pdf_obj*>& pages, bool* any_widget) const;

  void check_source() const;
  void check_readable() const;

  Document doc_;
  // The bytes MuPDF reads the document from, once state_bytes needed them; and how many
  // updates they held when opened, so that updates piled up by undo and redo get compacted.
  mutable std::optional<std::string> base_;
  int opened_sections_ = 0;
  unsigned generation_ = 0;
  std::string source_;  // the file MuPDF reads the document from, empty once it reads from memory
  FileStamp stamp_;
  // A checksum of the file's bytes as opened: a backup program or `touch` changes the time alone,
  // which must not stop a save.
  std::optional<unsigned long long> content_sum_;
  unsigned changes_ = 0;
  // shown_list's lists, the one used last at the end, of the state `shown_state_` (changes_
  // and generation_ when they were made).
  struct Shown {
    int page;
    size_t bytes;
    DisplayList list;
  };
  mutable std::vector<Shown> shown_;
  mutable std::pair<unsigned, unsigned> shown_state_{0, 0};
  mutable size_t shown_bytes_ = 0;
  void forget_shown() const;
};

// One undo step that may be taken back whole: made with its snapshot; `roll_back` puts the
// document, both undo lists and the changed flag back as they were before it.
class Attempt {
 public:
  explicit Attempt(PdfModel& m);
  void roll_back();

 private:
  PdfModel& m_;
  bool was_dirty_;
  std::deque<std::string> redo_;
  std::optional<std::string> oldest_;  // the snapshot the new one pushed off a full undo list
};

}  // namespace vm::pdf
