/*
 * Turns a font program into a file a browser can load. Bytes that already carry an sfnt or WOFF
 * signature are answered unchanged; a bare CFF program is wrapped in a small OpenType file built
 * here. For that, measure reads glyph count, code map, widths and box through MuPDF, then web_font
 * writes each table with Writer, joins them behind a directory and patches the file checksum last.
 * Anything else, or a program that cannot be measured, gives nullopt.
 */
#include "pdf/web_font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "pdf/fonts.h"

namespace vm::pdf {
namespace {

// Appends big-endian numbers, the byte order of sfnt files. The unsigned writers keep just the low
// bits, so callers clamp what might not fit; s16 cuts the fraction and clamps by itself, and -100
// becomes FF9C.
class Writer {
 public:
  std::string out;
  void u8(int v) { out += static_cast<char>(v & 255); }
  void u16(long v) {
    u8(static_cast<int>(v >> 8));
    u8(static_cast<int>(v));
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v & 0xffff);
  }
  void s16(double v) {
    double t = std::trunc(v);
    u16(static_cast<long>(std::clamp(t, -32768.0, 32767.0)) & 0xffff);
  }
  void tag(const char* t) { out.append(t, 4); }
};

// Sums big-endian 32-bit words, wrapping on overflow. Missing bytes of the last word count as
// zero, so a table gives the same sum with or without its padding.
uint32_t checksum(const std::string& data) {
  uint32_t sum = 0;
  for (size_t k = 0; k < data.size(); k += 4) {
    uint32_t word = 0;
    for (size_t b = 0; b < 4; ++b)
      word = (word << 8) | (k + b < data.size() ? static_cast<uint8_t>(data[k + b]) : 0);
    sum += word;
  }
  return sum;
}

// Lengths are in thousandths of an em, matching the 1000 units per em written into the head table.
struct Metrics {
  int glyphs = 0;
  std::map<int, int> cmap;  // code -> glyph
  std::map<int, long> advance;  // glyph -> advance (1000 units)
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0, asc = 0, desc = 0;
};

std::optional<Metrics> measure(const std::string& bytes) {
  Metrics mt;
  try {
    Font font = font_object("", bytes);
    fz_font* f = font.get();
    mt.glyphs = guarded<int>([&](fz_context* c) {
      FT_Face face = static_cast<FT_Face>(fz_font_ft_face(c, f));
      return face ? static_cast<int>(face->num_glyphs) : 0;
    });
    if (mt.glyphs < 1) return std::nullopt;
    std::vector<int> codes;
    // Only these codes can end up in the font's character map. All are below 65535, so they fit
    // the 16-bit cmap format and stay clear of its closing segment.
    for (int u = 32; u <= 591; ++u) codes.push_back(u);
    for (int u = 8192; u <= 8303; ++u) codes.push_back(u);
    for (int u : {8364, 8482, 8722, 64257, 64258}) codes.push_back(u);
    for (int u : codes) {
      int gid = guarded<int>([&](fz_context* c) { return fz_encode_character(c, f, u); });
      // Glyph 0 stands for a missing letter, so such codes are left out of the map.
      if (gid <= 0 || gid >= mt.glyphs) continue;
      mt.cmap[u] = gid;
      float adv = guarded<float>([&](fz_context* c) { return fz_advance_glyph(c, f, gid, 0); });
      mt.advance[gid] = std::lround(adv * 1000.0);
    }
    fz_rect box = guarded<fz_rect>([&](fz_context* c) { return fz_font_bbox(c, f); });
    mt.x0 = std::round(box.x0 * 1000.0);
    mt.y0 = std::round(box.y0 * 1000.0);
    mt.x1 = std::round(box.x1 * 1000.0);
    mt.y1 = std::round(box.y1 * 1000.0);
    mt.asc = std::round(guarded<float>([&](fz_context* c) { return fz_font_ascender(c, f); }) * 1000.0);
    mt.desc = std::round(guarded<float>([&](fz_context* c) { return fz_font_descender(c, f); }) * 1000.0);
  } catch (const MupdfError&) {
    return std::nullopt;
  }
  if (mt.cmap.empty()) return std::nullopt;
  return mt;
}

std::string name_table() {
  const char* strings[] = {"Velmorant Preview", "Regular", "Velmorant Preview", "VelmorantPreview"};
  int ids[] = {1, 2, 4, 6};
  Writer w, data;
  w.u16(0);
  w.u16(4);
  // The strings start after the 6-byte header and four 12-byte records, at 54. Another name means
  // changing the count, this offset and the loop together.
  w.u16(6 + 4 * 12);
  for (int k = 0; k < 4; ++k) {
    std::string s = strings[k];
    w.u16(3);
    w.u16(1);
    w.u16(1033);
    w.u16(ids[k]);
    w.u16(static_cast<long>(s.size() * 2));
    // The offset is taken before the string is appended, so it points at the string's start.
    w.u16(static_cast<long>(data.out.size()));
    for (char ch : s) data.u16(static_cast<unsigned char>(ch));
  }
  return w.out + data.out;
}

}  // namespace

std::optional<std::string> web_font(const std::string& bytes) {
  if (bytes.size() < 4) return std::nullopt;
  std::string head = bytes.substr(0, 4);
  // The length is given because the signature contains zero bytes, which would end a plain C
  // string.
  if (head == std::string("\0\1\0\0", 4) || head == "OTTO" || head == "true" || head == "wOFF" || head == "wOF2")
    return bytes;
  if (!(static_cast<uint8_t>(bytes[0]) == 1 && bytes[1] == 0)) return std::nullopt;
  auto mt = measure(bytes);
  if (!mt) return std::nullopt;

  long widest = 0, total = 0;
  for (auto& [g, a] : mt->advance) widest = std::max(widest, a);
  // Summed over codes, not glyphs, so a glyph reached by two codes counts twice in the average.
  // measure refuses an empty map, so the division below is never by zero.
  for (auto& [u, g] : mt->cmap) total += mt->advance[g];
  int first = mt->cmap.begin()->first, last = mt->cmap.rbegin()->first;

  std::map<std::string, std::string> tables;
  tables["CFF "] = bytes;
  {
    Writer w;
    w.u16(4);
    w.s16(static_cast<double>(total) / static_cast<double>(mt->cmap.size()));
    w.u16(400);
    w.u16(5);
    w.u16(0);
    for (int v : {650, 600, 0, 75, 650, 600, 0, 350, 50, 250}) w.s16(v);
    w.s16(0);
    for (int k = 0; k < 10; ++k) w.u8(0);
    w.u32(1);
    w.u32(0);
    w.u32(0);
    w.u32(0);
    w.tag("VRPV");
    w.u16(64);
    w.u16(first);
    w.u16(last);
    w.s16(mt->asc);
    w.s16(mt->desc);
    w.s16(0);
    w.u16(static_cast<long>(std::clamp(std::max(0.0, mt->y1), 0.0, 65535.0)));
    // The descent here is a positive distance below the baseline: a y0 of -210 is written as 210,
    // and a box wholly above the baseline gives 0.
    w.u16(static_cast<long>(std::clamp(std::max(0.0, -mt->y0), 0.0, 65535.0)));
    w.u32(1);
    w.u32(0);
    w.s16(500);
    w.s16(700);
    w.u16(0);
    w.u16(32);
    w.u16(1);
    tables["OS/2"] = w.out;
  }
  {
    std::vector<std::pair<int, int>> segs(mt->cmap.begin(), mt->cmap.end());
    // Each code is a segment of its own, and one more for 65535 is added because the format must
    // end with it.
    int count = static_cast<int>(segs.size()) + 1;
    int power = 1, selector = 0;
    // Finds the largest power of two not above count, for the search fields: a count of 10 gives
    // power 8 and selector 3, so 16, 3 and 4 are written.
    while (power * 2 <= count) {
      power *= 2;
      ++selector;
    }
    Writer sub;
    sub.u16(4);
    sub.u16(16 + 8 * count);
    sub.u16(0);
    sub.u16(count * 2);
    sub.u16(2 * power);
    sub.u16(selector);
    sub.u16(count * 2 - 2 * power);
    for (auto& [u, g] : segs) sub.u16(u);
    sub.u16(65535);
    sub.u16(0);
    for (auto& [u, g] : segs) sub.u16(u);
    sub.u16(65535);
    // A reader adds this delta to the code modulo 65536. Code 65 with glyph 36 stores 65507, and
    // 65 + 65507 wraps to 36.
    for (auto& [u, g] : segs) sub.u16(((g - u) % 65536 + 65536) % 65536);
    // For the closing segment 65535 + 1 wraps to 0, the missing glyph. The zero range offsets that
    // follow mean the deltas alone decide.
    sub.u16(1);
    for (int k = 0; k < count; ++k) sub.u16(0);
    Writer w;
    w.u16(0);
    w.u16(1);
    w.u16(3);
    w.u16(1);
    w.u32(12);
    tables["cmap"] = w.out + sub.out;
  }
  {
    Writer w;
    w.u32(65536);
    w.u32(65536);
    // The checksum adjustment, left zero until the whole file has been summed.
    w.u32(0);
    w.u32(1594834165);
    w.u16(11);
    w.u16(1000);
    for (int k = 0; k < 4; ++k) w.u32(0);
    w.s16(mt->x0);
    w.s16(mt->y0);
    w.s16(mt->x1);
    w.s16(mt->y1);
    w.u16(0);
    w.u16(8);
    w.s16(2);
    w.s16(0);
    w.s16(0);
    tables["head"] = w.out;
  }
  {
    Writer w;
    w.u32(65536);
    w.s16(mt->asc);
    w.s16(mt->desc);
    w.s16(0);
    w.u16(std::clamp(widest, 0L, 65535L));
    w.s16(0);
    w.s16(0);
    w.s16(mt->x1);
    w.s16(1);
    w.s16(0);
    w.s16(0);
    for (int k = 0; k < 4; ++k) w.s16(0);
    w.s16(0);
    // Counts the full entries in hmtx, so it must equal the glyph count that the hmtx loop runs
    // over.
    w.u16(mt->glyphs);
    tables["hhea"] = w.out;
  }
  {
    Writer w;
    for (int g = 0; g < mt->glyphs; ++g) {
      auto it = mt->advance.find(g);
      // A glyph that no mapped code reaches has no measured width and gets 0.
      w.u16(it == mt->advance.end() ? 0 : std::clamp(it->second, 0L, 65535L));
      w.s16(0);
    }
    tables["hmtx"] = w.out;
  }
  {
    Writer w;
    w.u32(20480);
    w.u16(mt->glyphs);
    tables["maxp"] = w.out;
  }
  tables["name"] = name_table();
  {
    Writer w;
    w.u32(196608);
    w.u32(0);
    w.s16(-100);
    w.s16(50);
    for (int k = 0; k < 5; ++k) w.u32(0);
    tables["post"] = w.out;
  }

  // std::map orders the tags by their bytes, as the table directory needs.
  Writer file;
  file.tag("OTTO");
  // Nine tables, and the next three numbers follow from that: 8 * 16 = 128, log2 of 8 = 3, 9 * 16
  // - 128 = 16. Adding or removing a table means changing all four.
  file.u16(9);
  file.u16(128);
  file.u16(3);
  file.u16(16);
  // Table data starts after the 12-byte header and one 16-byte entry per table, at 156 for nine.
  size_t offset = 12 + 16 * tables.size();
  std::string body;
  size_t head_at = 0;
  for (auto& [tag, data] : tables) {
    file.tag(tag.c_str());
    file.u32(checksum(data));
    file.u32(static_cast<uint32_t>(offset + body.size()));
    // The length is the table's own, without the padding that aligns the next one to four bytes.
    file.u32(static_cast<uint32_t>(data.size()));
    if (tag == "head") head_at = offset + body.size();
    body += data;
    while (body.size() % 4) body += '\0';
  }
  std::string out = file.out + body;
  // Must come last, since it covers every byte with the field still zero. The field lies 8 bytes
  // into head, after its two 32-bit versions; head's directory checksum stays the one taken with
  // zero there.
  uint32_t adjust = 0xB1B0AFBAu - checksum(out);
  for (int k = 0; k < 4; ++k) out[head_at + 8 + static_cast<size_t>(k)] = static_cast<char>((adjust >> (24 - 8 * k)) & 255);
  return out;
}

}  // namespace vm::pdf
