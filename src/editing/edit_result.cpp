/*
 * Converts between display points and page space, names annotations for the person and builds the
 * JSON an edit answers with. The conversions and checks ask the bridge for its document at each
 * call and keep no pointer of their own. A page or annotation that isn't there leaves as a
 * UserError, so callers get no null to test for.
 */
#include "editing/edit_result.h"

#include <cmath>

#include "base/errors.h"
#include "frame/helpers.h"
#include "frame/paths.h"

namespace vm::editing {
double round2(double v) { return std::round(v * 100.0) / 100.0; }

const std::map<std::string, std::string>& annot_names() {
  static const std::map<std::string, std::string> names = {
      {"Highlight", "highlight"}, {"Underline", "underline"}, {"StrikeOut", "strike-through"},
      {"Squiggly", "squiggle"},   {"Ink", "drawing"},        {"Square", "box"},
      {"Circle", "ellipse"},      {"Line", "line"},          {"FreeText", "text box"},
      {"Text", "note"},           {"Stamp", "stamp"}};
  return names;
}

const std::map<std::string, std::string>& stamp_kinds() {
  static const std::map<std::string, std::string> kinds = {
      {"Signature", "signature"}, {"Initials", "initials"}, {"Picture", "picture"}, {"Mark", "mark"}};
  return kinds;
}

// Stamps don't go through the general table: one with the subject "Initials" gives "initials", and
// one with an unlisted subject gives "stamp". A subtype outside the table, such as "Widget", gives
// "widget".
std::string annot_kind(pdf_annot* a) {
  std::string type = pdf::annot_type_name(a);
  if (type == "Stamp") {
    auto sk = stamp_kinds().find(pdf::annot_subject(a));
    return sk == stamp_kinds().end() ? "stamp" : sk->second;
  }
  auto an = annot_names().find(type);
  return an != annot_names().end() ? an->second : lower(type);
}

bool is_markup(const std::string& t) {
  return t == "Highlight" || t == "Underline" || t == "StrikeOut" || t == "Squiggly";
}

pdf::Point EditContract::_P(int i, double x, double y) { return b_._need_doc().to_page(i, x, y, 1.0); }

pdf::Rect EditContract::_R(int i, const json& numbers) {
  // The length is tested before an element is read; numbers after the fourth are ignored.
  if (!numbers.is_array() || numbers.size() < 4) throw ArgumentError("a rectangle needs four numbers");
  double v[4];
  for (size_t k = 0; k < 4; ++k) v[k] = args::Read<double>::from(numbers.at(k));
  return b_._need_doc().rect_to_page(i, v[0], v[1], v[2], v[3], 1.0);
}

json EditContract::_D(int i, const pdf::Rect& r) {
  pdf::Rect d = b_._need_doc().rect_to_canvas(i, r, 1.0);
  return json::array({round2(d.x0), round2(d.y0), round2(d.x1), round2(d.y1)});
}

json EditContract::_done(std::optional<int> i, const std::string& status, const json& extra) {
  b_._need_doc()._held_page.reset();
  json info = b_._info();
  info["status"] = status;
  info["changed"] = i ? json::array({*i}) : json(nullptr);
  // The extra keys go in last, so one named "status" or "changed" replaces the value set above.
  for (auto it = extra.begin(); it != extra.end(); ++it) info[it.key()] = it.value();
  return info;
}

PdfModel& EditContract::_page_ok(int i) {
  PdfModel& m = b_._need_doc();
  if (i < 0 || i >= m.page_count()) throw UserError("That page doesn't exist.");
  return m;
}

pdf_annot* EditContract::_annot(int i, int xref) {
  pdf_annot* a = pdf::_refetch_annot(b_._need_doc(), i, xref);
  if (!a) throw UserError("That item is no longer on the page.");
  return a;
}

}  // namespace vm::editing

namespace vm::editing {

std::filesystem::path EditContract::_source() {
  Tab& t = b_.tab();
  // An empty path counts as no path, here and for the model. The last resort is only a place to
  // take a name and folder from; it isn't tested for existence.
  if (t.source && !t.source->empty()) return *t.source;
  if (t.model && !t.model->path.empty()) return t.model->path;
  return home_dir() / "Documents" / "Document.pdf";
}

}  // namespace vm::editing
