/*
 * Lists a document's annotations and web links, deletes one of them, inserts pages made from other
 * files and saves a page as a PNG. comments hands out an object number and a kind for its entries,
 * and comment_delete takes the same pair back; both find links through uri_links, so they agree on
 * what can be deleted. insert_from_files opens and checks its files before it takes a snapshot,
 * and undoes its work if an insertion fails. The public operations hold the bridge's lock for
 * their whole run.
 */
#include "editing/page_tools.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "base/errors.h"
#include "base/files.h"
#include "editing/notes.h"
#include "editing/stamps.h"
#include "frame/brand.h"
#include "frame/documents.h"
#include "frame/helpers.h"
#include "pdf/annotations.h"
#include "pdf/encode.h"
#include "pdf/links.h"
#include "pdf/page_copy.h"

namespace vm::editing {
namespace {

namespace fs = std::filesystem;
using pdf::guard;
using pdf::guarded;

constexpr int kHiddenFlag = 2;

// Two names count as our own: the fixed one and the current brand's.
bool own_author(const std::string& author) { return author == "Vorlane" || author == brand().name; }

std::string author_of(pdf_annot* a) {
  pdf_obj* obj = guarded<pdf_obj*>([&](fz_context* c) { return pdf_annot_obj(c, a); });
  // T is the annotation's title entry, where PDF programs by convention put the author. Our own
  // name is then blanked, so the list names other people alone.
  const char* t = guarded<const char*>([&](fz_context* c) { return pdf_dict_get_text_string(c, obj, PDF_NAME(T)); });
  std::string s = trim(t ? t : "");
  return own_author(s) ? "" : s;
}

// A file to insert, opened and checked before anything changes.
struct Source {
  // A set pointer means a PDF; a null one means a picture, held in png and ratio.
  std::unique_ptr<PdfModel> pdf;
  std::string png;
  // Width divided by height.
  double ratio = 1;
};

// Writes a page of the shown size with the PNG fitted into it, centred; answers the page object.
pdf::Obj picture_page(pdf_document* doc, double w, double h, const std::string& png, double ratio) {
  // Full width first, then full height if that is too tall. On a 600 x 800 page a ratio of 2 gives
  // 600 x 300 with 250 above; a ratio of 0.5 would need a height of 1200, so it becomes 400 x 800
  // with 100 at the left.
  double iw = w, ih = w / ratio;
  if (ih > h) {
    ih = h;
    iw = h * ratio;
  }
  double x = (w - iw) / 2, y = (h - ih) / 2;
  pdf::Buffer data(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(png.data()), png.size());
  }));
  pdf::Image image(guarded<fz_image*>([&](fz_context* c) { return fz_new_image_from_buffer(c, data.get()); }));
  pdf::Obj ref(guarded<pdf_obj*>([&](fz_context* c) { return pdf_add_image(c, doc, image.get()); }));
  pdf::Obj resources(guarded<pdf_obj*>([&](fz_context* c) { return pdf_new_dict(c, doc, 1); }));
  guard([&](fz_context* c) {
    pdf_obj* x = pdf_dict_put_dict(c, resources.get(), PDF_NAME(XObject), 1);
    // The name must match the one drawn by the content string below.
    pdf_dict_puts(c, x, "Im0", ref.get());
  });
  char content[160];
  // PDF draws an image in a unit square, so the matrix scales it to iw x ih and moves it. The PDF
  // origin is the lower left corner, hence h - y - ih: for the 600 x 300 picture above, 800 - 250
  // - 300 = 250.
  std::snprintf(content, sizeof content, "q %.3f 0 0 %.3f %.3f %.3f cm /Im0 Do Q", iw, ih, x, h - y - ih);
  std::string text = content;
  for (auto& ch : text)
    if (ch == ',') ch = '.';  // a decimal comma of the process locale
  pdf::Buffer contents(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }));
  fz_rect box = fz_make_rect(0, 0, static_cast<float>(w), static_cast<float>(h));
  // This creates the page object without putting it into the page tree; the caller does that with
  // pdf_insert_page.
  return pdf::Obj(guarded<pdf_obj*>([&](fz_context* c) { return pdf_add_page(c, doc, box, 0, resources.get(), contents.get()); }));
}

struct LinkObj {
  // The link's object number, by which comment_delete finds it again.
  int xref;
  std::string uri;
  fz_rect rect;  // MuPDF's page coordinates
};

// The page's links to an address that have an object of their own, in the page's order.
std::vector<LinkObj> uri_links(PdfModel& m, int i) {
  pdf_obj* page = guarded<pdf_obj*>([&](fz_context* c) { return pdf_lookup_page_obj(c, m.doc(), i); });
  fz_matrix ctm;
  fz_rect media;
  // Brings the Rect entry into the coordinates that MuPDF's own link list uses, so the two can be
  // compared.
  guard([&](fz_context* c) { pdf_page_obj_transform(c, page, &media, &ctm); });
  pdf_obj* annots = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get(c, page, PDF_NAME(Annots)); });
  int n = guarded<int>([&](fz_context* c) { return pdf_array_len(c, annots); });
  std::vector<LinkObj> out;
  for (int k = 0; k < n; ++k) {
    pdf_obj* a = guarded<pdf_obj*>([&](fz_context* c) { return pdf_array_get(c, annots, k); });
    // An early return inside the guard leaves these empty, and the test below then skips the
    // entry.
    int num = 0;
    const char* uri = nullptr;
    fz_rect r{};
    guard([&](fz_context* c) {
      if (!pdf_name_eq(c, pdf_dict_get(c, a, PDF_NAME(Subtype)), PDF_NAME(Link))) return;
      pdf_obj* action = pdf_dict_get(c, a, PDF_NAME(A));
      if (!pdf_name_eq(c, pdf_dict_get(c, action, PDF_NAME(S)), PDF_NAME(URI))) return;
      uri = pdf_dict_get_text_string(c, action, PDF_NAME(URI));
      num = pdf_to_num(c, a);
      r = fz_transform_rect(pdf_dict_get_rect(c, a, PDF_NAME(Rect)), ctm);
    });
    // A link written directly into the array has no object number, so it couldn't be named in a
    // later deletion.
    if (!num || !uri || !*uri) continue;
    out.push_back({num, uri, r});
  }
  return out;
}

}  // namespace

bool is_picture_file(const std::string& path) {
  // Judged by the extension alone; the content is first read when the picture is loaded.
  std::string ext = lower(fs::path(path).extension().string());
  return std::any_of(std::begin(IMAGE_EXTS), std::end(IMAGE_EXTS), [&](const char* e) { return ext == e; });
}

void PageTools::add_operations(Operations& ops) {
  ops.add("comments", this, &PageTools::comments, {});
  ops.add("comment_delete", this, &PageTools::comment_delete, {"i", "xref", {"kind", ""}});
  ops.add("insert_from_files", this, &PageTools::insert_from_files, {"i", "paths"});
  ops.add("page_picture", this, &PageTools::page_picture, {"i", {"dpi", 200}});
}

json PageTools::comments() {
  std::lock_guard hold(b_.lock());
  PdfModel& m = b_._need_doc();
  json pages = json::array();
  size_t count = 0;
  for (int i = 0, n = m.page_count(); i < n; ++i) {
    fz_matrix to_page = m.fitz_to_page(i);
    struct Item {
      double top, left;
      json rec;
    };
    std::vector<Item> items;
    auto add = [&](const pdf::Rect& page_rect, json rec) {
      // The sort keys are the top and left of the rectangle handed out, so the list follows the
      // page as it is displayed.
      json d = _D(i, page_rect);
      rec["rect"] = d;
      items.push_back({d[1].get<double>(), d[0].get<double>(), std::move(rec)});
    };
    pdf_page* page = pdf::hold_page(m, i);
    std::vector<pdf_annot*> list;
    for (pdf_annot* a = guarded<pdf_annot*>([&](fz_context* c) { return pdf_first_annot(c, page); }); a;
         a = guarded<pdf_annot*>([&](fz_context* c) { return pdf_next_annot(c, a); }))
      list.push_back(a);
    std::optional<std::vector<pdf::Word>> words;
    for (pdf_annot* a : list) {
      std::string type = pdf::annot_type_name(a);
      // Links are added by uri_links below, widgets are form fields, and a popup is just the
      // window belonging to another annotation.
      if (type == "Link" || type == "Widget" || type == "Popup") continue;
      if (guarded<int>([&](fz_context* c) { return pdf_annot_flags(c, a); }) & kHiddenFlag) continue;
      bool markup = is_markup(type);
      std::string contents = trim(pdf::annot_contents(a));
      std::string text = contents;
      if (markup) {
        if (!words) words = m.words(i);
        // For a mark, the text is what it covers on the page and its contents become the note. For
        // other types the contents are the text and the note is empty.
        text = trim(words_under(m, i, a, *words));
      }
      add(pdf::annot_rect(m, i, a), {{"xref", pdf::annot_xref(a)},
                                     {"kind", annot_kind(a)},
                                     {"text", text},
                                     {"note", markup ? contents : ""},
                                     {"color", markup ? annot_colour_hex(a) : ""},
                                     {"author", author_of(a)}});
    }
    // The annotation pointers in list are not used past this point; uri_links reads the page's
    // object directly.
    m._held_page.reset();
    for (const LinkObj& l : uri_links(m, i))
      add(pdf::from_fz(fz_transform_rect(l.rect, to_page)), {{"xref", l.xref}, {"kind", "link"}, {"text", l.uri}, {"author", ""}});
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& x, const Item& y) { return x.top != y.top ? x.top < y.top : x.left < y.left; });
    if (items.empty()) continue;
    json recs = json::array();
    for (auto& it : items) recs.push_back(std::move(it.rec));
    count += recs.size();
    // The page is counted from 0 here, as the operations expect it, unlike the exported notes
    // record, which counts from 1.
    pages.push_back({{"page", i}, {"items", recs}});
  }
  return {{"pages", pages}, {"count", count}};
}

json PageTools::comment_delete(int i, int xref, std::string kind) {
  std::lock_guard hold(b_.lock());
  PdfModel& m = _page_ok(i);
  // Everything but a link is handed to the operation that deletes annotations, and its answer is
  // returned as it is.
  if (kind != "link") return b_.post("annot_delete", json::array({i, xref}));
  // Listed afresh, because the caller's list may be older than the page. A link that has gone is
  // refused before the snapshot, so no undo step is left behind.
  std::vector<LinkObj> links = uri_links(m, i);
  auto found = std::find_if(links.begin(), links.end(), [&](const LinkObj& l) { return l.xref == xref; });
  if (found == links.end()) throw UserError("That link is no longer on the page.");
  LinkObj gone = *found;
  m.snapshot();
  pdf_page* page = pdf::hold_page(m, i);
  // MuPDF's link list carries no object numbers: the link is the one with the same place and address.
  fz_link* match = nullptr;
  for (fz_link* l = page->links; l; l = l->next) {
    if (!l->uri || gone.uri != l->uri) continue;
    // The two rectangles were computed separately in floating point, so they are compared with a
    // tolerance of a hundredth of a point.
    if (std::fabs(l->rect.x0 - gone.rect.x0) < 0.01 && std::fabs(l->rect.y0 - gone.rect.y0) < 0.01 &&
        std::fabs(l->rect.x1 - gone.rect.x1) < 0.01 && std::fabs(l->rect.y1 - gone.rect.y1) < 0.01) {
      match = l;
      break;
    }
  }
  if (match) {
    guard([&](fz_context* c) { pdf_delete_link(c, page, match); });
  } else {
    // A link MuPDF did not load (no place it could read): taken out of the page's list directly.
    pdf_obj* annots = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get(c, page->obj, PDF_NAME(Annots)); });
    guard([&](fz_context* c) {
      // Runs backwards, because deleting an entry shifts the ones after it.
      for (int k = pdf_array_len(c, annots) - 1; k >= 0; --k)
        if (pdf_to_num(c, pdf_array_get(c, annots, k)) == xref) pdf_array_delete(c, annots, k);
    });
  }
  return _done(i, "Link deleted.");
}

json PageTools::insert_from_files(int i, std::vector<std::string> paths) {
  std::lock_guard hold(b_.lock());
  PdfModel& m = _page_ok(i);
  if (paths.empty()) throw UserError("Choose at least one file.");
  pdf::PageShape shape = m.shape(i);
  double pw = shape.shown_w(), ph = shape.shown_h();
  std::vector<Source> sources;
  // One unusable file refuses the whole request while the document is still unchanged, even when
  // the files before it were fine.
  for (const std::string& p : paths) {
    std::error_code ec;
    // The error_code forms answer false for a path that can't be examined, where the plain forms
    // would throw; such a path ends as FileMissing.
    if (fs::is_directory(p, ec)) throw UserError(folder_sentence(p));
    if (!fs::is_regular_file(p, ec)) throw FileMissing(p);
    std::string name = fs::path(p).filename().string();
    std::string ext = lower(fs::path(p).extension().string());
    Source s;
    if (ext == ".pdf") {
      s.pdf = std::make_unique<PdfModel>(p);
      if (s.pdf->needs_password()) throw UserError(name + " is password-protected - open it and remove the password first.");
    } else if (is_picture_file(p)) {
      std::tie(s.png, s.ratio) = picture_png(p, 2400);
    } else {
      throw UserError(name + " isn't a PDF or a picture.");
    }
    sources.push_back(std::move(s));
  }
  m.snapshot();
  // Positions count from 0: after page index 2 the first new page goes to 3. Moving at forward
  // past the inserted pages keeps the files in the order given.
  int at = i + 1, added = 0;
  try {
    for (Source& s : sources) {
      if (s.pdf) {
        int n = s.pdf->page_count();
        std::vector<int> all(static_cast<size_t>(n));
        for (int k = 0; k < n; ++k) all[static_cast<size_t>(k)] = k;
        pdf::copy_pages_to(s.pdf->doc(), all, m.doc(), at);
        at += n;
        added += n;
      } else {
        // The new page has the size of page i, turned if the picture lies the other way. With a
        // 595 x 842 page, a ratio of 1.5 gets 842 x 595. A square picture counts as wide.
        bool same = (s.ratio >= 1) == (pw >= ph);
        pdf::Obj page = picture_page(m.doc(), same ? pw : ph, same ? ph : pw, s.png, s.ratio);
        guard([&](fz_context* c) { pdf_insert_page(c, m.doc(), at, page.get()); });
        ++at;
        ++added;
      }
    }
  } catch (...) {
    // Takes back the pages already inserted; clearing the redo stack keeps the half-finished state
    // from being brought back with Redo.
    m.undo();
    m.redo_stack.clear();
    throw;
  }
  m._held_page.reset();
  std::string files = paths.size() > 1 ? std::to_string(paths.size()) + " files" : fs::path(paths[0]).filename().string();
  std::string status = "Added " + std::to_string(added) + " page" + (added == 1 ? "" : "s") + " from " + files +
                       " after page " + std::to_string(i + 1) + ".";
  // "first" is the index of the first new page counted from 0, which equals the number of page i
  // counted from 1.
  json info = _done(std::nullopt, status, {{"first", i + 1}, {"added", added}});
  return info;
}

json PageTools::page_picture(int i, double dpi) {
  std::lock_guard hold(b_.lock());
  PdfModel& m = _page_ok(i);
  fs::path source = _source();
  // The stem "Report" and index 2 give "Report_page3.png" in the document's folder, under a name
  // of its own if that one is taken.
  fs::path file = unique(source.parent_path() / (plain_stem(source) + "_page" + std::to_string(i + 1) + ".png"));
  // Infinity and NaN are replaced before the clamp, as NaN would pass through it and can't be
  // converted to int. The fraction is cut off, so 149.9 gives 149.
  int whole = static_cast<int>(std::clamp(std::isfinite(dpi) ? dpi : 200.0, 50.0, 600.0));
  // PDF space has 72 points to the inch, so 200 dpi asks for a zoom of about 2.78.
  double zoom = bounded_zoom(m.shape(i), whole / 72.0);
  std::string png = pdf::encode_png(m.render(i, zoom));
  write_file(file, png);
  return {{"saved", file.string()}, {"status", "Page " + std::to_string(i + 1) + " saved as " + file.filename().string() + "."}};
}

}  // namespace vm::editing
