/*
 * Carries out the page's calls on documents: opening, unlocking, drawing, undoing, changing pages
 * and saving. Work on the current document runs under the bridge's lock, while slow work stays
 * outside it where it can: files are converted and read before it is taken, pictures are drawn and
 * encoded after it is released, and a save lets it go while writing. open_file hands a finished
 * model to the bridge's _adopt, or parks a locked one in _pending, where unlock picks it up. Both
 * ways of saving end in finish_save, which does the bookkeeping once the file is written.
 */
#include "frame/documents.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/errors.h"
#include "base/files.h"
#include "frame/brand.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/opener.h"
#include "frame/paths.h"
#include "frame/picture_road.h"
#include "frame/programs.h"
#include "frame/settings.h"
#include "pdf/encode.h"

namespace vm {
namespace fs = std::filesystem;

namespace {

// Lets a held lock go for a while and takes it again, also when leaving by an error. Held more
// than once (re-entrant), it stays held: the caller above keeps what it relies on.
class Released {
 public:
  // The calling thread must hold the lock here; unlocking a mutex it doesn't hold is undefined.
  // When save goes through save_as the lock is held twice, so this takes the count from 2 to 1 and
  // other threads still wait.
  explicit Released(std::recursive_mutex& m) : m_(m) { m_.unlock(); }
  ~Released() { m_.lock(); }
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;

 private:
  std::recursive_mutex& m_;
};

std::string name_of(const std::string& p) { return fs::path(p).filename().string(); }

json with(json info, const std::string& status) {
  info["status"] = status;
  return info;
}

// Whether `folder` is among the parents of `path`, as the path is given.
bool lies_in(const fs::path& path, const fs::path& folder) {
  // Compares paths without touching the disk, so links aren't followed. "/a/b/c.pdf" is tested as
  // "/a/b", "/a" and "/"; the root is its own parent, hence the break.
  for (fs::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    if (p == folder) return true;
    if (p == p.parent_path()) break;
  }
  return false;
}


}  // namespace

std::string plain_stem(const fs::path& file) {
  std::string stem = file.stem().string();
  const std::string ending = "_edited";
  // Only one ending goes: "plan_edited" gives "plan", so saving an edited copy again doesn't yield
  // "plan_edited_edited.pdf".
  if (stem.size() >= ending.size() && stem.compare(stem.size() - ending.size(), ending.size(), ending) == 0)
    stem.erase(stem.size() - ending.size());
  return stem;
}

double bounded_zoom(const pdf::PageShape& s, double zoom) {
  double w = std::max(s.shown_w(), 1.0), h = std::max(s.shown_h(), 1.0);
  zoom = std::min(zoom, kMaxPictureSide / std::max(w, h));
  // Both sides grow with the zoom, so the pixel count grows with its square and the root undoes
  // that: 600 x 800 at zoom 2 makes 1200 x 1600, four times the pixels. Neither limit ever raises
  // the zoom.
  zoom = std::min(zoom, std::sqrt(kMaxPicturePixels / (w * h)));
  return zoom;
}

fs::path saved_name(const fs::path& source) { return unique(source.parent_path() / (plain_stem(source) + "_edited.pdf")); }

void DocumentOps::add_operations(Operations& ops) {
  ops.add("open_file", this, &DocumentOps::open_file, {{"path", nullptr}});
  ops.add("open_stop", this, &DocumentOps::open_stop, {});
  ops.add("unlock", this, &DocumentOps::unlock, {{"password", nullptr}});
  ops.add("render_page", this, &DocumentOps::render_page, {"i", {"zoom", 1.0}});
  ops.add("thumbnail", this, &DocumentOps::thumbnail, {"i", {"width", 120}});
  ops.add("undo", this, &DocumentOps::undo, {});
  ops.add("redo", this, &DocumentOps::redo, {});
  ops.add("page_op", this, &DocumentOps::page_op, {"op", "i", {"arg", nullptr}});
  ops.add("save", this, &DocumentOps::save, {});
  ops.add("save_as", this, &DocumentOps::save_as, {{"path", nullptr}});
}

json DocumentOps::open_file(std::optional<std::string> path) {
  if (!path || path->empty()) {
    json picked = bridge_.post("pick_files", json::array({"doc"}));
    if (picked.contains("error")) return picked;
    if (!picked.contains("paths") || picked["paths"].empty()) return {{"cancelled", true}};
    path = picked["paths"][0].get<std::string>();
  }
  // Gives one file one spelling, which the search for an open tab below relies on:
  // "/a/./b/../c.pdf" becomes "/a/c.pdf". Links stay unresolved.
  std::string file = fs::absolute(*path).lexically_normal().string();
  std::error_code ec;
  if (!fs::exists(file, ec)) throw FileMissing(file);
  if (fs::is_directory(file, ec)) throw UserError(folder_sentence(file));
  // Every route reads the file: a pipe or a device never ends, a folder is no document.
  if (!fs::is_regular_file(file, ec)) throw pdf::UnreadableDocument(FZ_ERROR_GENERIC, file + ": not a regular file");

  if (auto open = bridge_._tab_for(file)) {
    json info = bridge_.tab_switch(open->id);
    info["already"] = true;
    std::string name = info.contains("name") ? info["name"].get<std::string>() : name_of(file);
    info["status"] = name + " is already open.";
    return info;
  }

  std::string ext = lower(fs::path(file).extension().string());
  if (ext != ".pdf") {
    const Opener* copies = opener();
    if (!copies || !copies->can_open(file))
      throw UserError(brand().name + " can't open " + (ext.empty() ? std::string("this kind of") : ext) +
                      " files. Drop it on the home screen to see what it can do with it.");
    if (bridge_._window) {
      // dump quotes and escapes the text, so a file name with quotes or line breaks stays one
      // JavaScript string. The && skips a page that has no progress function.
      std::string line = json("Opening " + name_of(file) + "\u2026").dump();
      bridge_._window->evaluate("window.progress && window.progress(" + line + ")");
    }
    // Without the lock: another program may take long, and other tabs stay usable meanwhile.
    unsigned asked = stops_.load();
    PdfCopy copy;
    try {
      copy = copies->to_pdf(file, config_dir() / "opened", [this, asked] { return stops_.load() != asked; });
    } catch (const ProgramStopped&) {
      return {{"stopped", true}, {"status", name_of(file) + " wasn't opened."}};
    }
    // Read (and its bytes summed) before the lock: a big file must not hold up the other tabs.
    auto model = std::make_unique<PdfModel>(copy.pdf.string());
    std::lock_guard hold(bridge_.lock());
    json converted = {{"from", name_of(file)}, {"kind", copy.kind}, {"via", copy.via}, {"text_only", copy.text_only}};
    // The original goes along as the source, since the model was read from the converted copy;
    // save and extract build their file names from the source.
    return bridge_._adopt(std::move(model), std::nullopt, file, std::move(converted));
  }

  auto model = std::make_unique<PdfModel>(file);
  std::lock_guard hold(bridge_.lock());
  if (model->needs_password()) {
    // There is one waiting slot: a second locked file replaces the first.
    bridge_._pending = std::move(model);
    return {{"needs_password", true}, {"name", name_of(file)}};
  }
  return bridge_._adopt(std::move(model), std::nullopt, std::nullopt, nullptr);
}

json DocumentOps::open_stop() {
  ++stops_;
  return {{"ok", true}};
}

json DocumentOps::unlock(std::optional<std::string> password) {
  std::lock_guard hold(bridge_.lock());
  if (!bridge_._pending) throw UserError("There's no locked file waiting - open it again.");
  std::string pw = password.value_or("");
  // A wrong password leaves the model waiting, so the person can try again without the file being
  // read anew.
  if (!bridge_._pending->authenticate(pw))
    return {{"needs_password", true}, {"wrong", true}, {"name", name_of(bridge_._pending->path)}};
  auto model = std::move(bridge_._pending);
  return bridge_._adopt(std::move(model), pw, std::nullopt, nullptr);
}

void DocumentOps::check_page(PdfModel& m, int i) {
  if (i < 0 || i >= m.page_count()) throw UserError("That page doesn't exist.");
}

json DocumentOps::render_page(int i, double zoom) {
  // The request is clamped first and then lowered for big pages, so the result can fall below
  // 0.05. The answer carries the zoom really used, not the one asked for.
  zoom = std::clamp(zoom, 0.05, 8.0);
  // The page's drawing commands are made (or found kept) under the lock; drawing and encoding
  // them need no document, so calls about one document draw side by side.
  pdf::DisplayList list;
  {
    std::lock_guard hold(bridge_.lock());
    PdfModel& m = bridge_._need_doc();
    check_page(m, i);
    zoom = bounded_zoom(m.shape(i), zoom);
    list = m.shown_list(i);
  }
  json answer = {{"page", i}, {"zoom", zoom}};
  answer["src"] = picture_src(pdf::draw_png(list.get(), zoom), "image/png");  // moved in, not copied
  return answer;
}

json DocumentOps::thumbnail(int i, double width) {
  pdf::DisplayList list;
  double zoom = 1.0;
  {
    std::lock_guard hold(bridge_.lock());
    PdfModel& m = bridge_._need_doc();
    check_page(m, i);
    pdf::PageShape s = m.shape(i);
    // A page 600 wide and a width of 120 give 0.2. A width of 0, or a page without width, falls
    // back to 1.
    zoom = s.shown_w() > 0 && width != 0 ? width / s.shown_w() : 1.0;
    zoom = bounded_zoom(s, std::clamp(zoom, 0.01, 8.0));
    list = m.shown_list(i);
  }
  pdf::Picture picture = pdf::draw(list.get(), zoom);
  return {{"page", i}, {"src", picture_src(pdf::encode_jpeg(picture, 80), "image/jpeg")}};
}

json DocumentOps::undo() {
  std::lock_guard hold(bridge_.lock());
  bool done = bridge_._need_doc().undo();
  return with(bridge_._info(), done ? "Undone." : "Nothing to undo.");
}

json DocumentOps::redo() {
  std::lock_guard hold(bridge_.lock());
  bool done = bridge_._need_doc().redo();
  return with(bridge_._info(), done ? "Redone." : "Nothing to redo.");
}

json DocumentOps::page_op(std::string op, int i, json arg) {
  std::lock_guard hold(bridge_.lock());
  PdfModel& m = bridge_._need_doc();
  check_page(m, i);
  // i counts from 0 and people count from 1: i = 2 is "Page 3", and its duplicate becomes page 4.
  const std::string n = std::to_string(i + 1);
  if (op == "rotate") {
    double degrees = arg.is_null() ? 0 : args::Read<double>::from(arg);
    if (degrees == 0) degrees = 90;
    // Refuses fractions such as 90.5, and NaN too, since it equals nothing. The bound also stops
    // infinity and keeps the cast to int in range.
    if (degrees != std::floor(degrees) || std::fabs(degrees) > 36000)
      throw ValueError("Pages can only be turned by quarter turns (90 degrees at a time).");
    m.rotate(i, static_cast<int>(degrees));
    return with(bridge_._info(), "Page " + n + (degrees > 0 ? " turned right." : " turned left."));
  }
  if (op == "delete") {
    m.delete_page(i);
    // The bookmarks follow only after the model has done its part, so when it throws they are left
    // alone. Duplicate, move and blank keep the same order.
    bridge_._bookmarks_after("delete", i);
    return with(bridge_._info(), "Page " + n + " deleted.");
  }
  if (op == "duplicate") {
    m.duplicate_page(i);
    bridge_._bookmarks_after("duplicate", i);
    return with(bridge_._info(), "Page " + n + " copied - the copy is page " + std::to_string(i + 2) + ".");
  }
  if (op == "move") {
    // With 5 pages a target of 9 becomes 4, the last. A move onto itself returns before the model
    // and the bookmarks are touched.
    int to = std::clamp(args::Read<int>::from(arg), 0, m.page_count() - 1);
    if (to == i) return with(bridge_._info(), "");
    m.move_page(i, to);
    bridge_._bookmarks_after("move", i, to);
    return with(bridge_._info(), "Page " + n + " moved to position " + std::to_string(to + 1) + ".");
  }
  if (op == "blank") {
    m.insert_blank(i);
    bridge_._bookmarks_after("blank", i);
    return with(bridge_._info(), "Blank page added after page " + n + ".");
  }
  if (op == "extract") {
    Tab& t = bridge_.tab();
    // A converted document is named after the file it came from: page 3 of "plan.docx" is headed
    // for "plan_page3.pdf" in the same folder.
    fs::path base = t.source ? fs::path(*t.source) : fs::path(m.path);
    fs::path out = unique(base.parent_path() / (base.stem().string() + "_page" + n + ".pdf"));
    m.extract_pages({i}, out.string());
    json info = with(bridge_._info(), "Page " + n + " saved as " + out.filename().string() + ".");
    info["saved"] = out.string();
    return info;
  }
  throw UserError("Unknown page action.");
}

json DocumentOps::finish_save(PdfModel& m, const std::string& file) {
  Tab& t = bridge_.tab();
  t.target = file;
  const PdfModel::SavedCopy copy = m.copy_to_save(t.password.value_or(""));
  const unsigned changes = m.changes();
  {
    // Written without the lock: a long document takes seconds, and other tabs stay usable.
    Released free(bridge_.lock());
    copy.write(file);
  }
  // Other calls may have run during the write, so the current document is looked up again. With 7
  // changes noted before and 8 now, dirty stays set and the newest change still counts as unsaved.
  if (&bridge_._need_doc() == &m) {
    m.path = file;
    // A change made while the file was written is not in it.
    if (m.changes() == changes) m.dirty = false;
  }
  // Reached only when the write succeeded; an error leaves through Released, which takes the lock
  // back, and skips these steps.
  bridge_._remember(file);
  bridge_._read_saved(file);
  bridge_._kept_saved(file);
  // A document opened from a Word or other Office file lives on as a PDF of another name: say
  // where it went, or the person looks for it beside a file that hasn't changed.
  std::string status = "Saved as " + name_of(file);
  if (t.converted.is_object() && t.source) {
    const fs::path folder = fs::path(file).parent_path();
    if (folder == fs::path(*t.source).parent_path())
      status += " in the folder of " + name_of(*t.source);
    else if (!folder.filename().empty())
      status += " in " + folder.filename().string();
  }
  status += ".";
  if (t.password) status += " It still needs the same password to open.";
  json info = with(bridge_._info(), status);
  info["saved"] = file;
  return info;
}

json DocumentOps::save() {
  std::lock_guard hold(bridge_.lock());
  PdfModel& m = bridge_._need_doc();
  Tab& t = bridge_.tab();
  if (!t.target) {
    if (!t.source) return save_as(std::nullopt);
    fs::path base = *t.source;
    // A source inside the config folder isn't saved beside itself: the name moves to Documents, or
    // to the home folder when there is no Documents.
    if (lies_in(base, config_dir())) {
      fs::path documents = home_dir() / "Documents";
      std::error_code ec;
      base = (fs::is_directory(documents, ec) ? documents : home_dir()) / base.filename();
    }
    // Remembered in the tab, so the first save of "plan.pdf" settles on a name such as
    // "plan_edited.pdf" and later saves write to that same file without choosing again.
    t.target = saved_name(base).string();
  }
  json info = finish_save(m, *t.target);
  log::info("saved " + *t.target);
  return info;
}

json DocumentOps::save_as(std::optional<std::string> path) {
  std::lock_guard hold(bridge_.lock());
  PdfModel& m = bridge_._need_doc();
  Tab& t = bridge_.tab();
  if (!path || path->empty()) {
    if (!bridge_._window) throw UserError("Save As needs the app window.");
    fs::path start = t.target ? fs::path(*t.target)
                     : t.source ? saved_name(*t.source)
                                : home_dir() / "Document.pdf";
    auto chosen = bridge_._window->save_dialog(start.parent_path().string(), start.filename().string(),
                                               {{"PDF files (*.pdf)", {"*.pdf"}}});
    if (!chosen || chosen->empty()) return {{"cancelled", true}};
    path = chosen;
  }
  // A relative path is the person's own, said about the document: it starts in its folder.
  fs::path base = t.source ? fs::path(*t.source) : fs::path(m.path);
  fs::path file = chosen_path(*path, base.parent_path());
  // "plan.docx" and "plan" both become "plan.pdf", while "PLAN.PDF" keeps its spelling.
  if (lower(file.extension().string()) != ".pdf") file.replace_extension(".pdf");
  return finish_save(m, file.string());
}

}  // namespace vm
