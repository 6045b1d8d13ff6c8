// SPDX-License-Identifier: AGPL-3.0-or-later
// The PDF Editor's file commands timed in process: all the text of a document as "Extract all
// text" writes it, and pages exported as PNG at 150 dpi.
//
//   editor_bench text <pdf> <out.txt>
//   editor_bench png <pdf> <out-folder> <page>...
#include <cstdio>
#include <string>

#include "base/files.h"
#include "bench.h"
#include "pdf/writing.h"
#include "standalone/model_ops.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: editor_bench text <pdf> <out.txt> | png <pdf> <folder> <page>...\n");
    return 2;
  }
  const std::string kind = argv[1];
  vm::pdf::PdfModel m(argv[2]);
  auto start = bench::Clock::now();
  if (kind == "text") {
    std::string text;
    for (int i = 0; i < m.page_count(); ++i) {
      if (i) text += "\n\n";
      text += vm::standalone::page_text(m, i);
    }
    vm::write_file(argv[3], text);
    std::printf("text_s %.3f\ntext_pages %d\n", bench::seconds_since(start), m.page_count());
  } else {
    for (int k = 4; k < argc; ++k) {
      int i = bench::page_number(argv[k]);
      vm::standalone::export_png(m, i, std::string(argv[3]) + "/p" + std::to_string(i + 1) + ".png", 150);
    }
    std::printf("png_s %.3f\n", bench::seconds_since(start));
  }
  return 0;
}
