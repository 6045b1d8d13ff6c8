/*
 * Puts a font into a page's resources and draws laid-out lines with it by appending a content
 * stream. use_font comes first: write_lines names the resource and takes glyph ids, widths and the
 * program for shaping from the PlacedFont it answers. Lines with right-to-left letters, or set
 * from the right, go through shape_line; the others are encoded letter by letter. Between calls
 * the state lives in the font dictionary itself: VMSource tells which program it holds, VMChars
 * the letters it was cut to, VMGlyphs the letters behind shaped glyphs. map_glyphs rewrites
 * ToUnicode from the last two.
 */
#include "pdf/text_writer.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "base/bidi.h"
#include "base/errors.h"
#include "pdf/font_subset.h"

namespace vm::pdf {
namespace {

// Tabs and no-break spaces count as blanks, so they are drawn with the space glyph and take the
// justification width. A newline is not one; use_font leaves it out by a test of its own.
bool blank_rune(int c) { return c == ' ' || c == '\t' || c == 0xa0; }

}  // namespace

namespace {

// Given to the hash table use_font makes, which calls it for each stored object when the table is
// dropped.
void drop_resource(fz_context* c, void* obj) { pdf_drop_obj(c, static_cast<pdf_obj*>(obj)); }

// Copies the text out of MuPDF's memory. A missing key reads as empty, which cannot equal the
// VMSource that use_font writes, so a font added by other means is not taken for one of ours.
std::string text_of(pdf_obj* dict, const char* key) {
  const char* s = guarded<const char*>([&](fz_context* c) { return pdf_to_text_string(c, pdf_dict_gets(c, dict, key)); });
  return s ? s : "";
}

// Shaped glyphs read back through the font's ToUnicode, and a joined Arabic letter or a
// ligature has no letter of its own in the font's character map: the letters each glyph was
// shaped from are kept in the font dictionary (gid, letters, gid, letters...), so a font made
// afresh for more letters keeps what was written with the one it replaces.
using GlyphLetters = std::map<int, std::u32string>;

GlyphLetters glyph_letters(pdf_obj* dict) {
  GlyphLetters out;
  pdf_obj* list = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_gets(c, pdf_resolve_indirect(c, dict), "VMGlyphs"); });
  int n = guarded<int>([&](fz_context* c) { return pdf_array_len(c, list); });
  // Reads whole pairs only, so a stray last entry is skipped; a font without the list has length 0
  // and gives an empty map.
  for (int k = 0; k + 1 < n; k += 2) {
    int gid = guarded<int>([&](fz_context* c) { return pdf_array_get_int(c, list, k); });
    const char* t = guarded<const char*>([&](fz_context* c) { return pdf_array_get_text_string(c, list, k + 1); });
    out[gid] = utf32(t ? t : "");
  }
  return out;
}

// Big-endian UTF-16 as hex digits, as a ToUnicode map wants. Beyond 0xFFFF a letter becomes a
// surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D and lower bits 0x200 give D83DDE00.
std::string utf16_hex(const std::u32string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  auto unit = [&](unsigned v) {
    for (int k = 3; k >= 0; --k) out += digits[(v >> (4 * k)) & 15];
  };
  for (char32_t c : text) {
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

// Adds `more` to the glyphs' letters of the font dictionary and writes its ToUnicode again: the
// letters it was made for by the font's character map, the shaped glyphs by their letters.
void map_glyphs(pdf_document* doc, pdf_obj* dict, fz_font* font, const GlyphLetters& more) {
  dict = guarded<pdf_obj*>([&](fz_context* c) { return pdf_resolve_indirect(c, dict); });
  GlyphLetters known = glyph_letters(dict);
  bool news = false;
  for (const auto& [gid, letters] : more) {
    auto it = known.find(gid);
    // A glyph already known with the same letters is no news; with other letters the newer reading
    // wins. Without news the function returns before it adds another stream to the document.
    if (it == known.end() || it->second != letters) {
      known[gid] = letters;
      news = true;
    }
  }
  if (!news) return;
  std::map<int, std::u32string> entries;
  // use_font leaves blanks out of VMChars, so the space is added here or the blanks would lose
  // their entry.
  std::u32string held = utf32(text_of(dict, "VMChars"));
  held += U' ';
  for (char32_t r : held) {
    int gid = guarded<int>([&](fz_context* c) { return fz_encode_character(c, font, static_cast<int>(r)); });
    // VMChars is written in ascending order, so when two of its letters share a glyph the lower
    // code keeps it.
    if (gid > 0 && !entries.count(gid)) entries[gid] = std::u32string(1, r);
  }
  // Runs after the character map entries so that the letters recorded by shaping replace them.
  for (const auto& [gid, letters] : known)
    if (!letters.empty()) entries[gid] = letters;
  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n/CIDSystemInfo << /Registry (Adobe) /Ordering "
      "(UCS) /Supplement 0 >> def\n/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<0000> "
      "<FFFF>\nendcodespacerange\n";
  auto it = entries.begin();
  while (it != entries.end()) {
    std::string block;
    int n = 0;
    // A bfchar block may hold at most 100 entries, so 250 glyphs become blocks of 100, 100 and 50.
    // The count is written before the entries, which is why each block is gathered first.
    for (; it != entries.end() && n < 100; ++it, ++n) {
      // The glyph id goes through the same hex routine; below 0x10000 it gives the four digits
      // that the two-byte code space declares.
      std::u32string g(1, static_cast<char32_t>(it->first));
      block += "<" + utf16_hex(g) + "> <" + utf16_hex(it->second) + ">\n";
    }
    cmap += std::to_string(n) + " beginbfchar\n" + block + "endbfchar\n";
  }
  cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  Buffer data(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(cmap.data()), cmap.size());
  }));
  std::vector<std::pair<int, std::string>> pairs;
  // Only the shaped glyphs are stored. The rest of the map can be made again from VMChars and the
  // font.
  for (const auto& [gid, letters] : known) pairs.emplace_back(gid, utf8(letters));
  pdf_obj* list = guarded<pdf_obj*>([&](fz_context* c) { return pdf_new_array(c, doc, static_cast<int>(pairs.size() * 2)); });
  guard([&](fz_context* c) {
    fz_try(c) {
      for (const auto& p : pairs) {
        pdf_array_push_int(c, list, p.first);
        pdf_array_push_text_string(c, list, p.second.c_str());
      }
      pdf_dict_puts(c, dict, "VMGlyphs", list);
      pdf_dict_put_drop(c, dict, PDF_NAME(ToUnicode), pdf_add_stream(c, doc, data.get(), nullptr, 0));
    }
    // The dictionary holds its own reference once the list is put in, so ours is dropped whether
    // or not the calls above threw.
    fz_always(c) pdf_drop_obj(c, list);
    fz_catch(c) fz_rethrow(c);
  });
}

// One glyph in drawing order. `blank` marks the glyphs that write_lines widens for justification.
struct ShapedGlyph {
  int gid = 0;
  double advance = 0, offset = 0;  // em
  bool blank = false;
};

struct Closer {
  void operator()(hb_blob_t* b) const { hb_blob_destroy(b); }
  void operator()(hb_face_t* f) const { hb_face_destroy(f); }
  void operator()(hb_font_t* f) const { hb_font_destroy(f); }
  void operator()(hb_buffer_t* b) const { hb_buffer_destroy(b); }
};

// The line in drawing order, each run shaped in its own direction with the whole line as its
// context; `letters` gets what each glyph stands for. Empty when HarfBuzz cannot read the
// program (a bare CFF).
std::vector<ShapedGlyph> shape_line(const std::string& program, std::u32string runes, GlyphLetters& letters) {
  // `runes` is a copy, so the caller's text keeps its tabs and no-break spaces. The test for a
  // blank glyph further down relies on this replacement.
  for (char32_t& r : runes)
    if (blank_rune(static_cast<int>(r))) r = U' ';
  // READONLY lets HarfBuzz work on the caller's bytes without copying them, so `program` must
  // outlive the blob; here both last until the function returns.
  std::unique_ptr<hb_blob_t, Closer> blob(
      hb_blob_create(program.data(), static_cast<unsigned>(program.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr));
  std::unique_ptr<hb_face_t, Closer> face(hb_face_create(blob.get(), 0));
  // HarfBuzz answers an empty face, not null, for data it cannot read. The empty result sends
  // write_lines on to its letter-by-letter path.
  if (hb_face_get_glyph_count(face.get()) == 0) return {};
  std::unique_ptr<hb_font_t, Closer> font(hb_font_create(face.get()));
  const double upem = hb_face_get_upem(face.get());
  // With the scale set to the units per em, positions come back in font units and dividing by upem
  // gives em: 1024 of 2048 is 0.5.
  hb_font_set_scale(font.get(), static_cast<int>(upem), static_cast<int>(upem));
  std::vector<ShapedGlyph> out;
  for (const BidiRun& run : visual_runs(runes, starts_rtl(runes))) {
    std::unique_ptr<hb_buffer_t, Closer> buf(hb_buffer_create());
    // The whole line is passed with the run's start and length, so letters at a run's edge are
    // shaped by their neighbours. Cluster numbers therefore index the line, not the run, as the
    // substr below needs.
    hb_buffer_add_utf32(buf.get(), reinterpret_cast<const uint32_t*>(runes.data()), static_cast<int>(runes.size()),
                        static_cast<unsigned>(run.start), static_cast<int>(run.end - run.start));
    hb_buffer_set_direction(buf.get(), run.rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    // Fills in script and language; the direction set just before is kept.
    hb_buffer_guess_segment_properties(buf.get());
    hb_shape(font.get(), buf.get(), nullptr, 0);
    unsigned n = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf.get(), &n);
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf.get(), &n);
    // A cluster ends where the next higher one starts, or at the run's end. The sorted set is
    // needed because right-to-left glyphs come in descending order: for a run 2 to 6 with clusters
    // 5, 3, 3, 2, cluster 3 covers letters 3 and 4.
    std::set<size_t> starts;
    for (unsigned k = 0; k < n; ++k) starts.insert(info[k].cluster);
    std::set<size_t> given;
    for (unsigned k = 0; k < n; ++k) {
      size_t from = info[k].cluster;
      auto next = starts.upper_bound(from);
      size_t to = next == starts.end() ? run.end : *next;
      ShapedGlyph g{static_cast<int>(info[k].codepoint), pos[k].x_advance / upem, pos[k].x_offset / upem,
                    to == from + 1 && runes[from] == U' '};
      // A cluster's letters go with one of its glyphs.
      if (given.insert(from).second && !g.blank) {
        std::u32string read = runes.substr(from, to - from);
        // In a right-to-left run, several letters in one cluster are recorded as the single
        // character joined_form answers; when it answers 0 they are recorded as they stand.
        char32_t form = run.rtl && read.size() > 1 ? joined_form(read) : 0;
        letters[g.gid] = form ? std::u32string(1, form) : read;
      }
      out.push_back(g);
    }
  }
  return out;
}

}  // namespace

// Uses the same blank rule and glyph lookup as the unshaped path of write_lines, which relies on
// this sum to find where a line set from the right starts. There is no kerning or shaping in it.
double text_width(fz_font* font, const std::string& text) {
  double w = 0;
  for (int r : utf32(text)) {
    int gid = guarded<int>([&](fz_context* c) { return fz_encode_character(c, font, blank_rune(r) ? ' ' : r); });
    w += guarded<float>([&](fz_context* c) { return fz_advance_glyph(c, font, gid, 0); });
  }
  return w;
}

PlacedFont use_font(PdfModel& m, int i, const std::string& name, const std::optional<std::string>& bytes,
                    const std::string& text, bool subset) {
  pdf_document* doc = m.doc();
  pdf_obj* page = guarded<pdf_obj*>([&](fz_context* c) { return pdf_lookup_page_obj(c, doc, i); });
  pdf_obj* fonts = own_resources(doc, page, PDF_NAME(Font));

  PlacedFont placed;
  // Blanks and newlines do not count as letters, so a text that adds only those does not force a
  // new subset.
  std::set<int> letters;
  for (int r : utf32(text))
    if (!blank_rune(r) && r != '\n') letters.insert(r);
  std::string source;
  std::optional<std::string> given = bytes;
  if (!given) {
    // A built-in goes in embedded like any other font, as a subset of its program, so every
    // reader shows the letters written and not a font of its own.
    if (!simple_encoding(text)) throw UserError("This text has letters that no font on this PC can write.");
    given = builtin_program(name);
  }
  if (!writable_program(*given))
    throw MupdfError(FZ_ERROR_GENERIC, "font program of a kind that cannot be embedded as Identity-H");
  // Every program goes in cut to the letters written (a document's own program too).
  subset = true;
  // The digest is of the full program before cutting, so later calls with the same program match
  // whatever letters the subset holds by then.
  source = bytes ? md5_hex(*given) : "builtin:" + name;
  placed.composite = true;
  // A free name, or the one already holding this program.
  std::string resource = name;
  pdf_obj* existing = nullptr;
  // Tries name, name_1, name_2 and so on, and stops at the first that is free or holds the same
  // program.
  for (int n = 1;; ++n) {
    existing = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_gets(c, fonts, resource.c_str()); });
    if (!existing || text_of(existing, "VMSource") == source) break;
    resource = name + "_" + std::to_string(n);
  }

  std::set<int> held;
  if (existing && subset)
    for (int r : utf32(text_of(existing, "VMChars"))) held.insert(r);
  // std::includes needs both ranges sorted, which the sets are. With a, b, c held, a text of a and
  // c is covered; one with d is not.
  bool covered = std::includes(held.begin(), held.end(), letters.begin(), letters.end());
  std::string program = *given;
  if (subset) {
    held.insert(letters.begin(), letters.end());
    // Cut even when the page's font already covers the text, since the caller still needs a font
    // and program to measure and shape with. Letters written earlier stay in, so old text keeps
    // its glyphs.
    program = subset_font(*given, held);
  }
  placed.font = font_object(name, program);
  placed.resource = resource;
  placed.program = program;
  // The dictionary on the page will do as it is, so the document is left unchanged.
  if (existing && (!subset || covered)) return placed;
  // Must be read before the new dictionary takes the old one's name below, or the readings of
  // shaped glyphs already on the page would be lost.
  GlyphLetters carried = existing ? glyph_letters(existing) : GlyphLetters{};

  std::string chars;
  for (int r : held) chars += utf8(r);
  // Tagged as a subset when it is one (HarfBuzz cannot cut a bare CFF program).
  std::string tag = program != *given ? subset_tag(source + chars) + "+" : "";
  fz_font* font = placed.font.get();
  int encoding = placed.encoding;
  bool composite = placed.composite;
  guard([&](fz_context* c) {
    // MuPDF remembers the fonts it added by object number, and a save renumbers objects: its
    // memory would hand back whatever object now has that number.
    fz_hash_table* fresh = fz_new_hash_table(c, 64, sizeof(pdf_font_resource_key), -1, drop_resource);
    // The new table is made before the old one is dropped, so a failed allocation leaves the
    // document with a usable table.
    fz_drop_hash_table(c, doc->resources.fonts);
    doc->resources.fonts = fresh;
    pdf_obj* dict = composite ? pdf_add_cid_font(c, doc, font) : pdf_add_simple_font(c, doc, font, encoding);
    pdf_obj* d = pdf_resolve_indirect(c, dict);
    // MuPDF hands back the same object for the same font: make our own copy to mark.
    pdf_obj* copy = pdf_copy_dict(c, d);
    pdf_obj* mine = pdf_add_object_drop(c, doc, copy);
    pdf_obj* mine_d = pdf_resolve_indirect(c, mine);
    // These marks are what a later call compares and extends; without them the same program would
    // be added again under another name.
    pdf_dict_puts_drop(c, mine_d, "VMSource", pdf_new_text_string(c, source.c_str()));
    if (!chars.empty()) pdf_dict_puts_drop(c, mine_d, "VMChars", pdf_new_text_string(c, chars.c_str()));
    // The font's PostScript name (MuPDF gives its full name, with blanks), tagged for a subset.
    const char* ps = FT_Get_Postscript_Name(static_cast<FT_Face>(fz_font_ft_face(c, font)));
    const char* base = ps ? ps : pdf_dict_get_name(c, mine_d, PDF_NAME(BaseFont));
    char tagged[256];
    fz_snprintf(tagged, sizeof tagged, "%s%s", tag.c_str(), base ? base : "Font");
    for (char* p = tagged; *p; ++p)
      if (*p == ' ') *p = '-';
    pdf_dict_put_name(c, mine_d, PDF_NAME(BaseFont), tagged);
    // A composite font repeats its name in the descendant font and its descriptor, and the three
    // should agree. The copy above is shallow, so these two are the objects MuPDF made, renamed in
    // place.
    pdf_obj* kids = pdf_dict_get(c, mine_d, PDF_NAME(DescendantFonts));
    pdf_obj* kid = pdf_array_get(c, kids, 0);
    if (kid) {
      pdf_dict_put_name(c, kid, PDF_NAME(BaseFont), tagged);
      pdf_obj* desc = pdf_dict_get(c, kid, PDF_NAME(FontDescriptor));
      if (desc) pdf_dict_put_name(c, desc, PDF_NAME(FontName), tagged);
    }
    // Content that already names this resource now draws with the new subset, which works because
    // glyph ids survive the cutting.
    pdf_dict_puts(c, fonts, resource.c_str(), mine);
    pdf_drop_obj(c, mine);
    pdf_drop_obj(c, dict);
  });
  // The new dictionary's ToUnicode knows nothing of shaped glyphs, so the readings carried over
  // are merged in once it is in place.
  if (!carried.empty())
    map_glyphs(doc, guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_gets(c, fonts, resource.c_str()); }), font, carried);
  return placed;
}

// Gathers every line into one text object and appends it at the end, so a letter that cannot be
// encoded throws before the page's content is touched.
void write_lines(PdfModel& m, int i, const PlacedFont& font, const std::vector<LaidLine>& lines, double size,
                 const Colour& colour, double tracking, int turn) {
  if (lines.empty()) return;
  fz_matrix to_pdf = page_to_pdf(m, i);
  double a = turn * M_PI / 180.0, cs = std::cos(a), sn = std::sin(a);
  // The cosine of 90 degrees comes out near 6e-17, not 0; flattening it keeps such noise out of
  // the text matrix.
  if (std::fabs(cs) < 1e-9) cs = 0;
  if (std::fabs(sn) < 1e-9) sn = 0;
  std::string ops = "BT\n" + num(colour[0]) + " " + num(colour[1]) + " " + num(colour[2]) + " rg\n/" + font.resource +
                    " " + num(size) + " Tf\n";
  static const char* digits = "0123456789ABCDEF";
  auto hex = [&](int v, int n) {
    std::string s;
    for (int k = n - 1; k >= 0; --k) s += digits[(v >> (4 * k)) & 15];
    return s;
  };
  fz_font* f = font.font.get();
  GlyphLetters shaped_letters;
  for (const LaidLine& line : lines) {
    if (line.text.empty()) continue;
    fz_point o = fz_transform_point(fz_make_point(static_cast<float>(line.origin.x), static_cast<float>(line.origin.y)), to_pdf);
    auto runes = utf32(line.text);
    std::vector<ShapedGlyph> shaped;
    if (font.composite && !font.program.empty() && (has_rtl(runes) || line.from_right))
      shaped = shape_line(font.program, runes, shaped_letters);
    if (!shaped.empty()) {
      // Advances as shaped, against the widths the font dictionary gives each glyph.
      std::string tj;
      double width = 0;
      for (size_t k = 0; k < shaped.size(); ++k) {
        const ShapedGlyph& g = shaped[k];
        double w = guarded<float>([&](fz_context* c) { return fz_advance_glyph(c, f, g.gid, 0); });
        // Letter spacing goes between glyphs, not after the last. `extra` is in points and the sum
        // in em: 3 pt at size 12 adds 0.25.
        double step = g.advance + (k + 1 < shaped.size() ? tracking : 0) + (g.blank ? line.extra / size : 0);
        double next_offset = k + 1 < shaped.size() ? shaped[k + 1].offset : 0;
        // Numbers in a TJ array are thousandths of the size and move the pen backwards, hence the
        // minus sign here and below.
        if (k == 0 && std::fabs(g.offset) > 1e-6) tj += num(-g.offset * 1000.0);
        tj += "<" + hex(g.gid, 4) + ">";
        // The reader moves on by the dictionary's width w, so only the difference is written. A
        // shaped advance of 0.5 against a width of 0.6 gives a gap of -0.1, written as 100, which
        // pulls the next glyph back. Offsets enter as this glyph's is undone and the next one's
        // applied.
        double gap = step - w + next_offset - g.offset;
        if (std::fabs(gap) > 1e-6) tj += num(-gap * 1000.0);
        width += step;
      }
      // The origin is the line's end, so the start lies its width back along the writing
      // direction: 4 em at size 10 moves it 40 pt left at turn 0, and 40 pt down at turn 90.
      if (line.from_right) {
        o.x -= static_cast<float>(width * size * cs);
        o.y -= static_cast<float>(width * size * sn);
      }
      ops += num(cs) + " " + num(sn) + " " + num(-sn) + " " + num(cs) + " " + num(o.x) + " " + num(o.y) + " Tm\n[" + tj + "] TJ\n";
      continue;
    }
    if (line.from_right) {
      // One gap fewer than there are letters: five letters at size 10 with tracking 0.02 add 0.8
      // pt.
      double w = text_width(f, line.text) * size + tracking * size * static_cast<double>(runes.size() > 0 ? runes.size() - 1 : 0);
      o.x -= static_cast<float>(w * cs);
      o.y -= static_cast<float>(w * sn);
    }
    ops += num(cs) + " " + num(sn) + " " + num(-sn) + " " + num(cs) + " " + num(o.x) + " " + num(o.y) + " Tm\n[";
    for (size_t k = 0; k < runes.size(); ++k) {
      int r = blank_rune(runes[k]) ? ' ' : runes[k];
      if (font.composite) {
        int gid = guarded<int>([&](fz_context* c) { return fz_encode_character(c, f, r); });
        ops += "<" + hex(gid, 4) + ">";
      } else {
        int code = simple_code(font.encoding, r);
        if (code < 0) throw UserError("This text has letters that no font on this PC can write.");
        ops += "<" + hex(code, 2) + ">";
      }
      // The gap is in points here, unlike in the shaped path, and is divided by the size when
      // written: an extra of 3 at size 12 becomes -250.
      double gap = (k + 1 < runes.size() ? tracking * size : 0) + (r == ' ' ? line.extra : 0);
      if (std::fabs(gap) > 1e-6) ops += num(-gap / size * 1000.0);
    }
    ops += "] TJ\n";
  }
  ops += "ET\n";

  append_content(m, i, ops);
  // The shaped glyphs' letters are gathered over all lines and written once. The dictionary is
  // looked up by resource name because PlacedFont does not carry it.
  if (!shaped_letters.empty()) {
    pdf_obj* page = guarded<pdf_obj*>([&](fz_context* c) { return pdf_lookup_page_obj(c, m.doc(), i); });
    pdf_obj* fonts = own_resources(m.doc(), page, PDF_NAME(Font));
    map_glyphs(m.doc(), guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_gets(c, fonts, font.resource.c_str()); }), f,
               shaped_letters);
  }
}

void append_content(PdfModel& m, int i, const std::string& ops) {
  pdf_document* doc = m.doc();
  Buffer before(guarded<fz_buffer*>([&](fz_context* c) { return fz_new_buffer_from_copied_data(c, (const unsigned char*)"q\n", 2); }));
  // Q must come before our operators: it restores the state saved by the q stream. A further call
  // wraps everything, including what earlier calls appended.
  std::string tail = "\nQ\n" + ops;
  Buffer after(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(tail.data()), tail.size());
  }));
  guard([&](fz_context* c) {
    pdf_obj* page = pdf_lookup_page_obj(c, doc, i);
    pdf_obj* old = pdf_dict_get(c, page, PDF_NAME(Contents));
    // A new array is built rather than the old one extended, so an array object used elsewhere is
    // not altered. The old streams are put in by reference, and a page without content gets just
    // the two new ones.
    pdf_obj* list = pdf_new_array(c, doc, 4);
    pdf_array_push_drop(c, list, pdf_add_stream(c, doc, before.get(), nullptr, 0));
    if (pdf_is_array(c, old)) {
      int n = pdf_array_len(c, old);
      for (int k = 0; k < n; ++k) pdf_array_push(c, list, pdf_array_get(c, old, k));
    } else if (old) {
      pdf_array_push(c, list, old);
    }
    pdf_array_push_drop(c, list, pdf_add_stream(c, doc, after.get(), nullptr, 0));
    pdf_dict_put_drop(c, page, PDF_NAME(Contents), list);
  });
}

pdf_obj* own_resources(pdf_document* doc, pdf_obj* page, pdf_obj* kind) {
  return guarded<pdf_obj*>([&](fz_context* c) {
    pdf_obj* res = pdf_dict_get(c, page, PDF_NAME(Resources));
    if (!res) {
      // A page without resources of its own gets a copy set on the page, so that a Resources entry
      // put there does not hide the inherited ones.
      pdf_obj* inherited = pdf_dict_get_inheritable(c, page, PDF_NAME(Resources));
      res = inherited ? pdf_copy_dict(c, inherited) : pdf_new_dict(c, doc, 2);
      pdf_dict_put_drop(c, page, PDF_NAME(Resources), res);
    }
    pdf_obj* dict = pdf_dict_get(c, res, kind);
    // An entry that is missing or not a dictionary is replaced by an empty one, so callers can put
    // into the result directly.
    if (!pdf_is_dict(c, dict)) dict = pdf_dict_put_dict(c, res, kind, 4);
    return dict;
  });
}

}  // namespace vm::pdf
