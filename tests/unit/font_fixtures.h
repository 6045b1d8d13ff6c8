// PDFs with fonts of every kind a retype meets, written by the tests themselves: embedded
// TrueType programs, bare CFF (a CFF table out of an OpenType file), fonts named but not
// embedded, with a raw content stream over them (/F1, /F2, ... in order); composite fonts as
// LuaLaTeX embeds them; font files rebuilt with another cmap or name, and collections of them.
#pragma once

#include <hb.h>

#include <map>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "fixtures.h"
#include "pdf/font_subset.h"
#include "pdf/fonts.h"

namespace fixtures {

inline std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline const char* kLiberationSans = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
inline const char* kLiberationSerif = "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf";
inline const char* kNimbusSans = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";

// The "CFF " table of an OpenType file: a bare CFF font program.
inline std::string cff_table(const std::string& otf) {
  auto u16 = [&](size_t at) { return (static_cast<uint8_t>(otf[at]) << 8) | static_cast<uint8_t>(otf[at + 1]); };
  auto u32 = [&](size_t at) { return (static_cast<uint32_t>(u16(at)) << 16) | u16(at + 2); };
  int tables = u16(4);
  for (int k = 0; k < tables; ++k) {
    size_t rec = 12 + 16 * static_cast<size_t>(k);
    if (otf.compare(rec, 4, "CFF ") == 0) return otf.substr(u32(rec + 8), u32(rec + 12));
  }
  return "";
}

struct FontDef {
  std::string name;                    // BaseFont
  std::string program;                 // empty: not embedded
  std::string file_key = "FontFile2";  // or FontFile3 (with file_subtype Type1C)
  std::string file_subtype;
  std::string subtype = "TrueType";
  int flags = 32;
  bool descriptor = true;
};

inline void write_font_pdf(const std::filesystem::path& file, const std::vector<FontDef>& fonts,
                           const std::string& content, double w = 612, double h = 792, int rotate = 0) {
  std::vector<std::string> objects(4);
  std::string font_refs;
  for (size_t k = 0; k < fonts.size(); ++k) {
    const FontDef& f = fonts[k];
    int font = static_cast<int>(objects.size()) + 1;
    std::string dict = "<< /Type /Font /Subtype /" + f.subtype + " /BaseFont /" + f.name + " /Encoding /WinAnsiEncoding";
    if (f.descriptor) dict += " /FontDescriptor " + std::to_string(font + 1) + " 0 R";
    objects.push_back(dict + " >>");
    if (f.descriptor) {
      std::string desc = "<< /Type /FontDescriptor /FontName /" + f.name + " /Flags " + std::to_string(f.flags) +
                         " /FontBBox [-200 -300 1200 1000] /ItalicAngle 0 /Ascent 900 /Descent -210 /CapHeight 700 /StemV 80";
      if (!f.program.empty()) desc += " /" + f.file_key + " " + std::to_string(font + 2) + " 0 R";
      objects.push_back(desc + " >>");
      if (!f.program.empty()) {
        std::string extra = f.file_subtype.empty() ? " /Length1 " + std::to_string(f.program.size()) : " /Subtype /" + f.file_subtype;
        objects.push_back("<< /Length " + std::to_string(f.program.size()) + extra + " >>\nstream\n" + f.program +
                          "\nendstream");
      }
    }
    font_refs += "/F" + std::to_string(k + 1) + " " + std::to_string(font) + " 0 R ";
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  std::ostringstream page;
  page << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " << w << " " << h << "] /Rotate " << rotate
       << " /Resources << /Font << " << font_refs << ">> >> /Contents 4 0 R >>";
  objects[2] = page.str();
  objects[3] = "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
  write_objects(file, objects);
}

// Big-endian numbers for the font tables below.
inline void put16(std::string& out, unsigned v) {
  out += static_cast<char>((v >> 8) & 255);
  out += static_cast<char>(v & 255);
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xffff);
}

// A cmap table (format 4, Windows Unicode) mapping each letter to its glyph id, one segment a
// letter.
inline std::string cmap_table(const std::map<int, int>& letters) {
  std::vector<std::pair<int, int>> segs(letters.begin(), letters.end());
  segs.emplace_back(0xFFFF, 0);
  unsigned n = static_cast<unsigned>(segs.size()), pow = 1, log = 0;
  while (pow * 2 <= n) pow *= 2, ++log;
  std::string sub;
  put16(sub, 4);
  put16(sub, 16 + 8 * n);
  put16(sub, 0);
  put16(sub, 2 * n);
  put16(sub, 2 * pow);
  put16(sub, log);
  put16(sub, 2 * n - 2 * pow);
  for (auto& [code, gid] : segs) put16(sub, static_cast<unsigned>(code));
  put16(sub, 0);
  for (auto& [code, gid] : segs) put16(sub, static_cast<unsigned>(code));
  for (auto& [code, gid] : segs) put16(sub, code == 0xFFFF ? 1 : static_cast<unsigned>((gid - code) & 0xFFFF));
  for (size_t k = 0; k < segs.size(); ++k) put16(sub, 0);
  std::string out;
  put16(out, 0);
  put16(out, 1);
  put16(out, 3);
  put16(out, 1);
  put32(out, 12);
  return out + sub;
}

// A name table giving the font's family, style, full and PostScript names.
inline std::string name_table(const std::string& family, const std::string& postscript) {
  const std::pair<int, std::string> names[] = {{1, family}, {2, "Regular"}, {4, family}, {6, postscript}};
  std::string out, strings;
  put16(out, 0);
  put16(out, 4);
  put16(out, 6 + 12 * 4);
  for (const auto& [id, text] : names) {
    std::string wide;
    for (char ch : text) put16(wide, static_cast<unsigned char>(ch));
    put16(out, 3);
    put16(out, 1);
    put16(out, 0x409);
    put16(out, static_cast<unsigned>(id));
    put16(out, static_cast<unsigned>(wide.size()));
    put16(out, static_cast<unsigned>(strings.size()));
    strings += wide;
  }
  return out + strings;
}

// The font file with some of its tables replaced (by tag).
inline std::string with_tables(const std::string& font, const std::map<std::string, std::string>& replaced) {
  hb_blob_t* blob = hb_blob_create(font.data(), static_cast<unsigned>(font.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  hb_face_t* made = hb_face_builder_create();
  hb_tag_t tags[64];
  unsigned count = 64;
  hb_face_get_table_tags(face, 0, &count, tags);
  std::map<hb_tag_t, std::string> tables;
  for (unsigned k = 0; k < count; ++k) {
    hb_blob_t* t = hb_face_reference_table(face, tags[k]);
    unsigned len = 0;
    const char* data = hb_blob_get_data(t, &len);
    tables[tags[k]] = std::string(data ? data : "", len);
    hb_blob_destroy(t);
  }
  for (const auto& [tag, bytes] : replaced) tables[hb_tag_from_string(tag.c_str(), 4)] = bytes;
  for (const auto& [tag, bytes] : tables) {
    hb_blob_t* t = hb_blob_create(bytes.data(), static_cast<unsigned>(bytes.size()), HB_MEMORY_MODE_DUPLICATE, nullptr, nullptr);
    hb_face_builder_add_table(made, tag, t);
    hb_blob_destroy(t);
  }
  hb_blob_t* out = hb_face_reference_blob(made);
  unsigned len = 0;
  const char* data = hb_blob_get_data(out, &len);
  std::string result(data ? data : "", len);
  hb_blob_destroy(out);
  hb_face_destroy(made);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  return result;
}

// A font collection (.ttc) of single font files, each face keeping its own tables.
inline std::string collection(const std::vector<std::string>& fonts) {
  auto u16 = [](const std::string& f, size_t at) {
    return (static_cast<uint8_t>(f[at]) << 8) | static_cast<uint8_t>(f[at + 1]);
  };
  auto u32 = [&](const std::string& f, size_t at) { return (static_cast<uint32_t>(u16(f, at)) << 16) | u16(f, at + 2); };
  std::string head = "ttcf";
  put32(head, 0x00010000);
  put32(head, static_cast<uint32_t>(fonts.size()));
  size_t at = head.size() + 4 * fonts.size();
  std::vector<std::string> dirs;
  for (const auto& f : fonts) dirs.push_back(f.substr(0, 12 + 16 * static_cast<size_t>(u16(f, 4))));
  for (const auto& d : dirs) {
    put32(head, static_cast<uint32_t>(at));
    at += d.size();
  }
  std::string data;
  for (size_t k = 0; k < fonts.size(); ++k) {
    std::string& d = dirs[k];
    for (size_t t = 0; t < static_cast<size_t>(u16(fonts[k], 4)); ++t) {
      size_t rec = 12 + 16 * t;
      std::string table = fonts[k].substr(u32(fonts[k], rec + 8), u32(fonts[k], rec + 12));
      std::string where;
      put32(where, static_cast<uint32_t>(at + data.size()));
      d.replace(rec + 8, 4, where);
      data += table;
      while (data.size() % 4) data += '\0';
    }
  }
  std::string out = head;
  for (const auto& d : dirs) out += d;
  return out + data;
}

// One glyph drawn by a composite font: its id (the code, Identity-H), its letter, its width. A
// gid of -1 is a gap between words (TeX draws no blanks), `width` thousandths of an em.
struct Glyph {
  int gid;
  int letter;
  int width;
};

// A page with one line drawn in a composite TrueType font (Type0, CIDFontType2, Identity-H,
// a ToUnicode map), as LuaLaTeX embeds its OpenType fonts; at (72, 700), 12 pt.
inline void write_cid_font_pdf(const std::filesystem::path& file, const std::string& name, const std::string& program,
                               const std::vector<Glyph>& line) {
  auto hex4 = [](int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
    return std::string(b);
  };
  std::string codes, widths, bf;
  std::map<int, int> seen;
  for (const Glyph& g : line) {
    if (g.gid < 0) {
      codes += "> " + std::to_string(-g.width) + " <";
      continue;
    }
    codes += hex4(g.gid);
    if (seen.emplace(g.gid, g.letter).second) {
      widths += std::to_string(g.gid) + " [" + std::to_string(g.width) + "] ";
      bf += "<" + hex4(g.gid) + "> <" + hex4(g.letter) + ">\n";
    }
  }
  std::string content = "BT /F1 12 Tf 72 700 Td [<" + codes + ">] TJ ET";
  std::string cmap = "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /VM-UCS def\n"
                     "1 begincodespacerange <0000> <FFFF> endcodespacerange\n" +
                     std::to_string(seen.size()) + " beginbfchar\n" + bf +
                     "endbfchar endcmap CMapName currentdict /CMap defineresource pop end end";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type0 /BaseFont /" + name + " /Encoding /Identity-H /DescendantFonts [6 0 R] /ToUnicode 9 0 R >>",
      "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /" + name +
          " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor 7 0 R /CIDToGIDMap "
          "/Identity /DW 0 /W [" + widths + "] >>",
      "<< /Type /FontDescriptor /FontName /" + name +
          " /Flags 6 /FontBBox [-200 -300 1200 1000] /ItalicAngle 0 /Ascent 900 /Descent -250 /CapHeight 700 /StemV 80 "
          "/FontFile2 8 0 R >>",
      "<< /Length " + std::to_string(program.size()) + " /Length1 " + std::to_string(program.size()) + " >>\nstream\n" +
          program + "\nendstream",
      "<< /Length " + std::to_string(cmap.size()) + " >>\nstream\n" + cmap + "\nendstream"};
  write_objects(file, objects);
}

inline const char* kDejaVuSerif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
inline const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

inline int gid_of(fz_font* font, int letter) {
  return vm::pdf::guarded<int>([&](fz_context* c) { return fz_encode_character(c, font, letter); });
}

// DejaVu Serif cut to the letters of `line` as a TeX engine cuts it (no blank: TeX draws none),
// glyph ids kept. With `stale_cmap` its cmap still maps every ASCII letter and the space,
// the dropped ones to the empty glyphs left in their place; else it maps only what it holds.
inline std::string serif_cut(const std::string& line, bool stale_cmap) {
  std::string whole = file_bytes(kDejaVuSerif);
  vm::pdf::Font f = vm::pdf::font_object("", whole);
  std::map<int, int> kept, every;
  std::set<int> gids;
  for (char32_t r : vm::utf32(line))
    if (r != ' ') gids.insert(kept[static_cast<int>(r)] = gid_of(f.get(), static_cast<int>(r)));
  for (int r = 32; r < 127; ++r) every[r] = gid_of(f.get(), r);
  return with_tables(vm::pdf::subset_glyphs(whole, gids), {{"cmap", cmap_table(stale_cmap ? every : kept)}});
}

// A collection of two faces: Liberation Sans, and "Velmorant Test JP", DejaVu Sans renamed
// with a cmap that writes these Japanese letters (in borrowed outlines) and the space.
inline const std::u32string kJapanese = U"日本語の文字";
inline std::string japanese_pair() {
  std::string dejavu = file_bytes(kDejaVuSans);
  vm::pdf::Font f = vm::pdf::font_object("", dejavu);
  std::map<int, int> letters = {{' ', gid_of(f.get(), ' ')}};
  for (size_t k = 0; k < kJapanese.size(); ++k) letters[static_cast<int>(kJapanese[k])] = gid_of(f.get(), 'A' + static_cast<int>(k));
  std::string jp = with_tables(dejavu, {{"cmap", cmap_table(letters)},
                                        {"name", name_table("Velmorant Test JP", "VelmorantTestJP-Regular")}});
  return collection({file_bytes(kLiberationSans), jp});
}

}  // namespace fixtures
