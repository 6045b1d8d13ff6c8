// The edit contract shared by every editing feature: positions with the page are display points
// (the page as shown, rotation applied, zoom 1), and every edit answers an EditResult: the
// DocumentInfo plus `status`, `changed` and the operation's own keys, built in one place.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "frame/bridge.h"
#include "pdf/annotations.h"

namespace vm::editing {

// PDF annotation subtype -> the word the page and the person see ("StrikeOut" -> "strike-through").
const std::map<std::string, std::string>& annot_names();
// A stamp's subject -> its kind (the program's own picture stamps).
const std::map<std::string, std::string>& stamp_kinds();
// The word for the annotation: a stamp by its subject ("stamp" for others), else annot_names,
// else the subtype in small letters.
std::string annot_kind(pdf_annot* annot);
// The four text marks (highlight, underline, strike-out, squiggly): they carry notes and colours.
bool is_markup(const std::string& type);
// Rounded to 2 decimals, as display numbers are.
double round2(double v);

class EditContract {
 public:
  explicit EditContract(Bridge& bridge) : b_(bridge) {}

  // The page-space point of a display point.
  pdf::Point _P(int i, double x, double y);
  // The normalised page-space rectangle of the first four numbers of the list, taken as display
  // corners. ArgumentError when the list holds fewer than four numbers.
  pdf::Rect _R(int i, const json& numbers);
  // The display rectangle [x0, y0, x1, y1], rounded to 2 decimals.
  json _D(int i, const pdf::Rect& r);
  // The EditResult; `changed` is [i], or null without a page. Releases the kept page first.
  json _done(std::optional<int> i, const std::string& status, const json& extra = json::object());
  // The tab's model; UserError "That page doesn't exist." unless 0 <= i < page count.
  PdfModel& _page_ok(int i);
  // The annotation with that xref on page i, its page kept; UserError "That item is no longer
  // on the page." when it is gone.
  pdf_annot* _annot(int i, int xref);
  // The file a document's exports are named after: the tab's source, else the model's path,
  // else Document.pdf in the Documents folder.
  std::filesystem::path _source();
  // The page's listed pictures (pictures.cpp): {k, xref, rect, w, h, page_sized}, tiny ones left
  // out; k counts every placement of the page's content walk.
  json _pictures(int i);

 protected:
  Bridge& b_;
};

}  // namespace vm::editing
