// Two measurements of the reading and undo core:
//
//   search_bench search <file.pdf> <text>...   the `search` page call over every page, per text
//   search_bench undo <folder>                 40 undo snapshots of a 20 MB PDF written there
//
// Prints one "key value" a line for bench/search_bench.sh to read.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/unit/fixtures.h"
#include "bench.h"
#include "frame/bridge.h"
#include "pdf/pdf_model.h"

namespace {

using bench::Clock;
using bench::seconds_since;

// Resident memory of this process in MB.
double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

int search(const char* file, const std::vector<std::string>& texts) {
  vm::Bridge bridge;
  auto start = Clock::now();
  vm::json opened = bridge.post("open_file", vm::json::array({file}));
  if (opened.contains("error")) throw std::runtime_error(opened["error"].get<std::string>());
  std::printf("open_s %.4f\n", seconds_since(start));
  std::printf("pages %zu\n", opened["pages"].size());
  int n = 0;
  for (const auto& text : texts) {
    // The first search of a text reads the pages the document's earlier searches left unread
    // (for the first text, every page); the better of two later ones reads what is remembered.
    double first = 0, again = 1e9;
    size_t hits = 0;
    for (int pass = 0; pass < 3; ++pass) {
      start = Clock::now();
      vm::json r = bridge.post("search", vm::json::array({text, vm::json::object()}));
      double s = seconds_since(start);
      if (pass == 0) first = s;
      else again = std::min(again, s);
      if (r.contains("error")) throw std::runtime_error(r["error"].get<std::string>());
      hits = r["hits"].size();
    }
    std::printf("search%d_text %s\n", n, text.c_str());
    std::printf("search%d_hits %zu\n", n, hits);
    std::printf("search%d_first_s %.4f\n", n, first);
    std::printf("search%d_s %.4f\n", n, again);
    ++n;
  }
  return 0;
}

// A PDF of 20 pages, each showing a 1 MB picture of noise (which no compression shrinks).
void write_big_pdf(const std::string& file) {
  const int pages = 20, side = 591;  // 591 * 591 * 3 bytes ~ 1 MB
  std::mt19937 random(7);
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    std::string pixels(static_cast<size_t>(side) * side * 3, '\0');
    for (auto& c : pixels) c = static_cast<char>(random());
    objects.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(side) + " /Height " + std::to_string(side) +
                      " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Length " + std::to_string(pixels.size()) +
                      " >>\nstream\n" + pixels + "\nendstream");
    const size_t image = objects.size();
    const std::string draw = "q 500 0 0 500 56 146 cm /Im0 Do Q";
    objects.push_back("<< /Length " + std::to_string(draw.size()) + " >>\nstream\n" + draw + "\nendstream");
    const size_t contents = objects.size();
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 " +
                      std::to_string(image) + " 0 R >> >> /Contents " + std::to_string(contents) + " 0 R >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  fixtures::write_objects(file, objects);
}

int undo(const std::string& folder) {
  const std::string file = folder + "/big.pdf";
  write_big_pdf(file);
  std::ifstream size_of(file, std::ios::binary | std::ios::ate);
  std::printf("pdf_mb %.1f\n", static_cast<double>(size_of.tellg()) / 1048576.0);

  vm::pdf::PdfModel model(file);
  model.render(0, 0.1);  // the document loaded as it is when shown
  const double before = rss_mb();
  const int steps = static_cast<int>(vm::pdf::PdfModel::kMaxUndo);
  double slowest = 0;
  auto start = Clock::now();
  for (int s = 0; s < steps; ++s) {
    auto one = Clock::now();
    model.rotate(s % model.page_count(), 90);  // one snapshot each
    slowest = std::max(slowest, seconds_since(one));
  }
  const double total = seconds_since(start);
  const double after = rss_mb();
  size_t bytes = 0;
  for (const auto& s : model.undo_stack) bytes += s.size();
  start = Clock::now();
  model.undo();
  const double undo_s = seconds_since(start);

  std::printf("snapshots %d\n", steps);
  std::printf("snapshot_s %.4f\n", total / steps);
  std::printf("snapshot_slowest_s %.4f\n", slowest);
  std::printf("snapshots_mb %.1f\n", static_cast<double>(bytes) / 1048576.0);
  std::printf("rss_growth_mb %.1f\n", after - before);
  std::printf("undo_s %.4f\n", undo_s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "search" && argc >= 4) return search(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    if (mode == "undo" && argc == 3) return undo(argv[2]);
    std::fprintf(stderr, "usage: %s search file.pdf text... | %s undo folder\n", argv[0], argv[0]);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "search_bench: %s\n", e.what());
    return 1;
  }
}
