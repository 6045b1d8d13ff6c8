// The table finder's cost:
//
//   tables_bench make <file.pdf> <pages>   writes a ruled statement of that many pages
//   tables_bench find <file.pdf>           find_tables over the pages whose text looks tabular
//
// Prints one "key value" a line for bench/tables_bench.sh to read.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/unit/fixtures.h"
#include "ai/found_tables.h"
#include "ai/page_text.h"
#include "ai/prompts.h"
#include "bench.h"
#include "pdf/pdf_model.h"

namespace {

using bench::Clock;
using bench::seconds_since;
using namespace vm;

std::string page_content(int n) {
  std::ostringstream o;
  o << "BT /F1 14 Tf 56 800 Td (Current account statement - page " << n << ") Tj ET\n0.5 w\n";
  const double xs[] = {56, 120, 330, 410, 480, 545};
  const char* heads[] = {"Date", "Description", "Paid out", "Paid in", "Balance"};
  const int rows = 40;
  double top = 770;
  for (int r = 0; r <= rows + 1; ++r) o << "56 " << top - 16 * r << " m 545 " << top - 16 * r << " l S\n";
  for (double x : xs) o << x << " " << top << " m " << x << " " << top - 16 * (rows + 1) << " l S\n";
  for (int c = 0; c < 5; ++c) o << "BT /F1 9 Tf " << xs[c] + 3 << " " << top - 12 << " Td (" << heads[c] << ") Tj ET\n";
  long balance = 100000 + n * 731;
  for (int r = 1; r <= rows; ++r) {
    long out = (r * 37 + n * 11) % 9000 + 100;
    balance -= out;
    char amount[32], bal[32];
    std::snprintf(amount, sizeof amount, "%ld.%02ld", out / 100, out % 100);
    std::snprintf(bal, sizeof bal, "%ld.%02ld", balance / 100, balance % 100);
    double y = top - 16 * r - 12;
    o << "BT /F1 9 Tf " << xs[0] + 3 << " " << y << " Td (" << (r % 28) + 1 << " Mar) Tj ET\n";
    o << "BT /F1 9 Tf " << xs[1] + 3 << " " << y << " Td (Card payment to shop " << r << ") Tj ET\n";
    o << "BT /F1 9 Tf " << xs[2] + 3 << " " << y << " Td (" << amount << ") Tj ET\n";
    o << "BT /F1 9 Tf " << xs[4] + 3 << " " << y << " Td (" << bal << ") Tj ET\n";
  }
  return o.str();
}

void make(const char* file, int pages) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (int i = 1; i <= pages; ++i) {
    std::string c = page_content(i);
    objects.push_back("<< /Length " + std::to_string(c.size()) + " >>\nstream\n" + c + "\nendstream");
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                      std::to_string(objects.size()) + " 0 R >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  fixtures::write_objects(file, objects);
}

void find(const char* file) {
  ai::load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
  ai::install_table_finder();
  pdf::PdfModel m(file);
  std::vector<int> tabular;
  for (int i = 0; i < m.page_count(); ++i) {
    pdf::Page page(pdf::guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, i); }));
    fz_stext_options opts{};
    pdf::TextPage text(pdf::guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page.get(), &opts); }));
    if (ai::_looks_tabular(ai::plain_text(text.get()))) tabular.push_back(i);
  }
  double best = 1e9;
  size_t tables = 0;
  for (int pass = 0; pass < 2; ++pass) {
    auto start = Clock::now();
    tables = ai::find_tables(&m.doc()->super, tabular).size();
    best = std::min(best, seconds_since(start));
  }
  std::printf("pages %zu\ntables %zu\nfind_s %.4f\n", tabular.size(), tables, best);
  std::printf("page_list ");
  for (size_t k = 0; k < tabular.size(); ++k) std::printf("%s%d", k ? "," : "", tabular[k] + 1);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "make" && argc == 4) {
      int pages = std::atoi(argv[3]);
      if (pages <= 0) throw std::runtime_error("pages must be a positive number");
      make(argv[2], pages);
      return 0;
    }
    if (what == "find" && argc == 3) {
      find(argv[2]);
      return 0;
    }
    std::fprintf(stderr, "usage: tables_bench make <file.pdf> <pages> | find <file.pdf>\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tables_bench: %s\n", e.what());
    return 1;
  }
}
