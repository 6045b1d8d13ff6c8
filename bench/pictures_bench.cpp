// Pictures, comments and saved pictures over a long real PDF, through the page calls the page
// makes, so that the shell script can set them against poppler's and MuPDF's own tools.
//
//   pictures_bench <file.pdf> <marked.pdf> <folder for saved pictures>
//
// Prints one "key value" a line.
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "bench.h"
#include "frame/bridge.h"
#include "pdf/pictures.h"

namespace {

using bench::Clock;
using bench::seconds_since;
using vm::json;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pictures_bench <file.pdf> <marked.pdf> <folder>\n");
    return 2;
  }
  try {
    vm::Bridge bridge;
    json opened = bridge.post("open_file", json::array({argv[1]}));
    if (opened.contains("error")) throw std::runtime_error(opened["error"].get<std::string>());
    int pages = static_cast<int>(opened["pages"].size());

    // The picture list of every page, as page_layout makes it.
    std::vector<std::pair<int, int>> listed;
    size_t placements = 0;
    auto start = Clock::now();
    {
      std::lock_guard hold(bridge.lock());
      vm::pdf::PdfModel& m = bridge._need_doc();
      for (int i = 0; i < pages; ++i) {
        std::vector<vm::pdf::Placement> list = vm::pdf::page_placements(m, i);
        placements += list.size();
        vm::pdf::PageShape s = m.shape(i);
        for (size_t k = 0; k < list.size(); ++k) {
          vm::pdf::Rect r = vm::pdf::placement_rect(m, i, list[k]).intersect({0, 0, s.w, s.h});
          if (!r.empty() && r.width() >= 12 && r.height() >= 12) listed.push_back({i, static_cast<int>(k)});
        }
      }
    }
    std::printf("list_s %.4f\n", seconds_since(start));
    std::printf("listed %zu\n", listed.size());
    std::printf("placements %zu\n", placements);

    start = Clock::now();
    for (size_t n = 0; n < listed.size(); ++n) {
      std::string path = std::string(argv[3]) + "/p" + std::to_string(n) + ".gif";
      json r = bridge.post("picture_save", json::array({listed[n].first, listed[n].second, nullptr, path}));
      if (r.contains("error")) throw std::runtime_error(r["error"].get<std::string>());
    }
    std::printf("save_s %.4f\n", seconds_since(start));

    json marked = bridge.post("open_file", json::array({argv[2]}));
    if (marked.contains("error")) throw std::runtime_error(marked["error"].get<std::string>());
    start = Clock::now();
    json c = bridge.post("comments", json::array());
    std::printf("comments_s %.4f\n", seconds_since(start));
    std::printf("comments %d\n", c.value("count", 0));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pictures_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
