// Drawing a PDF's pages with MuPDF alone, and PNG-encoding the pictures, each timed on its own,
// so the cost of the developer server's answer can be split into its parts.
//
//   render_bench <file.pdf> <zoom> <page>...      (pages 0-based)
//
// Prints one "key value" a line for bench/run to read.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench.h"
#include "pdf/encode.h"
#include "pdf/pdf_model.h"

namespace {

using bench::Clock;
using bench::seconds_since;

double zoom_of(const char* text) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end || !(v > 0 && v <= 100)) throw std::runtime_error(std::string("not a zoom: ") + text);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s file.pdf zoom page...\n", argv[0]);
    return 2;
  }
  try {
    const double zoom = zoom_of(argv[2]);
    std::vector<int> pages;
    for (int a = 3; a < argc; ++a) pages.push_back(bench::page_number(argv[a]));

    auto start = Clock::now();
    vm::pdf::PdfModel model(argv[1]);
    const double open_s = seconds_since(start);

    // Two passes, the better one counts: the machine is shared.
    double draw_s = 1e9, encode_s = 1e9;
    size_t png_bytes = 0, raw_bytes = 0;
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<vm::pdf::Picture> pictures;
      pictures.reserve(pages.size());
      start = Clock::now();
      for (int i : pages) pictures.push_back(model.render(i, zoom));
      draw_s = std::min(draw_s, seconds_since(start));

      png_bytes = raw_bytes = 0;
      start = Clock::now();
      for (const auto& p : pictures) png_bytes += vm::pdf::encode_png(p).size();
      encode_s = std::min(encode_s, seconds_since(start));
      for (const auto& p : pictures) raw_bytes += p.rgb.size();
    }

    const double n = static_cast<double>(pages.size());
    std::printf("pages %zu\n", pages.size());
    std::printf("open_s %.4f\n", open_s);
    std::printf("draw_s %.4f\n", draw_s);
    std::printf("draw_pps %.2f\n", n / draw_s);
    std::printf("encode_s %.4f\n", encode_s);
    std::printf("encode_pps %.2f\n", n / encode_s);
    std::printf("draw_encode_pps %.2f\n", n / (draw_s + encode_s));
    std::printf("png_kb_per_page %.1f\n", static_cast<double>(png_bytes) / n / 1024.0);
    std::printf("raw_kb_per_page %.1f\n", static_cast<double>(raw_bytes) / n / 1024.0);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "render_bench: %s\n", e.what());
    return 1;
  }
}
