/*
 * Makes copies of a PDF to hand on, renders pages for printing, searches a file for private
 * numbers and passes a file on to be emailed. The final, protected and unlocked copies start from
 * the open document in memory, while the search and the blacked-out copy open a file by its path.
 * The findings of share_check come back as the items of share_redacted_copy, and both go through
 * flat_copy, so the rectangles are measured and used on pages prepared the same way. The open tab
 * is shared state and is read under the bridge's lock.
 */
#include "editing/share.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/errors.h"
#include "base/text.h"
#include "editing/email.h"
#include "editing/finder.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "pdf/bake.h"
#include "pdf/encode.h"
#include "pdf/metadata.h"
#include "pdf/redaction.h"

namespace vm::editing {
namespace fs = std::filesystem;
using pdf::Rect;

namespace {

// The scale is the power of ten to keep: round_to(1.23456, 1000) gives 1.235.
double round_to(double v, double scale) { return std::round(v * scale) / scale; }

bool ends_with_pdf(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".pdf";
}

std::string name_of(const fs::path& p) { return p.filename().string(); }

// Compares resolved paths, so a link and its target count as one file. When either path can't be
// resolved, for example because the file is gone, the answer is false, not an error.
bool same_file(const std::string& a, const std::string& b) {
  std::error_code e1, e2;
  fs::path x = fs::canonical(a, e1), y = fs::canonical(b, e2);
  return !e1 && !e2 && x == y;
}

// Numbers past the fourth are ignored, and the corners may come in either order because the result
// is normalised. A missing rectangle arrives here as null and is refused.
Rect rect_of(const json& numbers) {
  if (!numbers.is_array() || numbers.size() < 4) throw ArgumentError("a rectangle needs four numbers");
  double v[4];
  for (size_t k = 0; k < 4; ++k) v[k] = args::Read<double>::from(numbers.at(k));
  return Rect{v[0], v[1], v[2], v[3]}.normalised();
}

// Letters are kept too, in upper case; only separators and other signs drop out. "ab 12-34" and
// "AB1234" both become "AB1234", so two spellings of one number compare equal.
std::string digits_only(const std::string& t) {
  std::string d;
  for (char c : t)
    if (std::isalnum(static_cast<unsigned char>(c))) d += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return d;
}

}  // namespace

// One earlier suffix is taken off first, so protecting "Lease_final.pdf" asks for
// "Lease_protected.pdf", not "Lease_final_protected.pdf". The loop stops after one match, and a
// stem that is nothing but a suffix stays whole, so the name can't end up without a stem.
fs::path copy_name(const fs::path& source, const std::string& suffix) {
  std::string stem = source.stem().string();
  for (const char* s : {"_edited", "_final", "_protected", "_unlocked", "_redacted"}) {
    std::string tail = s;
    if (stem.size() > tail.size() && stem.compare(stem.size() - tail.size(), tail.size(), tail) == 0) {
      stem.erase(stem.size() - tail.size());
      break;
    }
  }
  return unique(source.parent_path() / (stem + suffix + ".pdf"));
}

ShareMixin::ShareMixin(Bridge& bridge) : Feature(bridge), EditContract(bridge) { forget_mail_copies(); }

void ShareMixin::add_operations(Operations& ops) {
  ops.add("print_page", this, &ShareMixin::print_page, {"i", {"dpi", 200}});
  ops.add("final_copy", this, &ShareMixin::final_copy, {{"force", false}});
  ops.add("protect_copy", this, &ShareMixin::protect_copy, {"password"});
  ops.add("unprotect_copy", this, &ShareMixin::unprotect_copy, {});
  ops.add("share_check", this, &ShareMixin::share_check, {"path"});
  ops.add("share_redacted_copy", this, &ShareMixin::share_redacted_copy, {"path", "items"});
  ops.add("email_file", this, &ShareMixin::email_file, {{"path", nullptr}});
}

json ShareMixin::print_page(int i, double dpi) {
  // A page has 72 points to the inch, so the render scale below runs from 1 at 72 dpi to about
  // 4.17 at 300.
  dpi = std::clamp(dpi, 72.0, 300.0);
  pdf::Picture picture;
  pdf::PageShape shape;
  {
    // Shape and pixels are taken under one lock so that they describe the same state of the page.
    // The PNG is encoded after the lock is released, so other operations needn't wait for it.
    std::lock_guard hold(b_.lock());
    PdfModel& m = _page_ok(i);
    shape = m.shape(i);
    picture = m.render(i, dpi / 72.0);
  }
  // The size comes from the page's shape, not from the picture's pixels, so it stays the same
  // whatever dpi was asked for.
  return {{"page", i},
          {"src", data_url(pdf::encode_png(picture), "image/png")},
          {"w", round_to(shape.shown_w(), 100)},
          {"h", round_to(shape.shown_h(), 100)}};
}

// Gives the folder and stem that copy_name builds on. The last fallback needn't exist as a file:
// it only makes a final copy come out as "Document_final.pdf" in Documents. Callers hold the lock,
// since the tab is read here.
fs::path ShareMixin::source_for_copies() {
  Tab& t = b_.tab();
  if (t.source) return *t.source;
  if (t.model && !t.model->path.empty()) return t.model->path;
  return home_dir() / "Documents" / "Document.pdf";
}

json ShareMixin::final_copy(bool force) {
  std::lock_guard hold(b_.lock());
  PdfModel& m = b_._need_doc();
  // Nothing has been written at this point: the caller asks the user and calls again with force
  // set.
  if (b_._signature_count() > 0 && !force)
    return {{"needs_confirm", true},
            {"message", "This document is digitally signed. A final copy keeps the look but its digital signature "
                        "won't check out any more."}};
  // Baking changes the model it is given, so it is done on a copy and the open document stays as
  // it was.
  std::unique_ptr<PdfModel> copy = m.copy();
  pdf::bake(*copy);
  fs::path target = copy_name(source_for_copies(), "_final");
  copy->write_copy(target.string(), b_.tab().password.value_or(""));
  log::info("final copy " + target.string());
  return {{"saved", target.string()},
          {"status", "Final copy saved as " + name_of(target) + " - nothing in it can be edited or removed."}};
}

json ShareMixin::protect_copy(std::string password) {
  // Counts characters, not bytes: two accented letters take four bytes in UTF-8 but are still
  // refused as too short.
  if (utf32(password).size() < 4) throw UserError("Choose a password of at least 4 characters.");
  std::lock_guard hold(b_.lock());
  PdfModel& m = b_._need_doc();
  fs::path target = copy_name(source_for_copies(), "_protected");
  // Written from a copy: a write renumbers the objects of the document it writes.
  m.copy()->write_copy(target.string(), password);
  return {{"saved", target.string()},
          {"status", "Saved " + name_of(target) +
                         ". It asks for the password when opened - tell the person it by phone, not in the same email."}};
}

json ShareMixin::unprotect_copy() {
  std::lock_guard hold(b_.lock());
  PdfModel& m = b_._need_doc();
  if (!b_.tab().password) throw UserError("This document isn't password-protected.");
  fs::path target = copy_name(source_for_copies(), "_unlocked");
  m.copy()->write_copy(target.string());
  return {{"saved", target.string()}, {"status", "Saved " + name_of(target) + " without a password."}};
}

// Opens the file as a model of its own, apart from the open document, and bakes it. On failure the
// result is empty and `why` holds a sentence for the user; on success `why` is left alone. The
// password that opened the file is kept in the result so that a copy can be written with it again.
std::optional<ShareMixin::Flat> ShareMixin::flat_copy(const std::string& path, std::string& why) {
  const std::string name = name_of(path);
  std::error_code ec;
  if (!ends_with_pdf(path)) {
    why = "Only PDF files can be checked for private numbers.";
    return std::nullopt;
  }
  if (!fs::is_regular_file(path, ec)) {
    why = name + " isn't there any more, so it couldn't be checked.";
    return std::nullopt;
  }
  Flat flat;
  try {
    flat.model = std::make_unique<PdfModel>(path);
  } catch (const std::exception& e) {
    log::warning("couldn't open " + path + " to check it: " + e.what());
    why = name + " couldn't be opened, so it wasn't checked.";
    return std::nullopt;
  }
  if (flat.model->needs_password()) {
    std::optional<std::string> password;
    {
      // Only the open document's password is tried. The lock covers just reading it; opening,
      // unlocking and baking the file happen outside.
      std::lock_guard hold(b_.lock());
      password = b_.tab().password;
    }
    if (!password || !flat.model->authenticate(*password)) {
      why = name + " has a password this document doesn't have, so it wasn't checked.";
      return std::nullopt;
    }
    flat.password = *password;
  }
  pdf::bake(*flat.model);
  return flat;
}

// A file that can't be read is an answer, not an error: `checked` is false and `note` says why. An
// empty list therefore means "nothing found" only when `checked` is true.
json ShareMixin::share_check(std::string path) {
  std::string why;
  std::optional<Flat> flat = flat_copy(path, why);
  if (!flat) return {{"items", json::array()}, {"checked", false}, {"note", why}};
  std::vector<int> pages(static_cast<size_t>(flat->model->page_count()));
  for (size_t k = 0; k < pages.size(); ++k) pages[k] = static_cast<int>(k);
  std::vector<Find> finds = find_private(*flat->model, pages);
  // What the document details (author, subject, keywords, XMP) say travels with the file too.
  std::vector<Find> in_details;
  for (const pdf::DetailText& d : pdf::document_details(*flat->model))
    for (Find& f : find_in_text(d.text))
      if (is_private(f)) in_details.push_back(std::move(f));
  // The findings hold all that is needed from here on, so the file is closed before the lock is
  // taken.
  flat->model.reset();

  std::lock_guard hold(b_.lock());
  Tab& t = b_.tab();
  // Stays at -1 without page findings. Otherwise a finding on page 4, counted from 0, needs an
  // open document of at least five pages before _D may be asked about it.
  int highest = -1;
  for (const Find& f : finds) highest = std::max(highest, f.page);
  std::optional<std::string> disk = t.model ? b_._on_disk() : std::nullopt;
  // Positions on screen make sense only if the open document is this very file with no unsaved
  // changes; in any other case `shown` is null.
  const bool show = t.model && !t.model->dirty && disk && same_file(*disk, path) && t.model->page_count() > highest;
  json items = json::array();
  for (const Find& f : finds) {
    // The id is the list's length before the entry is added, so numbering runs on into the
    // details: three page findings and two in the details get 0 to 4.
    items.push_back({{"id", items.size()},
                     {"page", f.page},
                     {"kind", f.kind},
                     {"label", f.label},
                     {"text", f.text},
                     {"context", first_chars(f.line, 120)},
                     {"rect", json::array({round_to(f.rect.x0, 1000), round_to(f.rect.y0, 1000), round_to(f.rect.x1, 1000),
                                           round_to(f.rect.y1, 1000)})},
                     {"shown", show ? _D(f.page, f.rect) : json()},
                     {"in", "page"}});
  }
  // Page 0 is only a filler here, as it is also the real first page. `in` tells the two kinds
  // apart, and share_redacted_copy relies on it.
  for (const Find& f : in_details)
    items.push_back({{"id", items.size()},
                     {"page", 0},
                     {"kind", f.kind},
                     {"label", f.label},
                     {"text", f.text},
                     {"context", first_chars(f.line, 120)},
                     {"rect", nullptr},
                     {"shown", nullptr},
                     {"in", "details"}});
  return {{"items", items}, {"checked", true}, {"note", nullptr}};
}

json ShareMixin::share_redacted_copy(std::string path, json items) {
  if (!items.is_array()) throw ArgumentError("items must be a list");
  struct Ticked {
    int page;
    Rect rect;
    std::string text, label;
  };
  std::vector<Ticked> ticked;
  for (const json& item : items) {
    if (!item.is_object()) throw ArgumentError("an item must be a record");
    const bool details = item.value("in", json()) == "details";
    // Items from the details get page -1 and an empty rectangle, which keeps them out of the
    // blacking out by page; they are handled by their text alone.
    ticked.push_back({details ? -1 : args::Read<int>::from(item.value("page", json())),
                      details ? Rect{} : rect_of(item.value("rect", json())),
                      item.value("text", json("")).is_string() ? item.value("text", std::string()) : "",
                      item.value("label", json("")).is_string() ? item.value("label", std::string()) : "a number"});
  }
  if (ticked.empty()) throw UserError("Tick at least one number to black out.");
  std::string why;
  std::optional<Flat> flat = flat_copy(path, why);
  if (!flat) throw UserError(name_of(path) + " couldn't be opened to make a copy without the numbers.");
  PdfModel& copy = *flat->model;
  const int pages = copy.page_count();
  std::map<int, std::vector<Rect>> by_page;
  for (const Ticked& t : ticked)
    if (t.page >= 0 && t.page < pages && !t.rect.empty()) by_page[t.page].push_back(t.rect);
  std::vector<bool> took(ticked.size(), false);
  // Runs parallel to by_page and must use the same condition. If items 0 and 2 lie on page 3,
  // which[3] is {0, 2}, so the second result for that page marks item 2 as done.
  std::map<int, std::vector<size_t>> which;
  for (size_t k = 0; k < ticked.size(); ++k)
    if (ticked[k].page >= 0 && ticked[k].page < pages && !ticked[k].rect.empty()) which[ticked[k].page].push_back(k);
  for (const auto& [page, rects] : by_page) {
    std::vector<bool> here = pdf::black_out(copy, page, rects);
    for (size_t r = 0; r < here.size(); ++r)
      if (here[r]) took[which[page][r]] = true;
  }
  // A number blacked out of the pages must not stay in the document details either.
  for (size_t k = 0; k < ticked.size(); ++k)
    if (!ticked[k].text.empty() && pdf::remove_from_details(copy, ticked[k].text)) took[k] = true;
  // Counts ticked items, so one found both on its page and in the details counts once. With none
  // found, the function stops before a file is written.
  const size_t n = static_cast<size_t>(std::count(took.begin(), took.end(), true));
  if (n == 0) throw UserError("The ticked numbers weren't where the check found them, so no copy was made - check the file again.");
  pdf::scrub(copy);
  fs::path target = copy_name(path, "_redacted");
  copy.write_copy(target.string(), flat->password);
  // Ends the life of `copy`, which refers to this model; it can't be used below.
  flat->model.reset();

  // What was written is read again: a number that is still there must not go out.
  std::vector<int> touched;
  for (const auto& entry : by_page) touched.push_back(entry.first);
  std::vector<Find> left;
  try {
    PdfModel written(target.string());
    if (!flat->password.empty()) written.authenticate(flat->password);
    left = find_private(written, touched);
    for (const pdf::DetailText& d : pdf::document_details(written))
      for (Find& f : find_in_text(d.text))
        if (is_private(f)) left.push_back(std::move(f));
  } catch (...) {
    // A copy that couldn't be read back and checked is deleted. The error code keeps a failed
    // deletion from replacing the exception that is passed on.
    std::error_code ec;
    fs::remove(target, ec);
    throw;
  }
  for (const Ticked& t : ticked) {
    for (const Find& f : left) {
      // The copy is rejected if a ticked number turns up again in any spelling, or if anything
      // private still overlaps a ticked rectangle. Private numbers that were left unticked and lie
      // elsewhere don't stop it.
      bool same_number = !t.text.empty() && digits_only(f.text) == digits_only(t.text);
      if (f.page != t.page && !same_number) continue;
      bool same_place = f.page == t.page && !f.rect.intersect(t.rect).empty();
      if (!same_place && !same_number) continue;
      std::error_code ec;
      fs::remove(target, ec);
      log::warning("the copy without numbers still showed one: " + target.string());
      throw UserError("The copy still showed " + f.label + ", so it wasn't kept - nothing was sent.");
    }
  }
  log::info("copy without " + std::to_string(n) + " private number(s): " + target.string());
  return {{"saved", target.string()},
          {"status", "Saved " + name_of(target) + " with " + std::to_string(n) + " number" + (n == 1 ? "" : "s") +
                         " blacked out for good. Your document still has them."}};
}

// Without a path, or with an empty one, the open document's file on disk is used. The lock is held
// only for that lookup, not while the mail is prepared. A path that is no regular file gets the
// same message as a document without a file.
json ShareMixin::email_file(std::optional<std::string> path) {
  std::optional<std::string> file = path;
  if (!file || file->empty()) {
    std::lock_guard hold(b_.lock());
    file = b_.tab().model ? b_._on_disk() : std::nullopt;
  }
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) throw UserError("Save the document first, then email it.");
  return email_with(fs::absolute(*file).string(), b_._window);
}

}  // namespace vm::editing
