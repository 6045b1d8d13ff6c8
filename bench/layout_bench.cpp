// The editor's page layout and one annotation on a dense page of a real PDF, against MuPDF's
// own text extraction of the same page, so their cost reads as a ratio.
//
//   layout_bench <file.pdf> [page]      (page 0-based; default: the page with most letters of the first 40)
//
// Prints one "key value" a line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "bench.h"
#include "frame/bridge.h"
#include "pdf/pdf_model.h"

namespace {

using bench::Clock;
using bench::seconds_since;
using vm::json;
using vm::pdf::PdfModel;

// Opens the file through a bridge under a throwaway HOME, settles on a page, then takes the best
// of five runs each for MuPDF's extraction, the page_layout call and a highlight on the page's
// first word. Extraction reads the bridge's own open document, so all three work on the same one.
// Error replies from the bridge become exceptions, which end the run with exit code 1.
int extract(PdfModel& m, int i) { return bench::stext_letters(&m.doc()->super, i); }

template <class F>
double best_of(int runs, F f) {
  double best = 1e9;
  for (int k = 0; k < runs; ++k) {
    auto start = Clock::now();
    f();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s file.pdf [page]\n", argv[0]);
    return 2;
  }
  try {
    // mkdtemp fills in the X's in place, so this must be a writable array.
    char home[] = "/tmp/layout-bench-XXXXXX";
    if (!mkdtemp(home)) return 1;
    setenv("HOME", home, 1);
    vm::Bridge bridge;
    json opened = bridge.post("open_file", json::array({argv[1]}));
    if (opened.contains("error")) throw std::runtime_error(opened["error"].get<std::string>());
    PdfModel& m = bridge._need_doc();
    int page = argc > 2 ? bench::page_number(argv[2]) : -1;
    int letters = 0;
    if (page < 0) {
      for (int i = 0; i < std::min(40, m.page_count()); ++i) {
        int n = extract(m, i);
        // The strict comparison lets the earliest page win a tie.
        if (n > letters) letters = n, page = i;
      }
    } else {
      letters = extract(m, page);
    }
    const int runs = 5;
    double stext_s = best_of(runs, [&] { extract(m, page); });
    // Declared outside the timed lambda so the last layout remains for the steps below.
    json layout;
    double layout_s = best_of(runs, [&] { layout = bridge.post("page_layout", json::array({page})); });
    if (layout.contains("error")) throw std::runtime_error(layout["error"].get<std::string>());
    // at(0) throws on a page without words, which ends the run through the catch below.
    json first = layout["words"].at(0);
    json rect = json::array({first[0], first[1], first[2], first[3]});
    double annotate_s = 1e9;
    // Not done with best_of, because the undo must stay outside the timed span. It takes the
    // highlight off again, so marks do not pile up from run to run.
    for (int k = 0; k < runs; ++k) {
      auto start = Clock::now();
      json r = bridge.post("annotate", json::array({page, "highlight", {{"rects", json::array({rect})}}}));
      annotate_s = std::min(annotate_s, seconds_since(start));
      if (r.contains("error")) throw std::runtime_error(r["error"].get<std::string>());
      bridge.post("undo", json::array());
    }
    std::printf("page %d\nletters %d\nwords %zu\nstext_s %.6f\nlayout_s %.6f\nannotate_s %.6f\n", page, letters,
                layout["words"].size(), stext_s, layout_s, annotate_s);
    // With layout_s 0.010 and stext_s 0.004 this prints layout_ratio 2.50.
    std::printf("layout_ratio %.2f\nannotate_ratio %.2f\n", layout_s / stext_s, annotate_s / stext_s);
    bridge.post("close_document", json::array());
    std::string rm = std::string("rm -rf ") + home;
    if (std::system(rm.c_str()) != 0) return 1;
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "layout_bench: %s\n", e.what());
    return 1;
  }
}
