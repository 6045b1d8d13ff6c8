// SPDX-License-Identifier: AGPL-3.0-or-later
// What the in-process benchmarks share: the clock, page numbers from the command line, and
// MuPDF's own text extraction of a page, the measure the page calls' cost is set against.
#pragma once

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "pdf/mupdf.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

inline int page_number(const char* text) {
  char* end = nullptr;
  long n = std::strtol(text, &end, 10);
  if (end == text || *end || n < 0 || n > 1000000) throw std::runtime_error(std::string("not a page number: ") + text);
  return static_cast<int>(n);
}

// MuPDF's text extraction of page `i`; answers its letter count.
inline int stext_letters(fz_document* doc, int i) {
  using namespace vm::pdf;
  Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, doc, i); }));
  fz_stext_options opts{};
  TextPage text(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page.get(), &opts); }));
  int letters = 0;
  for (fz_stext_block* b = text.get()->first_block; b; b = b->next)
    if (b->type == FZ_STEXT_BLOCK_TEXT)
      for (fz_stext_line* l = b->u.t.first_line; l; l = l->next)
        for (fz_stext_char* ch = l->first_char; ch; ch = ch->next) ++letters;
  return letters;
}

}  // namespace bench
