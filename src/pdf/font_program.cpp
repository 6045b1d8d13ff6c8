/*
 * Finds the fonts a page can reach through its resources and takes an embedded font program out of
 * the PDF. Listing goes from the page's resource dictionary through the forms nested in it, with
 * sets of object numbers shared across the recursion. Extraction goes from a font to its
 * descriptor, picks a program stream there and loads it. TrueType bytes take one more step: their
 * character map is compared with what the PDF says its codes mean, and when the two disagree the
 * file is rebuilt around a new map.
 */
#include "pdf/font_program.h"

#include <algorithm>
#include <map>
#include <set>

namespace vm::pdf {
namespace {

pdf_obj* get(pdf_obj* dict, pdf_obj* key) {
  return guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get(c, dict, key); });
}

// Depth first: the fonts of this dictionary are listed before those of its forms. Both sets travel
// through the whole recursion, so a numbered font or form shared by several dictionaries is taken
// at its first place.
void collect(pdf_obj* resources, std::vector<PageFont>& out, std::set<int>& seen_fonts, std::set<int>& seen_forms,
             int depth) {
  // The page's own resources are depth 0, so forms nested up to twelve deep are read. A form
  // without resources ends at the null test.
  if (!resources || depth > 12) return;
  pdf_obj* fonts = get(resources, PDF_NAME(Font));
  int n = guarded<int>([&](fz_context* c) { return pdf_is_dict(c, fonts) ? pdf_dict_len(c, fonts) : 0; });
  for (int k = 0; k < n; ++k) {
    pdf_obj* ref = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get_val(c, fonts, k); });
    int xref = guarded<int>([&](fz_context* c) { return pdf_is_indirect(c, ref) ? pdf_to_num(c, ref) : 0; });
    // A font written in place has number 0 and skips the duplicate test, or the first such font
    // would hide the rest.
    if (xref && !seen_fonts.insert(xref).second) continue;
    pdf_obj* dict = guarded<pdf_obj*>([&](fz_context* c) { return pdf_resolve_indirect(c, ref); });
    if (!guarded<int>([&](fz_context* c) { return pdf_is_dict(c, dict); })) continue;
    const char* base = guarded<const char*>([&](fz_context* c) { return pdf_dict_get_name(c, dict, PDF_NAME(BaseFont)); });
    out.push_back({xref, base ? base : "", dict, xref ? ref : nullptr});
  }
  pdf_obj* xobjects = get(resources, PDF_NAME(XObject));
  n = guarded<int>([&](fz_context* c) { return pdf_is_dict(c, xobjects) ? pdf_dict_len(c, xobjects) : 0; });
  for (int k = 0; k < n; ++k) {
    pdf_obj* ref = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get_val(c, xobjects, k); });
    int num = guarded<int>([&](fz_context* c) { return pdf_to_num(c, ref); });
    // The number is noted before the object's kind is known, so a repeated image is skipped too,
    // and a form that draws itself does not recurse again.
    if (num && !seen_forms.insert(num).second) continue;
    pdf_obj* form = guarded<pdf_obj*>([&](fz_context* c) { return pdf_resolve_indirect(c, ref); });
    bool is_form = guarded<int>([&](fz_context* c) {
      return pdf_name_eq(c, pdf_dict_get(c, form, PDF_NAME(Subtype)), PDF_NAME(Form));
    });
    if (is_form) collect(get(form, PDF_NAME(Resources)), out, seen_fonts, seen_forms, depth + 1);
  }
}

// Big-endian, as font files store numbers. Bytes pass through unsigned char because a negative
// char would spread ones over the higher bits. A read past the end gives 0.
uint32_t be32(const std::string& s, size_t at) {
  if (at + 4 > s.size()) return 0;
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) | static_cast<unsigned char>(s[at + 3]);
}
uint16_t be16(const std::string& s, size_t at) {
  if (at + 2 > s.size()) return 0;
  return static_cast<uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}
void put16(std::string& s, uint32_t v) {
  s += static_cast<char>((v >> 8) & 255);
  s += static_cast<char>(v & 255);
}
void put32(std::string& s, uint32_t v) {
  put16(s, v >> 16);
  put16(s, v & 0xFFFF);
}
// Adds big-endian 32-bit words modulo 2^32, a short tail padded with zeros: the bytes 00 00 00 01
// 02 give 1 + 0x02000000 = 0x02000001.
uint32_t checksum(const std::string& t) {
  uint32_t sum = 0;
  for (size_t k = 0; k < t.size(); k += 4) {
    uint32_t w = 0;
    for (size_t j = 0; j < 4; ++j) w = (w << 8) | (k + j < t.size() ? static_cast<unsigned char>(t[k + j]) : 0);
    sum += w;
  }
  return sum;
}

// The TrueType file with its character map replaced by a Unicode one of `map` (letter -> glyph).
// The bytes unchanged when they are not a TrueType file this can read.
std::string with_unicode_cmap(const std::string& font, const std::map<int, int>& map) {
  // Version 1.0 and "true" files pass; collections and OpenType files with CFF outlines go back
  // unchanged.
  if (font.size() < 12 || (be32(font, 0) != 0x00010000 && be32(font, 0) != 0x74727565)) return font;
  size_t n = be16(font, 4);
  if (font.size() < 12 + 16 * n) return font;
  std::map<std::string, std::string> tables;
  for (size_t k = 0; k < n; ++k) {
    size_t rec = 12 + 16 * k;
    std::string tag = font.substr(rec, 4);
    size_t off = be32(font, rec + 8), len = be32(font, rec + 12);
    if (off + len > font.size()) return font;
    // The map sorts by tag, which is the order the rebuilt table directory needs.
    tables[tag] = font.substr(off, len);
  }
  if (!tables.count("head") || tables["head"].size() < 12) return font;
  // format 4: a segment for each letter, then the closing one
  std::vector<std::pair<int, int>> codes;
  // Format 4 wants ascending codes, which the map's order gives. It holds 16-bit codes, and 0xFFFF
  // belongs to the closing segment. Glyph 0 means "missing", so such letters are left out.
  for (const auto& [u, g] : map)
    if (u > 0 && u < 0xFFFF && g > 0) codes.push_back({u, g});
  if (codes.empty()) return font;
  size_t segs = codes.size() + 1;
  std::string sub;
  // The header's binary search fields come from the largest power of two within the segment count:
  // 4 letters make 5 segments, so the fields are 10, 8, 2 and 10 - 8 = 2.
  uint32_t pow = 1, log = 0;
  while (pow * 2 <= segs) pow *= 2, ++log;
  put16(sub, 4);
  // 14 header bytes, 2 of padding and four 2-byte arrays. The caller passes at most 256 letters,
  // so 16 + 8 * 257 = 2072 fits the 16-bit field.
  put16(sub, static_cast<uint32_t>(16 + 8 * segs));
  put16(sub, 0);
  put16(sub, static_cast<uint32_t>(segs * 2));
  put16(sub, pow * 2);
  put16(sub, log);
  put16(sub, static_cast<uint32_t>(segs * 2 - pow * 2));
  for (const auto& c : codes) put16(sub, static_cast<uint32_t>(c.first));
  put16(sub, 0xFFFF);
  put16(sub, 0);
  for (const auto& c : codes) put16(sub, static_cast<uint32_t>(c.first));
  put16(sub, 0xFFFF);
  // The delta is added to the code modulo 65536: letter 65 with glyph 3 stores 65474, and 65 +
  // 65474 wraps to 3. The closing segment's delta of 1 takes 0xFFFF to glyph 0.
  for (const auto& c : codes) put16(sub, static_cast<uint32_t>((c.second - c.first) & 0xFFFF));
  put16(sub, 1);
  for (size_t k = 0; k < segs; ++k) put16(sub, 0);
  std::string cmap;
  // One subtable, for platform 3 encoding 1 (Windows, Unicode), starting after the 4-byte header
  // and its 8-byte record.
  put16(cmap, 0);
  put16(cmap, 1);
  put16(cmap, 3);
  put16(cmap, 1);
  put32(cmap, 12);
  tables["cmap"] = cmap + sub;
  std::string& head = tables["head"];
  // The adjustment field must be zero while the sums are taken, both for this table and for the
  // whole file.
  head.replace(8, 4, std::string(4, '\0'));

  size_t count = tables.size();
  uint32_t pow2 = 1, log2 = 0;
  while (pow2 * 2 <= count) pow2 *= 2, ++log2;
  std::string out;
  put32(out, 0x00010000);
  put16(out, static_cast<uint32_t>(count));
  put16(out, pow2 * 16);
  put16(out, log2);
  put16(out, static_cast<uint32_t>(count * 16 - pow2 * 16));
  size_t offset = 12 + 16 * count, head_at = 0;
  std::string body;
  for (const auto& [tag, t] : tables) {
    out += tag;
    put32(out, checksum(t));
    put32(out, static_cast<uint32_t>(offset + body.size()));
    put32(out, static_cast<uint32_t>(t.size()));
    if (tag == "head") head_at = offset + body.size();
    // The directory keeps the unpadded length, while padding starts the next table on a multiple
    // of four.
    body += t;
    while (body.size() % 4) body += '\0';
  }
  out += body;
  // Chosen so that the finished file sums to 0xB1B0AFBA; it can be computed only once everything
  // else is in place.
  uint32_t adjust = 0xB1B0AFBAu - checksum(out);
  std::string a;
  put32(a, adjust);
  out.replace(head_at + 8, 4, a);
  return out;
}

// A simple TrueType font's program whose character map gives no letter the page writes with it
// (design programs map their subsets' codes, not letters): its letters and glyphs as the PDF
// font's encoding and ToUnicode give them, put in as a Unicode character map.
std::string readable_program(pdf_obj* font, const std::string& bytes) {
  bool simple = guarded<int>([&](fz_context* c) {
    return pdf_name_eq(c, pdf_dict_get(c, font, PDF_NAME(Subtype)), PDF_NAME(TrueType));
  });
  if (!simple) return bytes;
  int ucs[256], gids[256];
  int found = 0;
  guard([&](fz_context* c) {
    pdf_document* doc = pdf_get_bound_document(c, font);
    pdf_font_desc* desc = pdf_load_font(c, doc, nullptr, font);
    fz_try(c) {
      for (int cid = 0; cid < 256; ++cid) {
        int gid = static_cast<size_t>(cid) < desc->cid_to_gid_len && desc->cid_to_gid ? desc->cid_to_gid[cid] : 0;
        int u = -1, out[8];
        // ToUnicode comes first, but just where it gives a single letter. A code for several, such
        // as a ligature, falls back to the encoding's table.
        if (desc->to_unicode && pdf_lookup_cmap_full(desc->to_unicode, static_cast<unsigned>(cid), out) == 1) u = out[0];
        else if (desc->cid_to_ucs && static_cast<size_t>(cid) < desc->cid_to_ucs_len) u = desc->cid_to_ucs[cid];
        if (gid > 0 && u >= 32 && u != 0xFFFD) {
          ucs[found] = u;
          gids[found] = gid;
          ++found;
        }
      }
    }
    fz_always(c) pdf_drop_font(c, desc);
    fz_catch(c) fz_rethrow(c);
  });
  if (!found) return bytes;
  // The program's own map is kept when it gives every one of these letters its glyph.
  Buffer buf(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }));
  // Loaded from the bare bytes, so the lookups below go through the program's own map and not the
  // PDF's encoding.
  Handle<fz_font, fz_drop_font> own(
      guarded<fz_font*>([&](fz_context* c) { return fz_new_font_from_buffer(c, nullptr, buf.get(), 0, 0); }));
  bool agrees = true;
  for (int k = 0; k < found && agrees; ++k) {
    int u = ucs[k];
    agrees = guarded<int>([&](fz_context* c) { return fz_encode_character(c, own.get(), u); }) == gids[k];
  }
  if (agrees) return bytes;
  std::map<int, int> map;
  // When two codes give the same letter, the lower code's glyph stays, as emplace does not
  // overwrite.
  for (int k = 0; k < found; ++k) map.emplace(ucs[k], gids[k]);
  return with_unicode_cmap(bytes, map);
}

}  // namespace

std::vector<PageFont> page_fonts(PdfModel& m, int i) {
  pdf_document* doc = m.doc();
  // Resources may sit on a parent node of the page tree, hence the inheritable lookup.
  pdf_obj* resources = guarded<pdf_obj*>([&](fz_context* c) {
    pdf_obj* page = pdf_lookup_page_obj(c, doc, i);
    return pdf_dict_get_inheritable(c, page, PDF_NAME(Resources));
  });
  std::vector<PageFont> out;
  std::set<int> fonts, forms;
  collect(resources, out, fonts, forms, 0);
  return out;
}

pdf_obj* font_descriptor(pdf_obj* font) {
  return guarded<pdf_obj*>([&](fz_context* c) -> pdf_obj* {
    pdf_obj* own = pdf_dict_get(c, font, PDF_NAME(FontDescriptor));
    if (own) return pdf_is_indirect(c, own) || pdf_is_dict(c, own) ? pdf_resolve_indirect(c, own) : nullptr;
    if (!pdf_name_eq(c, pdf_dict_get(c, font, PDF_NAME(Subtype)), PDF_NAME(Type0))) return nullptr;
    pdf_obj* kids = pdf_dict_get(c, font, PDF_NAME(DescendantFonts));
    if (!pdf_is_array(c, kids)) return nullptr;
    pdf_obj* first = pdf_array_get(c, kids, 0);
    // The descendant and its descriptor must both be indirect references here; one written in
    // place gives null.
    if (!pdf_is_indirect(c, first)) return nullptr;
    pdf_obj* desc = pdf_dict_get(c, first, PDF_NAME(FontDescriptor));
    return pdf_is_indirect(c, desc) ? pdf_resolve_indirect(c, desc) : nullptr;
  });
}

std::optional<FontProgram> font_program(pdf_obj* font) {
  pdf_obj* desc = font_descriptor(font);
  if (!desc) return std::nullopt;
  pdf_obj* file = nullptr;
  std::string kind;
  // The first key that holds a stream wins. FontFile3 has an empty kind because its Subtype must
  // settle it below.
  for (auto [key, k] : {std::pair{PDF_NAME(FontFile2), "ttf"}, {PDF_NAME(FontFile3), ""}, {PDF_NAME(FontFile), "t1"}}) {
    file = get(desc, key);
    if (guarded<int>([&](fz_context* c) { return pdf_is_stream(c, file); })) {
      kind = k;
      break;
    }
    // Cleared so that a value which is no stream cannot pass the null test after the loop.
    file = nullptr;
  }
  if (!file) return std::nullopt;
  if (kind.empty()) {
    const char* sub = guarded<const char*>([&](fz_context* c) { return pdf_dict_get_name(c, file, PDF_NAME(Subtype)); });
    std::string s = sub ? sub : "";
    if (s == "Type1C") kind = "cff";
    else if (s == "CIDFontType0C") kind = "cidcff";
    else if (s == "OpenType") kind = "otf";
    else return std::nullopt;
  }
  Buffer bytes(guarded<fz_buffer*>([&](fz_context* c) { return pdf_load_stream(c, file); }));
  std::string data = to_string(bytes.get());
  if (data.empty()) return std::nullopt;
  if (kind == "ttf") {
    // The new map is an extra: when it cannot be made, `data` still holds the program as loaded.
    try {
      data = readable_program(font, data);
    } catch (const MupdfError&) {
    }
  }
  return FontProgram{std::move(data), kind};
}

}  // namespace vm::pdf
