// The words-only copy of a file, timed: best of three. Prints "words_s <seconds>" and "words_pages <n>".
//
//   convert_bench <file> <out.pdf>
#include <chrono>
#include <cstdio>
#include <exception>

#include "intake/words_only.h"
#include "pdf/mupdf.h"

// Keeps the shortest of three via_text runs that all write to the same output path. Only after the
// clock has stopped does MuPDF open that output to count its pages. An exception from either step
// gives one line on stderr and exit code 1.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: convert_bench <file> <out.pdf>\n");
    return 2;
  }
  try {
    // Start value above real run times, so the first pass replaces it.
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
      auto start = std::chrono::steady_clock::now();
      vm::intake::via_text(argv[1], argv[2]);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    using namespace vm::pdf;
    Handle<fz_document, fz_drop_document> d(guarded<fz_document*>([&](fz_context* c) { return fz_open_document(c, argv[2]); }));
    int pages = guarded<int>([&](fz_context* c) { return fz_count_pages(c, d.get()); });
    std::printf("words_s %.4f\nwords_pages %d\n", best, pages);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "convert_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
