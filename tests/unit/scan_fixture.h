// A PDF whose pages are pictures of text, as a scanner makes them: each line is drawn by MuPDF's
// own tool from a text PDF, then only its grey picture goes on the page.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.h"

namespace fixtures {

struct Grey {
  int w = 0, h = 0;
  std::string pixels;
};

// A Letter page with the text near its top, drawn at 150 dpi as a grey picture.
inline Grey grey_picture(const std::filesystem::path& work, const std::string& text) {
  auto pdf = work / "line.pdf";
  auto pgm = work / "line.pgm";
  write_pdf(pdf, {{612, 792, 0, text, ""}});
  std::string cmd = "mutool draw -q -r 150 -c gray -o '" + pgm.string() + "' '" + pdf.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mutool draw failed");
  std::ifstream in(pgm, std::ios::binary);
  std::string magic;
  int maxval = 0;
  Grey g;
  in >> magic >> g.w >> g.h >> maxval;
  in.get();
  g.pixels.resize(static_cast<size_t>(g.w) * static_cast<size_t>(g.h));
  in.read(g.pixels.data(), static_cast<std::streamsize>(g.pixels.size()));
  if (magic != "P5" || !in) throw std::runtime_error("unreadable picture");
  return g;
}

// One page per entry: a picture of `scan` when given, else the plain `text` line.
struct ScanPage {
  std::string scan;
  std::string text;
};

inline void write_scan_pdf(const std::filesystem::path& file, const std::vector<ScanPage>& pages) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (const auto& p : pages) {
    std::string resources = "/Font << /F1 3 0 R >>";
    std::string stream;
    if (!p.scan.empty()) {
      Grey g = grey_picture(file.parent_path(), p.scan);
      objects.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(g.w) + " /Height " +
                        std::to_string(g.h) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
                        std::to_string(g.pixels.size()) + " >>\nstream\n" + g.pixels + "\nendstream");
      resources += " /XObject << /Im1 " + std::to_string(objects.size()) + " 0 R >>";
      stream = "q 612 0 0 792 0 0 cm /Im1 Do Q";
    } else if (!p.text.empty()) {
      stream = "BT /F1 14 Tf 72 720 Td (" + p.text + ") Tj ET";
    }
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
    int contents = static_cast<int>(objects.size());
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << " + resources +
                      " >> /Contents " + std::to_string(contents) + " 0 R >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  write_objects(file, objects);
}

}  // namespace fixtures
