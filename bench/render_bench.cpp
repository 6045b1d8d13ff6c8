// Drawing a PDF's pages with MuPDF alone, and PNG-encoding the pictures, each timed on its own,
// so the cost of the developer server's answer can be split into its parts; and the same work
// `mutool draw -c rgb` does (open the file, draw each page once into a picture that is then
// dropped, fonts and caches cold) against mutool itself, in wall and processor time. Opening
// differs: ours reads every page's size at once (the page list needs them), mutool only the pages
// it draws. So the drawing per page is also set apart: ours without the opening, mutool's as its
// run over every page less its run over the first page alone.
//
//   render_bench <file.pdf> <zoom> <page>...      (pages 0-based)
//
// Prints one "key value" a line for bench/run to read.
#include <sys/resource.h>
#include <time.h>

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

double own_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double children_cpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto s = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Timing {
  double wall = 1e9, cpu = 1e9;
  double open_cpu = 1e9, draw_cpu = 1e9;  // ours: the opening, and the pages drawn after it
};

// mutool drawing only: with no output file it draws each page and writes nothing.
Timing mutool(const std::string& file, double zoom, const std::vector<int>& pages) {
  std::string list;
  for (int i : pages) list += (list.empty() ? "" : ",") + std::to_string(i + 1);
  char dpi[32];
  std::snprintf(dpi, sizeof dpi, "%g", 72 * zoom);
  std::string command = "mutool draw -q -r " + std::string(dpi) + " -c rgb " + quoted(file) + " " + list + " 2>/dev/null";
  Timing t;
  for (int pass = 0; pass < 2; ++pass) {
    auto start = Clock::now();
    double c = children_cpu();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("mutool draw failed");
    t.wall = std::min(t.wall, seconds_since(start));
    t.cpu = std::min(t.cpu, children_cpu() - c);
  }
  return t;
}

// What mutool does, in process: open the file, draw each page once, drop the picture.
Timing cold(const std::string& file, double zoom, const std::vector<int>& pages) {
  Timing t;
  for (int pass = 0; pass < 2; ++pass) {
    auto start = Clock::now();
    double c = own_cpu();
    double opened = 0, drawn = 0;
    {
      vm::pdf::PdfModel model(file);
      opened = own_cpu();
      for (int i : pages) (void)model.render(i, zoom);
      drawn = own_cpu();
    }
    t.wall = std::min(t.wall, seconds_since(start));
    t.cpu = std::min(t.cpu, own_cpu() - c);
    t.open_cpu = std::min(t.open_cpu, opened - c);
    t.draw_cpu = std::min(t.draw_cpu, drawn - opened);
    // A fresh document reads its fonts again, but MuPDF's caches are the process's: empty them.
    vm::pdf::guard([](fz_context* ctx) {
      fz_empty_store(ctx);
      fz_purge_glyph_cache(ctx);
    });
  }
  return t;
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

    const Timing theirs = mutool(argv[1], zoom, pages);
    const Timing their_first = mutool(argv[1], zoom, {pages.front()});
    const Timing ours = cold(argv[1], zoom, pages);

    auto start = Clock::now();
    vm::pdf::PdfModel model(argv[1]);
    const double open_s = seconds_since(start);

    // Two passes over the open document, the better one counts: the machine is shared.
    double draw_s = 1e9, draw_cpu_s = 1e9, encode_s = 1e9;
    size_t png_bytes = 0, raw_bytes = 0;
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<vm::pdf::Picture> pictures;
      pictures.reserve(pages.size());
      start = Clock::now();
      double c = own_cpu();
      for (int i : pages) pictures.push_back(model.render(i, zoom));
      draw_cpu_s = std::min(draw_cpu_s, own_cpu() - c);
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
    std::printf("cold_s %.4f\n", ours.wall);
    std::printf("cold_cpu_s %.4f\n", ours.cpu);
    std::printf("mutool_draw_s %.4f\n", theirs.wall);
    std::printf("mutool_draw_cpu_s %.4f\n", theirs.cpu);
    std::printf("cold_open_cpu_s %.4f\n", ours.open_cpu);
    std::printf("cold_page_cpu_s %.5f\n", ours.draw_cpu / n);
    // Every page but the first, each once: mutool's start and opening cancel out.
    if (pages.size() > 1)
      std::printf("mutool_page_cpu_s %.5f\n", std::max(0.0, theirs.cpu - their_first.cpu) / (n - 1));
    std::printf("draw_s %.4f\n", draw_s);
    std::printf("draw_cpu_s %.4f\n", draw_cpu_s);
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
