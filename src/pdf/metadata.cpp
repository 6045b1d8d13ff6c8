/*
 * Lists the text a PDF carries beside its page content, in annotation notes, the Info dictionary
 * and the XMP packet, and cuts a given value out of it. The listing functions skip blank text and
 * change nothing. The removing functions share one matcher, which cuts whole items and reports a
 * hit, and they write back to the document after a hit. A note is addressed by page and object
 * number, the number its listing gives.
 */
#include "pdf/metadata.h"

#include <pugixml.hpp>

#include <cctype>
#include <utility>

#include "pdf/annotations.h"

namespace vm::pdf {
namespace {

// Bytes from 0x80 up count as part of a word, so a value next to a non-ASCII UTF-8 letter is not a
// whole item.
bool word_byte(unsigned char c) { return std::isalnum(c) || c >= 0x80 || c == '@' || c == '_'; }

// `text` with every `value` that stands as a whole item (no letter or digit joined on either
// side, as the finder matches) cut out; `hit` tells whether there was one.
std::string without(std::string text, const std::string& value, bool& hit) {
  // An empty value can match without shortening the text, which would keep the loop below at the
  // same place.
  if (value.empty()) return text;
  // After a cut the search goes on at the same position, where the following text now stands. With
  // the value "Ann", "Ann, Anna" becomes ", Anna": the second match is followed by a letter and
  // stays.
  for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at)) {
    bool alone = (at == 0 || !word_byte(static_cast<unsigned char>(text[at - 1]))) &&
                 (at + value.size() >= text.size() || !word_byte(static_cast<unsigned char>(text[at + value.size()])));
    if (!alone) {
      ++at;
      continue;
    }
    text.erase(at, value.size());
    hit = true;
  }
  return text;
}

// Gives the spelling a value has inside XML, so that it can be found in the raw packet: "R&D"
// becomes "R&amp;D".
std::string xml_escaped(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// Key k of the dictionary and its value as text, when the value is a string; null otherwise.
// The texts belong to the objects.
std::pair<const char*, const char*> string_entry(pdf_obj* dict, int k) {
  return guarded<std::pair<const char*, const char*>>([&](fz_context* c) {
    pdf_obj* v = pdf_dict_get_val(c, dict, k);
    if (!pdf_is_string(c, v)) return std::pair<const char*, const char*>{nullptr, nullptr};
    return std::pair<const char*, const char*>{pdf_to_name(c, pdf_dict_get_key(c, dict, k)), pdf_to_text_string(c, v)};
  });
}

pdf_obj* info_dict(PdfModel& m) {
  return guarded<pdf_obj*>([&](fz_context* c) {
    pdf_obj* info = pdf_dict_get(c, pdf_trailer(c, m.doc()), PDF_NAME(Info));
    return pdf_is_dict(c, info) ? info : nullptr;
  });
}

pdf_obj* xmp_stream(PdfModel& m) {
  return guarded<pdf_obj*>([&](fz_context* c) {
    pdf_obj* x = pdf_dict_get(c, pdf_dict_get(c, pdf_trailer(c, m.doc()), PDF_NAME(Root)), PDF_NAME(Metadata));
    return pdf_is_stream(c, x) ? x : nullptr;
  });
}

// Walks the tree depth first and takes attribute values as well as element text, since XMP may
// store a property either way.
void xmp_texts(const pugi::xml_node& node, std::vector<DetailText>& out) {
  for (const pugi::xml_attribute& a : node.attributes()) {
    std::string name = a.name();
    // Namespace declarations and the rdf: and xml: attributes are markup, not details of the
    // document.
    if (name.rfind("xmlns", 0) == 0 || name.rfind("rdf:", 0) == 0 || name.rfind("xml:", 0) == 0) continue;
    if (!blank(a.value())) out.push_back({"XMP", name, a.value()});
  }
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      if (blank(child.value())) continue;
      // rdf:li and rdf:Alt hold the values of the element two levels up.
      pugi::xml_node named = node;
      while (named && std::string(named.name()).rfind("rdf:", 0) == 0) named = named.parent();
      out.push_back({"XMP", named ? named.name() : node.name(), child.value()});
    } else if (child.type() == pugi::node_element) {
      xmp_texts(child, out);
    }
  }
}

bool is_note(fz_context* c, pdf_annot* a) {
  switch (pdf_annot_type(c, a)) {
    case PDF_ANNOT_WIDGET:
    case PDF_ANNOT_FREE_TEXT:
    case PDF_ANNOT_POPUP:
    case PDF_ANNOT_LINK: return false;
    default: return true;
  }
}

}  // namespace

std::vector<NoteText> note_texts(PdfModel& m, int i) {
  pdf_page* page = hold_page(m, i);
  fz_matrix to_page = m.fitz_to_page(i);
  std::vector<NoteText> out;
  for (pdf_annot* a = guarded<pdf_annot*>([&](fz_context* c) { return pdf_first_annot(c, page); }); a;
       a = guarded<pdf_annot*>([&](fz_context* c) { return pdf_next_annot(c, a); })) {
    fz_rect r = fz_empty_rect;
    int xref = 0;
    // Null for annotations that are not notes, which the test below then skips together with those
    // without text.
    const char* t = guarded<const char*>([&](fz_context* c) -> const char* {
      if (!is_note(c, a)) return nullptr;
      r = fz_transform_rect(pdf_bound_annot(c, a), to_page);
      xref = pdf_to_num(c, pdf_annot_obj(c, a));
      return pdf_annot_contents(c, a);
    });
    if (t && !blank(t)) out.push_back({xref, {r.x0, r.y0, r.x1, r.y1}, t});
  }
  return out;
}

bool remove_from_note(PdfModel& m, int i, int xref, const std::string& value) {
  pdf_annot* a = _refetch_annot(m, i, xref);
  if (!a) return false;
  const char* t = guarded<const char*>([&](fz_context* c) { return pdf_annot_contents(c, a); });
  bool hit = false;
  std::string kept = without(t ? t : "", value, hit);
  // Without a match the annotation stays untouched, rich text and popup included.
  if (!hit) return false;
  guard([&](fz_context* c) {
    pdf_obj* obj = pdf_annot_obj(c, a);
    pdf_dict_put_text_string(c, obj, PDF_NAME(Contents), kept.c_str());
    // The rich-text copy of the same words would keep them.
    pdf_dict_del(c, obj, PDF_NAME(RC));
    // A popup may carry its own copy of the text; it is rewritten where it exists and not added
    // where it doesn't.
    pdf_obj* popup = pdf_dict_get(c, obj, PDF_NAME(Popup));
    if (pdf_is_dict(c, popup) && pdf_dict_get(c, popup, PDF_NAME(Contents)))
      pdf_dict_put_text_string(c, popup, PDF_NAME(Contents), kept.c_str());
    pdf_dirty_annot(c, a);
  });
  return true;
}

std::vector<DetailText> document_details(PdfModel& m) {
  std::vector<DetailText> out;
  if (pdf_obj* info = info_dict(m)) {
    int n = guarded<int>([&](fz_context* c) { return pdf_dict_len(c, info); });
    for (int k = 0; k < n; ++k) {
      auto [key, text] = string_entry(info, k);
      if (key && text && !blank(text)) out.push_back({"Info", key, text});
    }
  }
  if (pdf_obj* xmp = xmp_stream(m)) {
    Buffer bytes(guarded<fz_buffer*>([&](fz_context* c) { return pdf_load_stream(c, xmp); }));
    std::string packet = to_string(bytes.get());
    pugi::xml_document doc;
    // A packet that does not parse adds nothing, and the Info entries found before it are still
    // returned.
    if (doc.load_buffer(packet.data(), packet.size(), pugi::parse_default)) xmp_texts(doc, out);
  }
  return out;
}

bool remove_from_details(PdfModel& m, const std::string& value) {
  if (value.empty()) return false;
  bool hit = false;
  if (pdf_obj* info = info_dict(m)) {
    int n = guarded<int>([&](fz_context* c) { return pdf_dict_len(c, info); });
    // Runs from the last entry down, so that a deletion disturbs places already visited and no
    // entry is skipped.
    for (int k = n - 1; k >= 0; --k) {
      auto [key, text] = string_entry(info, k);
      if (!key || !text) continue;
      // Kept apart from the overall hit, so that an entry without the value is not rewritten
      // because an earlier one had it.
      bool here = false;
      std::string kept = without(text, value, here);
      if (!here) continue;
      hit = true;
      // The key's text belongs to the dictionary, and deleting the entry may free it, so the name
      // is copied first.
      const std::string name = key;
      // An entry with nothing but white space left is deleted whole instead of being kept empty.
      const bool gone = blank(kept);
      guard([&](fz_context* c) {
        if (gone) pdf_dict_dels(c, info, name.c_str());
        else pdf_dict_puts_drop(c, info, name.c_str(), pdf_new_text_string(c, kept.c_str()));
      });
    }
  }
  if (pdf_obj* xmp = xmp_stream(m)) {
    Buffer bytes(guarded<fz_buffer*>([&](fz_context* c) { return pdf_load_stream(c, xmp); }));
    bool here = false;
    // The packet is edited as text, not parsed and written anew, so the rest of it keeps its
    // bytes. The first pass cuts the value as given, the second its escaped spelling; either sets
    // the flag.
    std::string packet = without(without(to_string(bytes.get()), value, here), xml_escaped(value), here);
    if (here) {
      hit = true;
      Buffer kept(guarded<fz_buffer*>([&](fz_context* c) {
        return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(packet.data()), packet.size());
      }));
      // The final 0 says that the new bytes are not compressed, matching the decoded data they
      // were made from.
      guard([&](fz_context* c) { pdf_update_stream(c, m.doc(), xmp, kept.get(), 0); });
    }
  }
  return hit;
}

}  // namespace vm::pdf
