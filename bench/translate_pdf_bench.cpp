// SPDX-License-Identifier: AGPL-3.0-or-later
// The translated PDF's cost: make_pdf of a fixed 100-page translation (headings, lists, tables,
// a picture on every tenth page, Arabic, Hindi and Chinese pages).
//
//   translate_pdf_bench <folder> [<pdf> <pages>]
//       writes <folder>/body.html (the same body and style sheet as one HTML file, its pictures
//       beside it) and times make_pdf into <folder>/made.pdf; with a PDF, the translation is the
//       page text of its first pages as the AI reads it (real text, no pictures)
//
// Prints one "key value" a line for bench/translate_pdf.sh to read.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "ai/page_text.h"
#include "ai/prompts.h"
#include "ai/translated_pdf.h"
#include "base/text.h"
#include "pdf/encode.h"
#include "pdf/mupdf.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace tp = vm::ai::translated_pdf;

// The last digit of the zero-based index picks the language: 3 Arabic, 6 Hindi, 8 Chinese, the
// other seven French. A hundred pages thus hold ten of each script and seventy French ones, with
// the same text on every run.
std::string page_text(int i) {
  if (i % 10 == 3)
    return "# \u0631\u0633\u0627\u0644\u0629 \u0645\u0646 \u0627\u0644\u0628\u0646\u0643\n"
           "\u0639\u0632\u064a\u0632\u064a \u0627\u0644\u0639\u0645\u064a\u0644\u060c \u0646\u0643\u062a\u0628 "
           "\u0625\u0644\u064a\u0643 \u0628\u0634\u0623\u0646 \u062d\u0633\u0627\u0628\u0643.\n"
           "- \u0627\u0644\u0631\u0635\u064a\u062f: 1250\n\n\u0627\u0644\u0628\u0646\u062f | \u0627\u0644\u0645\u0628\u0644\u063a\n"
           "\u0627\u0644\u0625\u064a\u062c\u0627\u0631 | 500\n\u0627\u0644\u0645\u0627\u0621 | 20\n";
  if (i % 10 == 6)
    return "# \u092c\u0948\u0902\u0915 \u0915\u093e \u092a\u0924\u094d\u0930\n\u092a\u094d\u0930\u093f\u092f "
           "\u0917\u094d\u0930\u093e\u0939\u0915, \u0939\u092e \u0906\u092a\u0915\u0947 \u0916\u093e\u0924\u0947 "
           "\u0915\u0947 \u092c\u093e\u0930\u0947 \u092e\u0947\u0902 \u0932\u093f\u0916 \u0930\u0939\u0947 \u0939\u0948\u0902\u0964\n"
           "- \u0936\u0947\u0937 \u0930\u093e\u0936\u093f: 1250\n";
  if (i % 10 == 8)
    return "# \u94f6\u884c\u6765\u4fe1\n\u5c0a\u656c\u7684\u5ba2\u6237\uff0c\u6211\u4eec\u5c31\u60a8\u7684\u8d26\u6237"
           "\u81f4\u4fe1\u3002\u7528\u6237\u5e94\u8be5\u5b89\u88c5\u4f01\u4e1a\u7248\u3002\n- \u4f59\u989d\uff1a1250\n";
  std::string t = "# Relev\u00e9 de compte, page " + std::to_string(i + 1) + "\n";
  for (int k = 0; k < 4; ++k)
    t += "Nous vous \u00e9crivons au sujet de votre compte et des op\u00e9rations du mois, qui sont r\u00e9sum\u00e9es "
         "ci-dessous avec leurs montants et leurs dates.\n";
  t += "\n## Op\u00e9rations\n- Loyer pay\u00e9 le 1er\n- Eau pay\u00e9e le 5\n- Salaire re\u00e7u le 28\n\n";
  t += "Date | Libell\u00e9 | Montant\n";
  // Twelve rows of three cells, matching the heading row above; the amounts run from 10,00 in row
  // 0 to 10 + 11 * 7 = 87,00 in row 11.
  for (int r = 0; r < 12; ++r) t += std::to_string(r + 1) + " mars | Paiement par carte " + std::to_string(r) + " | " + std::to_string(10 + r * 7) + ",00 \u20ac\n";
  return t + "\nVeuillez agr\u00e9er nos salutations distingu\u00e9es.\n\n" + std::to_string(i + 1);
}

// Returns the text keyed by page index from 0. A count above the document's length takes every
// page, and a count of zero or less gives an empty map.
std::map<int, std::string> real_pages(const std::string& file, int count) {
  using namespace vm::pdf;
  Document doc(guarded<pdf_document*>([&](fz_context* c) { return pdf_open_document(c, file.c_str()); }));
  int n = std::min(count, guarded<int>([&](fz_context* c) { return pdf_count_pages(c, doc.get()); }));
  std::map<int, std::string> pages;
  for (int i = 0; i < n; ++i) {
    Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &doc.get()->super, i); }));
    pages[i] = vm::ai::page_text_for_ai(page.get());
  }
  return pages;
}

}  // namespace

// A PDF must come with its page count, so two arguments are refused. Everything make_pdf needs is
// prepared before the clock starts.
int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: translate_pdf_bench <folder> [<pdf> <pages>]\n");
    return 2;
  }
  try {
    vm::ai::load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
    fs::path dir = argv[1];
    std::map<int, std::string> pages;
    // Keyed by the same page index as the texts; a page without pictures has no entry.
    std::map<int, std::vector<tp::PicturePlace>> pictures;
    vm::pdf::Picture art;
    art.width = 600, art.height = 400;
    for (int y = 0; y < art.height; ++y)
      for (int x = 0; x < art.width; ++x) {
        // Three bytes a pixel, row by row, 720000 in all. Red rises from left to right and green
        // from top to bottom, each from 0 to 254, since 599 * 255 / 600 rounds down.
        art.rgb += static_cast<char>(x * 255 / art.width);
        art.rgb += static_cast<char>(y * 255 / art.height);
        // Blue makes a chequerboard of 20-pixel squares: 0 at (0, 0), 200 at (20, 0) and 0 again
        // at (20, 20).
        art.rgb += static_cast<char>(((x / 20 + y / 20) % 2) * 200);
      }
    // Encoded once and reused for all ten pictures, so this cost stays out of make_s.
    std::string png = vm::pdf::encode_png(art);
    if (argc == 4) pages = real_pages(argv[2], std::atoi(argv[3]));
    // With a PDF given the condition fails at once: the pages read from it stay as they are and no
    // pictures are added.
    for (int i = 0; argc == 2 && i < 100; ++i) {
      pages[i] = page_text(i);
      // Pictures go on indexes 0, 10, up to 90, which are all French pages.
      if (i % 10 != 0) continue;
      tp::PicturePlace p;
      p.rect = {100, 500, 400, 700};
      // The shown size of 300 by 200 matches the rectangle above and keeps the 3 to 2 shape of the
      // 600 by 400 image.
      p.where = "end", p.align = "center", p.width = 300, p.height = 200;
      // The name is what body.html refers to, so the file written below must bear it and lie in
      // the same folder; the bytes travel with the picture as well.
      p.src = "p" + std::to_string(i) + "-1.png", p.png = png;
      std::ofstream(dir / p.src, std::ios::binary) << png;
      pictures[i].push_back(p);
    }
    // Built from the same two maps that make_pdf gets, so both outputs hold the same translation.
    // The temporary stream closes at the end of the statement.
    std::ofstream(dir / "body.html") << "<html><head><style>\n" << tp::style_sheet()
                                     << "body { margin: 56pt 56pt 64pt 56pt; }\n</style></head><body>\n"
                                     << tp::html(pages, pictures) << "\n</body></html>\n";
    double best = 0;
    for (int pass = 0; pass < 2; ++pass) {
      auto start = Clock::now();
      tp::make_pdf((dir / "made.pdf").string(), "Statement.pdf", "French", pages, pictures);
      double s = std::chrono::duration<double>(Clock::now() - start).count();
      // The first pass must set the figure, because best starts at 0 and no time would be below
      // it.
      if (pass == 0 || s < best) best = s;
    }
    size_t letters = 0;
    for (const auto& [i, text] : pages) letters += vm::utf32(text).size();
    // The size is that of the second pass's file, as both passes write to the same path.
    std::printf("make_s %.3f\nletters %zu\nbytes %ju\n", best, letters, static_cast<uintmax_t>(fs::file_size(dir / "made.pdf")));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "translate_pdf_bench: %s\n", e.what());
    return 1;
  }
}
