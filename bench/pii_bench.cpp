// SPDX-License-Identifier: AGPL-3.0-or-later
// The personal-details finder alone over every page of a document, with ten own details.
// Prints "key value" lines for bench/pii.sh.
//
//   pii_bench <file.pdf> <details.json>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>

#include "ai/pii.h"
#include "editing/finder.h"
#include "pdf/pdf_model.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pii_bench <file.pdf> <details.json>\n");
    return 2;
  }
  try {
    vm::pdf::PdfModel m(argv[1]);
    std::vector<int> pages(static_cast<size_t>(m.page_count()));
    for (size_t k = 0; k < pages.size(); ++k) pages[k] = static_cast<int>(k);
    std::ifstream details(argv[2]);
    const auto own = vm::ai::own_details(nlohmann::json::parse(details));
    const auto start = std::chrono::steady_clock::now();
    const auto finds = vm::editing::find_personal(m, pages, own, true);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("finder_s %.3f\nfinder_items %zu\n", s, finds.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pii_bench: %s\n", e.what());
    return 1;
  }
}
