// PDFs with fonts of every kind a retype meets, written by the tests themselves: embedded
// TrueType programs, bare CFF (a CFF table out of an OpenType file), fonts named but not
// embedded, with a raw content stream over them (/F1, /F2, ... in order).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"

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

}  // namespace fixtures
