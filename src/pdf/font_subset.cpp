// SPDX-License-Identifier: AGPL-3.0-or-later
#include "pdf/font_subset.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-subset.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "pdf/fonts.h"

namespace vm::pdf {
namespace {

void put16(std::string& out, unsigned v) {
  out += static_cast<char>((v >> 8) & 255);
  out += static_cast<char>(v & 255);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xffff);
}

// The OpenType table checksum: big-endian words added modulo 2^32, a last partial word filled with
// zeros.
uint32_t table_sum(const std::string& data) {
  uint32_t sum = 0;
  for (size_t k = 0; k < data.size(); k += 4) {
    uint32_t word = 0;
    for (size_t b = 0; b < 4; ++b) word = (word << 8) | (k + b < data.size() ? static_cast<uint8_t>(data[k + b]) : 0);
    sum += word;
  }
  return sum;
}

// An OpenType file of just the CFF program and the glyph count HarfBuzz reads.
std::string wrap_cff(const std::string& cff, int glyphs) {
  std::string maxp;
  // Version 0.5 of the table, the form for CFF fonts: just this number and the glyph count, 6
  // bytes.
  put32(maxp, 0x00005000);
  put16(maxp, static_cast<unsigned>(glyphs));
  const std::pair<const char*, const std::string*> tables[] = {{"CFF ", &cff}, {"maxp", &maxp}};
  std::string out = "OTTO";
  put16(out, 2);
  put16(out, 32);  // search range: 2 tables
  put16(out, 1);
  put16(out, 0);
  // Table data starts at 44, after the header and two records. A CFF of 1001 bytes is recorded
  // with that length but padded to 1004, which puts maxp at 1048.
  uint32_t offset = 12 + 16 * 2;
  std::string data;
  for (const auto& [tag, bytes] : tables) {
    out.append(tag, 4);
    put32(out, table_sum(*bytes));
    put32(out, offset + static_cast<uint32_t>(data.size()));
    put32(out, static_cast<uint32_t>(bytes->size()));
    data += *bytes;
    while (data.size() % 4) data += '\0';
  }
  return out + data;
}

// HarfBuzz's subset of face `index` of the bytes, what it keeps set by `choose` on the subset's
// input; only one table of it when asked. Nothing when HarfBuzz cannot cut the face.
template <class Choose>
std::optional<std::string> hb_cut(std::string_view bytes, unsigned index, Choose choose,
                                  std::optional<hb_tag_t> only_table = std::nullopt) {
  // The blob borrows the caller's bytes without copying, so they must outlive the face made from
  // it.
  hb_blob_t* blob = hb_blob_create(bytes.data(), static_cast<unsigned>(bytes.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, index);
  std::optional<std::string> out;
  // A face without glyphs is how bytes HarfBuzz cannot read show up; then no input is made and the
  // result stays empty.
  hb_subset_input_t* input = hb_face_get_glyph_count(face) ? hb_subset_input_create_or_fail() : nullptr;
  if (input) {
    choose(input);
    if (hb_face_t* made = hb_subset_or_fail(face, input)) {
      hb_blob_t* result = only_table ? hb_face_reference_table(made, *only_table) : hb_face_reference_blob(made);
      unsigned length = 0;
      const char* data = hb_blob_get_data(result, &length);
      // Copied out before the blob is released. An absent or empty table leaves the result empty,
      // so callers fall back to their input.
      if (data && length) out.emplace(data, length);
      hb_blob_destroy(result);
      hb_face_destroy(made);
    }
    hb_subset_input_destroy(input);
  }
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  return out;
}

// The subset with those glyphs (and .notdef) at their own ids, without layout tables, or one
// table of it.
std::optional<std::string> cut(const std::string& bytes, unsigned index, const std::set<int>& gids,
                               std::optional<hb_tag_t> only_table = std::nullopt) {
  return hb_cut(bytes, index, [&](hb_subset_input_t* input) {
    hb_set_t* glyphs = hb_subset_input_glyph_set(input);
    // Glyph 0 is .notdef, which a font must have even when no page draws it.
    hb_set_add(glyphs, 0);
    for (int g : gids)
      if (g > 0) hb_set_add(glyphs, static_cast<hb_codepoint_t>(g));
    // The pages' codes name glyph ids, so ids must not close up: after keeping 0 and 900, glyph
    // 900 is still number 900.
    hb_subset_input_set_flags(input, HB_SUBSET_FLAGS_RETAIN_GIDS);
    // Shaping was done by the layout: the glyphs drawn are all a reader needs.
    hb_set_t* drop = hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG);
    for (const char* t : {"GSUB", "GPOS", "GDEF", "BASE", "JSTF", "MATH", "morx", "mort", "kerx", "kern"})
      hb_set_add(drop, hb_tag_from_string(t, 4));
  }, only_table);
}

enum class Program { none, truetype, cff, opentype };

// The parts of one composite font that the cut rewrites. Test `kind` and not `file`: a file of an
// unsupported kind can leave `file` set with `kind` at none.
struct Embedded {
  pdf_obj* type0 = nullptr;  // borrowed, all of them
  pdf_obj* kid = nullptr;
  pdf_obj* descriptor = nullptr;
  pdf_obj* file = nullptr;
  Program kind = Program::none;
};

Embedded embedded(pdf_document* doc, int xref) {
  Embedded e;
  guard([&](fz_context* c) {
    // A temporary reference made from the object number, dropped below. What it resolves to
    // belongs to the document and outlives it.
    pdf_obj* ref = pdf_new_indirect(c, doc, xref, 0);
    fz_try(c) {
      pdf_obj* font = pdf_resolve_indirect(c, ref);
      bool type0 = pdf_name_eq(c, pdf_dict_get(c, font, PDF_NAME(Subtype)), PDF_NAME(Type0));
      // For a font that is not composite the descendant is null, and the lookups on null give null
      // in turn, so the kind ends as none without a separate exit.
      pdf_obj* kid = !type0 ? nullptr : pdf_array_get(c, pdf_dict_get(c, font, PDF_NAME(DescendantFonts)), 0);
      pdf_obj* fd = pdf_dict_get(c, kid, PDF_NAME(FontDescriptor));
      e.type0 = font, e.kid = kid, e.descriptor = fd;
      if ((e.file = pdf_dict_get(c, fd, PDF_NAME(FontFile2)))) {
        e.kind = Program::truetype;
      } else if ((e.file = pdf_dict_get(c, fd, PDF_NAME(FontFile3)))) {
        pdf_obj* sub = pdf_dict_get(c, e.file, PDF_NAME(Subtype));
        if (pdf_name_eq(c, sub, PDF_NAME(OpenType))) e.kind = Program::opentype;
        else if (pdf_name_eq(c, sub, PDF_NAME(CIDFontType0C))) e.kind = Program::cff;
      }
      // The program is replaced later through this reference, so it has to be an indirect stream
      // object.
      if (!pdf_is_indirect(c, e.file) || !pdf_is_stream(c, e.file)) e.kind = Program::none;
    }
    fz_always(c) pdf_drop_obj(c, ref);
    fz_catch(c) fz_rethrow(c);
  });
  return e;
}

// Counts through FreeType, since a bare CFF carries no maxp table to read. With no face the answer
// is 0, which makes subset_bare_cff return its input.
int glyph_count(const std::string& program) {
  Font font = font_object("", program);
  return guarded<int>([&](fz_context* c) {
    auto* face = static_cast<FT_Face>(fz_font_ft_face(c, font.get()));
    return face ? static_cast<int>(face->num_glyphs) : 0;
  });
}

std::string name_of(pdf_obj* dict, pdf_obj* key) {
  const char* s = guarded<const char*>([&](fz_context* c) { return pdf_to_name(c, pdf_dict_get(c, dict, key)); });
  return s ? s : "";
}

// Recognises names like "ABCDEF+Name". The minimum of 8 characters leaves at least one after the
// tag is cut off.
bool tagged(const std::string& name) {
  if (name.size() < 8 || name[6] != '+') return false;
  for (int k = 0; k < 6; ++k)
    if (name[static_cast<size_t>(k)] < 'A' || name[static_cast<size_t>(k)] > 'Z') return false;
  return true;
}

// The widths of the codes used, from the font's W array.
std::vector<std::pair<int, float>> used_widths(pdf_obj* kid, const std::set<int>& cids) {
  std::vector<std::pair<int, float>> out;
  guard([&](fz_context* c) {
    pdf_obj* w = pdf_dict_get(c, kid, PDF_NAME(W));
    int n = pdf_array_len(c, w);
    auto keep = [&](int cid, float width) {
      if (cids.count(cid)) out.emplace_back(cid, width);
    };
    // W mixes two forms, a first code with an array of widths, or first, last and one shared
    // width. From [3 [500 600] 10 12 700] and the codes 4 and 11 come (4, 600) and (11, 700). The
    // step is 2 or 3 entries accordingly.
    for (int k = 0; k < n;) {
      int first = pdf_to_int(c, pdf_array_get(c, w, k));
      pdf_obj* next = pdf_array_get(c, w, k + 1);
      if (pdf_is_array(c, next)) {
        int m = pdf_array_len(c, next);
        for (int j = 0; j < m; ++j) keep(first + j, pdf_to_real(c, pdf_array_get(c, next, j)));
        k += 2;
      } else {
        int last = pdf_to_int(c, next);
        float width = pdf_to_real(c, pdf_array_get(c, w, k + 2));
        // A range as long as the font: only the codes used are looked up.
        for (int cid : cids)
          if (cid >= first && cid <= last) keep(cid, width);
        k += 3;
      }
    }
  });
  // Ascending codes are what lets the writer below join neighbours into runs. A code given twice
  // keeps its smaller width, as pairs sort by width next. Codes without an entry are left to the
  // font's default width.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end(), [](auto& a, auto& b) { return a.first == b.first; }), out.end());
  return out;
}

}  // namespace

std::string md5_hex(const std::string& bytes) {
  unsigned char out[16];
  fz_md5 state;
  fz_md5_init(&state);
  fz_md5_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  fz_md5_final(&state, out);
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char b : out) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::string subset_tag(const std::string& seed) {
  std::string d = md5_hex(seed), tag;
  // Two hex digits, one digest byte, make a letter: 1b is 27, and 27 % 26 = 1 gives B. Equal seeds
  // give equal tags.
  for (int k = 0; k < 6; ++k) tag += static_cast<char>('A' + std::stoi(d.substr(static_cast<size_t>(k) * 2, 2), nullptr, 16) % 26);
  return tag;
}

std::string subset_font(std::string_view bytes, const std::set<int>& letters, unsigned index, bool keep_ids) {
  std::optional<std::string> out = hb_cut(bytes, index, [&](hb_subset_input_t* input) {
    // Chosen by letter and not by glyph: HarfBuzz finds the glyphs through the font's character
    // map.
    hb_set_t* unicodes = hb_subset_input_unicode_set(input);
    hb_set_add(unicodes, ' ');
    for (int r : letters) hb_set_add(unicodes, static_cast<hb_codepoint_t>(r));
    if (keep_ids) hb_subset_input_set_flags(input, HB_SUBSET_FLAGS_RETAIN_GIDS);
  });
  return out ? *out : std::string(bytes);
}

unsigned face_count(std::string_view bytes) {
  hb_blob_t* blob = hb_blob_create(bytes.data(), static_cast<unsigned>(bytes.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  unsigned n = hb_face_count(blob);
  hb_blob_destroy(blob);
  return n;
}

std::string collection_face(std::string_view bytes, unsigned index) {
  bool collection = bytes.size() >= 4 && (bytes.compare(0, 4, "ttcf") == 0);
  // A single font answers to index 0 alone, and bytes that HarfBuzz does not count as one face
  // give an empty string.
  if (!collection) return index == 0 && face_count(bytes) == 1 ? std::string(bytes) : std::string();
  if (index >= face_count(bytes)) return "";
  hb_blob_t* blob = hb_blob_create(bytes.data(), static_cast<unsigned>(bytes.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, index);
  // Faces in a collection may share tables, so the face is put together anew from its own table
  // list.
  hb_face_t* made = hb_face_builder_create();
  hb_tag_t tags[64];
  unsigned start = 0, got = 0;
  // Tags come in batches of up to 64, and a full batch means more may follow: 70 tables take calls
  // of 64 and 6, exactly 64 take a second call that returns none.
  do {
    got = 64;
    hb_face_get_table_tags(face, start, &got, tags);
    for (unsigned k = 0; k < got; ++k) {
      hb_blob_t* table = hb_face_reference_table(face, tags[k]);
      hb_face_builder_add_table(made, tags[k], table);
      // The builder holds its own reference to the table, so this one is released.
      hb_blob_destroy(table);
    }
    start += got;
  } while (got == 64);
  hb_blob_t* result = hb_face_reference_blob(made);
  unsigned length = 0;
  const char* data = hb_blob_get_data(result, &length);
  std::string out = start && data ? std::string(data, length) : std::string();
  hb_blob_destroy(result);
  hb_face_destroy(made);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  return out;
}

std::string subset_glyphs(const std::string& bytes, const std::set<int>& gids, unsigned index) {
  return cut(bytes, index, gids).value_or(bytes);
}

std::string subset_bare_cff(const std::string& cff, int glyphs, const std::set<int>& gids) {
  // The wrapper's glyph count is a 16-bit field, and 0 stands for a program that could not be
  // counted.
  if (glyphs <= 0 || glyphs > 0xFFFF) return cff;
  // HarfBuzz takes whole font files, so the CFF is wrapped for the cut and its table alone taken
  // back out, since the PDF stream holds a bare CFF.
  return cut(wrap_cff(cff, glyphs), 0, gids, HB_TAG('C', 'F', 'F', ' ')).value_or(cff);
}

// For each font: find its parts, cut the program, then write the stream, names and widths
// together. A CFF or TrueType program that does not get smaller is left untouched, names and
// widths included.
void subset_written_fonts(pdf_document* doc, const std::map<int, FontUse>& used) {
  for (const auto& [xref, use] : used) {
    if (use.whole || use.gids.empty()) continue;
    Embedded e = embedded(doc, xref);
    if (e.kind == Program::none) continue;
    std::string program;
    if (e.kind != Program::opentype) {
      Buffer whole(guarded<fz_buffer*>([&](fz_context* c) { return pdf_load_stream(c, e.file); }));
      program = to_string(whole.get());
    }
    // An OpenType program is one of the story's own files, cut to its letters when it was made
    // (MuPDF's own fonts are bare CFF or TrueType): it is only named as the subset it is.
    std::string cut_down = e.kind == Program::cff        ? subset_bare_cff(program, glyph_count(program), use.gids)
                           : e.kind == Program::truetype ? subset_glyphs(program, use.gids)
                                                         : program;
    // For an OpenType program both strings are empty, so this is false and its stream is not
    // rewritten; its names and widths still are.
    const bool smaller = cut_down.size() < program.size();
    if (!smaller && e.kind != Program::opentype) continue;

    std::string base = name_of(e.kid, PDF_NAME(BaseFont));
    // An earlier tag comes off first, so names do not collect tags and the seed does not depend on
    // the old one.
    if (tagged(base)) base = base.substr(7);
    std::string seed = base;
    // The set is ordered, so the same base name and glyphs give the same seed, such as "Name,3,7",
    // while another choice of glyphs gives another tag in practice.
    for (int g : use.gids) seed += "," + std::to_string(g);
    std::string name = subset_tag(seed) + "+" + base;
    // Must be read before W is replaced below.
    auto widths = used_widths(e.kid, use.cids);

    Buffer bytes(guarded<fz_buffer*>([&](fz_context* c) {
      return smaller ? fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(cut_down.data()), cut_down.size())
                 : nullptr;
    }));
    const bool truetype = e.kind == Program::truetype;
    // MuPDF reports errors by longjmp, which skips C++ destructors, so the strings and vectors
    // live outside the block and plain pointers go in.
    const char* tagged_name = name.c_str();
    const std::pair<int, float>* w = widths.data();
    const size_t nw = widths.size();
    guard([&](fz_context* c) {
      if (smaller) {
        // The last argument says the bytes are not compressed.
        pdf_update_stream(c, doc, e.file, bytes.get(), 0);
        // Length1 is the decoded length of a TrueType program, so it has to follow the new size;
        // for a CFF it is updated only where already present.
        if (truetype || pdf_dict_get(c, e.file, PDF_NAME(Length1)))
          pdf_dict_put_int(c, e.file, PDF_NAME(Length1), static_cast<int64_t>(fz_buffer_storage(c, bytes.get(), nullptr)));
      }
      // The composite font, its descendant and the descriptor get the same tagged name, so they
      // stay in agreement.
      pdf_dict_put_name(c, e.type0, PDF_NAME(BaseFont), tagged_name);
      pdf_dict_put_name(c, e.kid, PDF_NAME(BaseFont), tagged_name);
      pdf_dict_put_name(c, e.descriptor, PDF_NAME(FontName), tagged_name);
      // The widths of the codes used, consecutive codes in one run.
      pdf_obj* list = pdf_dict_put_array(c, e.kid, PDF_NAME(W), 2);
      pdf_obj* run = nullptr;
      for (size_t k = 0; k < nw; ++k) {
        // A gap in the codes starts a new run: 3, 4 and 9 become 3 [a b] 9 [c]. The first pass has
        // no run, so the entry before it is not read.
        if (!run || w[k].first != w[k - 1].first + 1) {
          pdf_array_push_int(c, list, w[k].first);
          run = pdf_array_push_array(c, list, 1);
        }
        float v = w[k].second;
        // Whole widths go out as integers, 500 and not a real number.
        if (v == static_cast<float>(static_cast<int>(v))) pdf_array_push_int(c, run, static_cast<int>(v));
        else pdf_array_push_real(c, run, v);
      }
    });
  }
}

}  // namespace vm::pdf
