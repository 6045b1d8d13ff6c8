#include "pdf/forms.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/errors.h"
#include "base/text.h"

namespace vm::pdf {
namespace {

FieldKind kind_of(int type) {
  switch (type) {
    case PDF_WIDGET_TYPE_TEXT: return FieldKind::Text;
    case PDF_WIDGET_TYPE_CHECKBOX: return FieldKind::Check;
    case PDF_WIDGET_TYPE_RADIOBUTTON: return FieldKind::Radio;
    case PDF_WIDGET_TYPE_COMBOBOX: return FieldKind::Combo;
    case PDF_WIDGET_TYPE_LISTBOX: return FieldKind::List;
    case PDF_WIDGET_TYPE_SIGNATURE: return FieldKind::Signature;
    case PDF_WIDGET_TYPE_BUTTON: return FieldKind::Button;
    default: return FieldKind::Other;
  }
}

std::string text_of(const char* s) { return s ? s : ""; }

// The widget's own state is on: its appearance state names something other than Off.
bool is_on(pdf_obj* obj) {
  const char* as = guarded<const char*>([&](fz_context* c) { return pdf_to_name(c, pdf_dict_get(c, obj, PDF_NAME(AS))); });
  return as && *as && std::strcmp(as, "Off") != 0;
}

// The field object that holds the value: the widget or the first of its parents with a value,
// else the topmost of them. MuPDF calls only, for use inside a guard.
pdf_obj* value_holder(fz_context* c, pdf_obj* obj) {
  pdf_obj* holder = obj;
  for (int depth = 0; depth < 32 && !pdf_dict_get(c, holder, PDF_NAME(V)) && pdf_dict_get(c, holder, PDF_NAME(Parent));
       ++depth)
    holder = pdf_dict_get(c, holder, PDF_NAME(Parent));
  return holder;
}

// MuPDF's value setter stores a button's state as text; form-data readers take a button's
// value only as a name, and read a box holding text as not ticked.
void name_button_value(pdf_obj* obj, const std::string& state) {
  guard([&](fz_context* c) {
    pdf_obj* holder = value_holder(c, obj);
    if (pdf_is_string(c, pdf_dict_get(c, holder, PDF_NAME(V)))) pdf_dict_put_name(c, holder, PDF_NAME(V), state.c_str());
  });
}

// Viewers mark a list box's chosen option by its index (/I) and a highlighted row; MuPDF keeps
// the old index and draws every row alike. `chosen` is the option's index, or none.
void mark_chosen(PdfModel& m, pdf_annot* w, int type, std::optional<size_t> chosen, const std::string& shown) {
  pdf_document* doc = m.doc();
  pdf_obj* obj = guarded<pdf_obj*>([&](fz_context* c) { return pdf_annot_obj(c, w); });
  guard([&](fz_context* c) {
    pdf_obj* holder = value_holder(c, obj);
    if (!chosen) {
      pdf_dict_del(c, holder, PDF_NAME(I));
      if (holder != obj) pdf_dict_del(c, obj, PDF_NAME(I));
    } else if (type == PDF_WIDGET_TYPE_LISTBOX || pdf_dict_get(c, holder, PDF_NAME(I))) {
      pdf_obj* index = pdf_dict_put_array(c, holder, PDF_NAME(I), 1);
      pdf_array_push_int(c, index, static_cast<int64_t>(*chosen));
    }
  });
  if (type != PDF_WIDGET_TYPE_LISTBOX || !chosen) return;

  // The chosen row as the appearance draws it, found by its text; in the appearance's own space.
  TextPage text(guarded<fz_stext_page*>([&](fz_context* c) { return pdf_new_stext_page_from_annot(c, w, nullptr); }));
  fz_matrix to_form = guarded<fz_matrix>([&](fz_context* c) {
    fz_matrix page_ctm;
    pdf_page_transform(c, pdf_annot_page(c, w), nullptr, &page_ctm);
    return fz_invert_matrix(fz_concat(pdf_annot_transform(c, w), page_ctm));
  });
  struct Row {
    std::string text;
    double baseline, size;
  };
  std::vector<Row> rows;
  for (fz_stext_block* b = text.get()->first_block; b; b = b->next) {
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
      if (!l->first_char) continue;
      Row r{"", fz_transform_point(l->first_char->origin, to_form).y,
            l->first_char->size * std::sqrt(std::fabs(to_form.a * to_form.d - to_form.b * to_form.c))};
      for (fz_stext_char* ch = l->first_char; ch; ch = ch->next) r.text += utf8(static_cast<char32_t>(ch->c));
      r.text = strip(r.text);
      rows.push_back(std::move(r));
    }
  }
  auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.text == shown; });
  pdf_obj* ap = guarded<pdf_obj*>([&](fz_context* c) { return pdf_annot_ap(c, w); });
  if (row == rows.end() || !ap) return;
  // The row is one line pitch tall and reaches a quarter of the size below its baseline, so the
  // letters' tails stay on it.
  double pitch = 1.15 * row->size;
  if (rows.size() > 1) pitch = std::fabs(rows[0].baseline - rows[1].baseline);
  Rect bbox{};
  double border = 1;
  guard([&](fz_context* c) {
    fz_rect r = pdf_dict_get_rect(c, ap, PDF_NAME(BBox));
    bbox = {r.x0, r.y0, r.x1, r.y1};
    pdf_obj* bs = pdf_dict_get(c, obj, PDF_NAME(BS));
    if (pdf_is_number(c, pdf_dict_get(c, bs, PDF_NAME(W)))) border = pdf_dict_get_real(c, bs, PDF_NAME(W));
  });
  border = std::clamp(border, 0.0, std::min(bbox.width(), bbox.height()) / 4);
  double y0 = std::max(bbox.y0 + border, row->baseline - 0.25 * row->size);
  double y1 = std::min(bbox.y1 - border, row->baseline - 0.25 * row->size + pitch);
  if (y1 <= y0) return;
  Buffer old(guarded<fz_buffer*>([&](fz_context* c) { return pdf_load_stream(c, ap); }));
  std::string content = to_string(old.get());
  // Under the text, inside the clip MuPDF sets round it.
  size_t at = content.find("\nBT\n");
  if (at == std::string::npos) return;
  char fill[160];
  std::snprintf(fill, sizeof fill, "\nq 0.6 0.757 0.855 rg %.3f %.3f %.3f %.3f re f Q", bbox.x0 + border, y0,
                bbox.width() - 2 * border, y1 - y0);
  content.insert(at, fill);
  Buffer fresh(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  }));
  guard([&](fz_context* c) { pdf_update_stream(c, doc, ap, fresh.get(), 0); });
}

// Empties a field's value: MuPDF's own setter first; when that fails, the parent field that
// holds the value is emptied directly.
void _clear_field(PdfModel& m, pdf_annot* w) {
  pdf_document* doc = m.doc();
  try {
    guard([&](fz_context* c) { pdf_set_annot_field_value(c, doc, w, "", 1); });
  } catch (const MupdfError&) {
    pdf_obj* obj = guarded<pdf_obj*>([&](fz_context* c) { return pdf_annot_obj(c, w); });
    guard([&](fz_context* c) {
      pdf_obj* holder = obj;
      pdf_obj* v = pdf_dict_get(c, obj, PDF_NAME(V));
      pdf_obj* parent = pdf_dict_get(c, obj, PDF_NAME(Parent));
      if ((!v || pdf_is_null(c, v)) && parent) holder = parent;
      pdf_dict_put_text_string(c, holder, PDF_NAME(V), "");
    });
  }
  guard([&](fz_context* c) { pdf_update_annot(c, w); });
}

}  // namespace

pdf_annot* find_widget(PdfModel& m, int i, int xref) {
  pdf_page* page = hold_page(m, i);
  return guarded<pdf_annot*>([&](fz_context* c) {
    for (pdf_annot* w = pdf_first_widget(c, page); w; w = pdf_next_widget(c, w))
      if (pdf_to_num(c, pdf_annot_obj(c, w)) == xref) return w;
    return static_cast<pdf_annot*>(nullptr);
  });
}

FieldInfo field_info(PdfModel& m, int i, pdf_annot* w) {
  FieldInfo f;
  pdf_obj* obj = guarded<pdf_obj*>([&](fz_context* c) { return pdf_annot_obj(c, w); });
  int type = 0;
  const char* tip = nullptr;
  const char* value = nullptr;
  char* name = nullptr;
  int is_signed = 0;
  guard([&](fz_context* c) {
    type = pdf_widget_type(c, w);
    f.xref = pdf_to_num(c, obj);
    f.flags = pdf_field_flags(c, obj);
    tip = pdf_to_text_string(c, pdf_dict_get_inheritable(c, obj, PDF_NAME(TU)));
    value = pdf_field_value(c, obj);
    pdf_obj* v = pdf_dict_get_inheritable(c, obj, PDF_NAME(V));
    is_signed = v && !pdf_is_null(c, v);
  });
  // Copied out before the next MuPDF call can move what they point at.
  std::string tip_text = text_of(tip), value_text = text_of(value);
  name = guarded<char*>([&](fz_context* c) { return pdf_field_name(c, obj); });
  f.name = text_of(name);
  fz_free(ctx(), name);
  f.kind = kind_of(type);
  f.tooltip = tip_text;
  f.label = !tip_text.empty() ? tip_text : f.name;
  f.value = value_text;
  f.stored = value_text;
  f.rect = annot_rect(m, i, w);
  f.checked = (f.kind == FieldKind::Check || f.kind == FieldKind::Radio) && is_on(obj);
  f.is_signed = f.kind == FieldKind::Signature && is_signed;
  if (f.kind == FieldKind::Text || f.kind == FieldKind::Combo || f.kind == FieldKind::List) {
    float size = 0;
    int n = 0;
    float colour[4];
    const char* font = nullptr;
    try {
      guard([&](fz_context* c) { pdf_annot_default_appearance(c, w, &font, &size, &n, colour); });
    } catch (const MupdfError&) {
      size = 0;
    }
    f.size = size;
    f.maxlen = guarded<int>([&](fz_context* c) { return pdf_text_widget_max_len(c, w); });
    if (f.kind != FieldKind::Text) {
      int count = guarded<int>([&](fz_context* c) { return pdf_choice_widget_options(c, w, 0, nullptr); });
      if (count > 0) {
        std::vector<const char*> options(static_cast<size_t>(count), nullptr);
        const char** ov = options.data();
        guard([&](fz_context* c) { pdf_choice_widget_options(c, w, 0, ov); });
        for (const char* o : options) f.choices.push_back(text_of(o));
        guard([&](fz_context* c) { pdf_choice_widget_options(c, w, 1, ov); });
        for (const char* o : options) f.exports.push_back(text_of(o));
        // The value is the text the person sees, as the choices are.
        auto it = std::find(f.exports.begin(), f.exports.end(), f.value);
        if (it != f.exports.end() && std::find(f.choices.begin(), f.choices.end(), f.value) == f.choices.end())
          f.value = f.choices[static_cast<size_t>(it - f.exports.begin())];
      }
    }
  }
  return f;
}

std::vector<FieldInfo> page_fields(PdfModel& m, int i) {
  pdf_page* page = hold_page(m, i);
  std::vector<pdf_annot*> widgets;
  for (pdf_annot* w = guarded<pdf_annot*>([&](fz_context* c) { return pdf_first_widget(c, page); }); w;
       w = guarded<pdf_annot*>([&](fz_context* c) { return pdf_next_widget(c, w); }))
    widgets.push_back(w);
  std::vector<FieldInfo> out;
  for (pdf_annot* w : widgets) out.push_back(field_info(m, i, w));
  return out;
}

void set_widget(PdfModel& m, int i, int xref, const FieldValue& value, bool own_step) {
  if (!find_widget(m, i, xref)) throw ValueError("Form field not found.");
  if (own_step) m.snapshot();
  pdf_annot* w = find_widget(m, i, xref);
  pdf_document* doc = m.doc();
  int type = guarded<int>([&](fz_context* c) { return pdf_widget_type(c, w); });
  pdf_obj* obj = guarded<pdf_obj*>([&](fz_context* c) { return pdf_annot_obj(c, w); });
  if (type == PDF_WIDGET_TYPE_CHECKBOX || type == PDF_WIDGET_TYPE_RADIOBUTTON) {
    bool on = value.tick.value_or(false);
    const char* on_state = guarded<const char*>([&](fz_context* c) {
      return pdf_to_name(c, pdf_button_field_on_state(c, obj));
    });
    std::string state = on ? text_of(on_state) : "Off";
    if (state.empty()) state = "Yes";
    guard([&](fz_context* c) { pdf_set_annot_field_value(c, doc, w, state.c_str(), 1); });
    // Whatever the setter made of it, the widget must end in the state asked for.
    if (is_on(obj) != on) guard([&](fz_context* c) { pdf_toggle_widget(c, w); });
    name_button_value(obj, state);
    guard([&](fz_context* c) { pdf_update_annot(c, w); });
  } else if (value.text.empty()) {
    _clear_field(m, w);
    if (type == PDF_WIDGET_TYPE_COMBOBOX || type == PDF_WIDGET_TYPE_LISTBOX) mark_chosen(m, w, type, std::nullopt, "");
  } else {
    const std::string& text = value.text;
    guard([&](fz_context* c) {
      pdf_set_annot_field_value(c, doc, w, text.c_str(), 1);
      pdf_update_annot(c, w);
    });
    // A choice that stands for another value keeps that value, while the box goes on showing
    // the choice's own text.
    if (type == PDF_WIDGET_TYPE_COMBOBOX || type == PDF_WIDGET_TYPE_LISTBOX) {
      FieldInfo f = field_info(m, i, w);
      auto it = std::find(f.choices.begin(), f.choices.end(), text);
      const size_t k = static_cast<size_t>(it - f.choices.begin());
      if (it != f.choices.end() && k < f.exports.size() && f.exports[k] != text) {
        const std::string& stands_for = f.exports[k];
        guard([&](fz_context* c) { pdf_dict_put_text_string(c, value_holder(c, obj), PDF_NAME(V), stands_for.c_str()); });
      }
      // A value given as what a choice stands for picks that choice too.
      if (it == f.choices.end()) {
        auto e = std::find(f.exports.begin(), f.exports.end(), text);
        if (e != f.exports.end()) it = f.choices.begin() + (e - f.exports.begin());
      }
      std::optional<size_t> chosen;
      if (it != f.choices.end()) chosen = static_cast<size_t>(it - f.choices.begin());
      mark_chosen(m, w, type, chosen, chosen ? f.choices[*chosen] : text);
    }
  }
}

void empty_fields_under(PdfModel& m, int i, const std::vector<Rect>& areas) {
  std::vector<int> hit;
  for (const FieldInfo& f : page_fields(m, i)) {
    if (f.kind != FieldKind::Text && f.kind != FieldKind::Combo) continue;
    if (std::any_of(areas.begin(), areas.end(), [&](const Rect& r) { return r.normalised().intersects(f.rect); }))
      hit.push_back(f.xref);
  }
  pdf_document* doc = m.doc();
  std::vector<std::pair<int, int>> elsewhere;  // (page, xref) of the same fields' other widgets
  for (int xref : hit) {
    pdf_annot* w = find_widget(m, i, xref);
    if (!w) continue;
    _clear_field(m, w);
    pdf_obj* obj = guarded<pdf_obj*>([&](fz_context* c) { return pdf_annot_obj(c, w); });
    // Up to the field that holds the value, dropping the copies of it kept beside.
    pdf_obj* holder = obj;
    for (int depth = 0; depth < 32; ++depth) {
      pdf_obj* up = guarded<pdf_obj*>([&](fz_context* c) {
        pdf_dict_del(c, holder, PDF_NAME(DV));
        pdf_dict_dels(c, holder, "RV");
        return pdf_dict_get(c, holder, PDF_NAME(V)) ? nullptr : pdf_dict_get(c, holder, PDF_NAME(Parent));
      });
      if (!up) break;
      holder = up;
    }
    // Every widget under that field shows the value.
    std::vector<std::pair<pdf_obj*, int>> todo{{holder, 0}};
    for (size_t seen = 0; !todo.empty() && seen < 10000; ++seen) {
      auto [o, depth] = todo.back();
      todo.pop_back();
      const int kids = guarded<int>([&](fz_context* c) {
        pdf_obj* k = pdf_dict_get(c, o, PDF_NAME(Kids));
        return pdf_is_array(c, k) ? pdf_array_len(c, k) : -1;
      });
      if (kids >= 0) {
        for (int k = 0; k < kids && depth < 32; ++k)
          todo.emplace_back(guarded<pdf_obj*>([&](fz_context* c) {
            return pdf_array_get(c, pdf_dict_get(c, o, PDF_NAME(Kids)), k);
          }), depth + 1);
        continue;
      }
      if (o == obj) continue;
      int page = -2, num = 0;
      guard([&](fz_context* c) {
        if (!pdf_name_eq(c, pdf_dict_get(c, o, PDF_NAME(Subtype)), PDF_NAME(Widget))) return;
        num = pdf_to_num(c, o);
        pdf_obj* p = pdf_dict_get(c, o, PDF_NAME(P));
        page = p ? pdf_lookup_page_number(c, doc, p) : -1;
        // One whose page isn't known loses its appearance: what it showed is no longer the value.
        if (page < 0) pdf_dict_del(c, o, PDF_NAME(AP));
      });
      if (page >= 0) elsewhere.emplace_back(page, num);
    }
    // Drawn again even when the value was empty already: an old appearance may show other text.
    w = find_widget(m, i, xref);
    if (w) guard([&](fz_context* c) {
      pdf_dirty_annot(c, w);
      pdf_update_annot(c, w);
    });
  }
  for (const auto& [page, xref] : elsewhere) {
    pdf_annot* w = find_widget(m, page, xref);
    if (w) guard([&](fz_context* c) {
      pdf_dirty_annot(c, w);
      pdf_update_annot(c, w);
    });
  }
}

}  // namespace vm::pdf
