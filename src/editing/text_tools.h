// The page calls of the two retyping tools, Fix word and Edit paragraph, and of their dialog:
// what is under a point and the font that would be used (with a copy of the document's own
// font the dialog can show the words in), the dry run that says while the person types whether
// the text fits, and the two edits. Display points; each edit is one undo step.
#pragma once

#include <optional>

#include "editing/edit_result.h"
#include "pdf/text_edit.h"

namespace vm::editing {

// The font for new words of a retype: "original" (or empty) chooses by the document, so its
// own font serves only when it has every letter of the text; else one of the built-in display
// names, UserError "Unknown font." for any other.
pdf::FontChoice font_for(pdf::PdfModel& m, int i, const std::string& choice, const std::string& font, int flags,
                         const std::string& text);

class TextTools : public Feature, protected EditContract {
 public:
  explicit TextTools(Bridge& bridge) : Feature(bridge), EditContract(bridge) {}
  void add_operations(Operations& ops) override;

  json text_info(int i, double x, double y);
  json fix_text(int i, double x, double y, std::string text, std::optional<double> size, std::string font);
  json paragraph_fit(int i, double x, double y, std::string text, double size, std::optional<int> align,
                     std::string font);
  json edit_paragraph(int i, double x, double y, std::string text, double size, std::optional<int> align,
                      std::string font, bool keep_original);

  // The font report of the dialog for a font name, flags and the text to be written.
  json _font_report(pdf::PdfModel& m, int i, const std::string& font, int flags, const std::string& text);
  // font_for, for the page calls.
  pdf::FontChoice _font_for(pdf::PdfModel& m, int i, const std::string& choice, const std::string& font, int flags,
                            const std::string& text);
};

}  // namespace vm::editing
