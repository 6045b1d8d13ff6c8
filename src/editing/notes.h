// Notes: a note and a colour on a text mark (kept in the PDF as the mark's comment and colour,
// so other PDF programs show them), the document's own notes box (kept in its memory, not in
// the PDF) and the export of all of it, with the bookmarks, as Markdown or JSON.
#pragma once

#include <string>
#include <vector>

#include "editing/edit_result.h"

namespace vm::editing {

// The name of the listed colour nearest to "#rrggbb" ("yellow", "dark blue", ...); "" for "".
std::string colour_name(const std::string& hex);
// Every run of white space one blank, the ends trimmed.
std::string one_line(const std::string& text);
// The page's words whose centres lie inside the mark's areas (its quadrilaterals, or its
// rectangle), widened by a point, joined by blanks. Page space on both sides.
std::string words_under(PdfModel& m, int i, pdf_annot* mark, const std::vector<pdf::Word>& words);
// The stroke colour of the annotation as "#rrggbb", "" when it has none.
std::string annot_colour_hex(pdf_annot* annot);
// The Markdown text of a notes record (see NotesMixin::_notes_data).
std::string notes_markdown(const json& record);

class NotesMixin : public Feature, protected EditContract {
 public:
  explicit NotesMixin(Bridge& bridge) : Feature(bridge), EditContract(bridge) {}
  void add_operations(Operations& ops) override;

  json annot_note(int i, int xref, std::optional<std::string> text);
  json annot_colour(int i, int xref, std::optional<std::string> colour);
  json doc_notes(json text);
  json export_notes(std::optional<std::string> fmt, std::optional<std::string> path);

  // {app, document, exported, exported_label, notes, bookmarks, pages: [{page, items}]}.
  nlohmann::ordered_json _notes_data();
};

}  // namespace vm::editing
