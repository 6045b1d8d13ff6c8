// The editor's page calls: the page layout it draws its tools over, the annotation tools
// (`annotate`), and the work on existing annotations and form fields. Positions are display
// points; every edit answers an EditResult (edit_result.h) and is one undo step, and a refused
// edit changes nothing, its undo and redo lists included.
#pragma once

#include <array>

#include "editing/edit_result.h"

namespace vm::editing {

// The program's own built-in fonts for text boxes, in the order they are offered: display name
// and MuPDF's code.
struct FontName {
  const char* name;
  const char* code;
};
extern const std::array<FontName, 6> FONTS;
const char* font_code(const std::string& display_name);  // "helv" for an unknown name
const char* known_font_code(const std::string& display_name);  // null for an unknown name

// The address a link goes to: an e-mail address gets "mailto:", a bare name "https://". Only
// web and e-mail addresses are taken: a link to a file or another program's scheme could run
// something on the reader's computer. UserError with the sentence for the person otherwise.
std::string link_address(const std::string& typed);

class EditMixin : public Feature, protected EditContract {
 public:
  explicit EditMixin(Bridge& bridge) : Feature(bridge), EditContract(bridge) {}
  void add_operations(Operations& ops) override;

  json page_layout(int i);
  json annot_delete(int i, int xref);
  json annot_text(int i, int xref, std::string text);
  json annot_move(int i, int xref, double dx, double dy);
  json annot_pickup(int i, int xref);
  json annot_place(int i, int xref, json rect);
  json image_info(std::string path);
  json set_field(int i, int xref, json value);
  // annotation_tools.cpp
  json annotate(int i, std::string kind, json geometry, json style);
  json place_on_every_page(int i, int xref);

  // A stamp of the program's own with the picture (upright as shown) over the page-space
  // rectangle; one snapshot. Answers its xref.
  int _add_stamp(int i, const pdf::Rect& r, const std::string& png, const std::string& subject);
  // The page-space rectangle for a picture: the dragged display rectangle when it is more
  // than 6 points each way, else the picture centred on the click at a modest size.
  pdf::Rect _image_rect(int i, const json& rect, const json& pt, const std::string& png);
};

}  // namespace vm::editing
