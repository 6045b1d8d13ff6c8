// Form fields (widgets) of a page: listing them and filling them in. A field is identified
// across calls by its widget's object number (xref), as annotations are.
// Every function may throw MupdfError.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pdf/annotations.h"

namespace vm::pdf {

// MuPDF's widget types.
enum class FieldKind { Text, Check, Radio, Combo, List, Signature, Button, Other };

struct FieldInfo {
  int xref = 0;
  FieldKind kind = FieldKind::Other;
  std::string label;  // tool tip, else the field's name, else empty
  std::string tooltip;
  std::string name;   // the field's full name
  Rect rect;          // page space
  int flags = 0;      // the field flags (/Ff)
  bool checked = false;   // check box, radio button: this widget is on
  bool is_signed = false; // signature: its value is present and not null
  std::string value;   // as the person sees it: a choice's display text where it has one
  std::string stored;  // the value as the file holds it: a choice's export value
  std::vector<std::string> choices;  // display texts
  std::vector<std::string> exports;  // the value each choice stands for (its text when it has none)
  double size = 0;    // text size of its appearance, 0 when none
  int maxlen = 0;
  bool readonly() const { return flags & 1; }
};

// The widgets of page i, in MuPDF's order.
std::vector<FieldInfo> page_fields(PdfModel& m, int i);

// The widget of page i with that xref, page kept in m._held_page; null when gone.
pdf_annot* find_widget(PdfModel& m, int i, int xref);
FieldInfo field_info(PdfModel& m, int i, pdf_annot* widget);

// A value for a field: a tick (check box, radio button) or a text (null: empty).
struct FieldValue {
  std::optional<bool> tick;
  std::string text;
};

// Sets the field and renews its appearance; one snapshot, unless `own_step` is false (part of
// the caller's step). A check box or radio button is switched to its own "on" state for a true
// value, else off; any other field takes the text. ValueError "Form field not found." before
// any snapshot when the widget is gone.
void set_widget(PdfModel& m, int i, int xref, const FieldValue& value, bool own_step = true);

// No snapshot. Empties every text box and drop-down list of page i whose rectangle meets an
// area, read-only ones too, with the default and rich-text values kept beside the value, and
// draws each of its widgets again on every page. Redaction leaves form fields alone, so without
// this their text would stay in the file (and on top) under the black box.
void empty_fields_under(PdfModel& m, int i, const std::vector<Rect>& areas);

}  // namespace vm::pdf
