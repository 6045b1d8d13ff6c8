// Retyping on the largest paragraph of a dense page of a real PDF: the dialog's text_info, the
// fit check run at each keystroke, and the edit with its undo, against MuPDF's own text
// extraction of the same page, so their cost reads as a ratio.
//
//   retype_bench <file.pdf>      (the page with most letters of the first 40)
//
// Prints one "key value" a line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench.h"
#include "frame/bridge.h"
#include "pdf/text_edit.h"

namespace {

using bench::Clock;
using bench::seconds_since;
using vm::json;
using namespace vm::pdf;

// This thread's processor time: on a busy machine the wall clock also counts the waits for a core.
double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The best of several runs, by the wall clock and by processor time.
struct Best {
  double wall = 1e9, cpu = 1e9;
  template <class F>
  void add(F f) {
    auto start = Clock::now();
    double c = cpu_now();
    f();
    cpu = std::min(cpu, cpu_now() - c);
    wall = std::min(wall, seconds_since(start));
  }
};

int extract(PdfModel& m, int i) { return bench::stext_letters(&m.doc()->super, i); }

template <class F>
Best best_of(int runs, F f) {
  Best best;
  for (int k = 0; k < runs; ++k) best.add(f);
  return best;
}

json must(json r, const char* what) {
  if (r.is_object() && r.contains("error")) throw std::runtime_error(std::string(what) + ": " + r["error"].get<std::string>());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s file.pdf\n", argv[0]);
    return 2;
  }
  try {
    char home[] = "/tmp/retype-bench-XXXXXX";
    if (!mkdtemp(home)) return 1;
    setenv("HOME", home, 1);
    vm::Bridge bridge;
    must(bridge.post("open_file", json::array({argv[1]})), "open_file");
    PdfModel& m = bridge._need_doc();
    int page = 0, letters = 0;
    for (int i = 0; i < std::min(40, m.page_count()); ++i) {
      int n = extract(m, i);
      if (n > letters) letters = n, page = i;
    }
    // The largest paragraph, clicked on the middle of its first letters. A paragraph whose
    // retype is refused (letters of other blocks on its lines, such as the leader dots of a
    // table of contents) gives way to the next largest.
    auto text = read_text(m, page);
    std::vector<std::pair<size_t, const TextBlock*>> blocks;
    for (const auto& b : text) {
      size_t n = 0;
      for (const auto& l : b.lines)
        for (const auto& s : l.spans) n += s.chars.size();
      blocks.push_back({n, &b});
    }
    std::stable_sort(blocks.begin(), blocks.end(), [](auto& a, auto& b) { return a.first > b.first; });
    Point shown;
    std::string words;
    double size = 0;
    size_t most = 0;
    int refused = 0;
    for (auto& [n, b] : blocks) {
      const Rect& first = b->lines.front().spans.front().bbox;
      shown = m.shape(page).to_display(Point{(first.x0 + first.x1) / 2, (first.y0 + first.y1) / 2});
      json info = must(bridge.post("text_info", json::array({page, shown.x, shown.y})), "text_info");
      if (!info.contains("block")) continue;
      words = info["block"]["text"].get<std::string>() + " And here is one more sentence to fit.";
      size = info["block"]["size"];
      json tried = bridge.post("edit_paragraph", json::array({page, shown.x, shown.y, words, size}));
      if (tried.contains("error")) {
        ++refused;
        continue;
      }
      bridge.post("undo", json::array());
      most = n;
      break;
    }
    if (!most) throw std::runtime_error("no paragraph on the page could be retyped");
    // Best of many: on a shared machine most runs wait for a core at some point.
    const int runs = 25;
    Best stext = best_of(runs, [&] { extract(m, page); });
    Best info = best_of(runs, [&] { must(bridge.post("text_info", json::array({page, shown.x, shown.y})), "text_info"); });
    json fit;
    Best fitting = best_of(runs, [&] {
      fit = must(bridge.post("paragraph_fit", json::array({page, shown.x, shown.y, words, size})), "paragraph_fit");
    });
    Best edit, undo;
    json edited;
    for (int k = 0; k < runs; ++k) {
      edit.add([&] { edited = must(bridge.post("edit_paragraph", json::array({page, shown.x, shown.y, words, size})), "edit_paragraph"); });
      undo.add([&] { must(bridge.post("undo", json::array()), "undo"); });
    }
    std::printf("page %d\nletters %d\nparagraph_letters %zu\nlarger_paragraphs_refused %d\nused %s\n", page, letters, most,
                refused, fit["used"].dump().c_str());
    std::printf("status %s\n", edited["status"].get<std::string>().c_str());
    std::printf("stext_s %.6f\ntext_info_s %.6f\nparagraph_fit_s %.6f\nedit_paragraph_s %.6f\nundo_s %.6f\n", stext.wall,
                info.wall, fitting.wall, edit.wall, undo.wall);
    std::printf("text_info_ratio %.2f\nparagraph_fit_ratio %.2f  (goal: at most 1.5)\nedit_paragraph_ratio %.2f  (goal: at most 4)\n",
                info.wall / stext.wall, fitting.wall / stext.wall, edit.wall / stext.wall);
    std::printf("by processor time: stext_cpu_s %.6f  paragraph_fit_cpu_ratio %.2f  edit_paragraph_cpu_ratio %.2f  undo_cpu_ratio %.2f\n",
                stext.cpu, fitting.cpu / stext.cpu, edit.cpu / stext.cpu, undo.cpu / stext.cpu);
    bridge.post("close_document", json::array());
    std::string rm = std::string("rm -rf ") + home;
    if (std::system(rm.c_str()) != 0) return 1;
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "retype_bench: %s\n", e.what());
    return 1;
  }
}
