// SPDX-License-Identifier: AGPL-3.0-or-later
// The page text store's first read of every page of a document, against MuPDF's own text
// extraction of the same pages on one thread in the same process, and the pieces of the read
// taken apart (copies opened, text pages made, what is kept of them).
//
//   page_texts_bench <file.pdf> [workers]
//
// Prints one "key value" a line.
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "ai/doc_reader.h"
#include "ai/page_text.h"
#include "ai/prompts.h"
#include "bench.h"
#include "frame/bridge.h"
#include "frame/page_texts.h"
#include "pdf/page_work.h"

namespace {

using bench::Clock;
using bench::seconds_since;

// Processor time of every thread of this process so far: on a shared machine the time on the
// clock says little of what the work costs.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

int run(const char* file, size_t workers) {
  vm::Bridge bridge;
  vm::json opened = bridge.post("open_file", vm::json::array({file}));
  if (opened.contains("error")) throw std::runtime_error(opened["error"].get<std::string>());
  vm::pdf::PdfModel& m = bridge._need_doc();
  const int n = m.page_count();
  std::printf("pages %d\n", n);

  auto start = Clock::now();
  double cpu = cpu_seconds();
  for (int i = 0; i < n; ++i) bench::stext_letters(&m.doc()->super, i);
  std::printf("mupdf_one_thread_s %.4f\n", seconds_since(start));
  std::printf("mupdf_one_thread_cpu_s %.4f\n", cpu_seconds() - cpu);

  const std::string bytes = m.state_bytes();
  std::vector<int> pages;
  for (int i = 0; i < n; ++i) pages.push_back(i);
  start = Clock::now();
  cpu = cpu_seconds();
  vm::pdf::each_page(bytes, pages, [](fz_document* doc, int i) { bench::stext_letters(doc, i); }, nullptr, workers);
  std::printf("text_pages_on_workers_s %.4f\n", seconds_since(start));
  std::printf("text_pages_on_workers_cpu_s %.4f\n", cpu_seconds() - cpu);

  start = Clock::now();
  cpu = cpu_seconds();
  auto read = vm::PageTextStore::of(bridge).texts();
  std::printf("store_first_read_s %.4f\n", seconds_since(start));
  std::printf("store_first_read_cpu_s %.4f\n", cpu_seconds() - cpu);
  start = Clock::now();
  vm::ai::DocReader::of(bridge)._texts(true);
  std::printf("ai_texts_after_s %.4f\n", seconds_since(start));
  int tabular = 0;
  for (const auto& p : *read.pages) tabular += vm::ai::_looks_tabular(p.plain) ? 1 : 0;
  std::printf("pages_for_the_table_finder %d\n", tabular);
  std::printf("workers %zu\n", workers ? workers : vm::pdf::page_workers());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: page_texts_bench <file.pdf> [workers]\n");
    return 2;
  }
  try {
    vm::ai::load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
    return run(argv[1], argc > 2 ? static_cast<size_t>(bench::page_number(argv[2])) : 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "page_texts_bench: %s\n", e.what());
    return 1;
  }
}
