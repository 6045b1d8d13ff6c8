// The table finder's cost:
//
//   tables_bench make <file.pdf> <pages>   writes a ruled statement of that many pages
//   tables_bench find <file.pdf>           find_tables over the pages whose text looks tabular
//   tables_bench cells <folder> [jar]      LibreOffice-made statements, invoices, payslips and
//                                          receipts in four rule styles, their known cells
//                                          against find_tables and, given tabula-java's jar, tabula
//   tables_bench show <file.pdf> [page]    the found tables of one document (or of its page,
//                                          counted from 1), as JSON
//   tables_bench excel <file.pdf> <folder> the workbook PDF to Excel makes of it, written there
//   tables_bench makers <folder> [jar]     the documents bench/tables/make_docs.py wrote there
//                                          (each <name>.pdf with <name>.truth.json), the same way,
//                                          with the tables counted and empty columns made
//
// Prints one "key value" a line for bench/tables_bench.sh to read.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/unit/fixtures.h"
#include "../tests/unit/table_documents.h"
#include "ai/found_tables.h"
#include "ai/page_text.h"
#include "ai/prompts.h"
#include "bench.h"
#include "intake/pdf_to_excel.h"
#include "pdf/pdf_model.h"

namespace {

using bench::Clock;
using bench::seconds_since;
using namespace vm;
using json = nlohmann::json;

// Lays out one page as a ruled grid: 42 horizontal rules 16 points apart enclose a heading row and
// 40 entries, from 770 down to 770 - 16 * 41 = 114, and six vertical rules bound the five columns.
// The figures depend only on n and the row, so a file of the same length always comes out the
// same.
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
  // Amounts are whole hundredths. On page 1 the start is 100731, the first payment (37 + 11) %
  // 9000 + 100 = 148, printed 1.48, and the balance after it 100583, printed 1005.83. The balance
  // stays above zero, which the / and % split needs: each page adds 731 to the start but at most
  // 440 to the sum of its 40 payments.
  long balance = 100000 + n * 731;
  for (int r = 1; r <= rows; ++r) {
    long out = (r * 37 + n * 11) % 9000 + 100;
    balance -= out;
    char amount[32], bal[32];
    std::snprintf(amount, sizeof amount, "%ld.%02ld", out / 100, out % 100);
    std::snprintf(bal, sizeof bal, "%ld.%02ld", balance / 100, balance % 100);
    // Row 0 is the heading, so entry r starts 16 * r below the top and its baseline lies 12 below
    // its upper rule: entry 1 sits at 742, between the rules at 754 and 738.
    double y = top - 16 * r - 12;
    o << "BT /F1 9 Tf " << xs[0] + 3 << " " << y << " Td (" << (r % 28) + 1 << " Mar) Tj ET\n";
    o << "BT /F1 9 Tf " << xs[1] + 3 << " " << y << " Td (Card payment to shop " << r << ") Tj ET\n";
    o << "BT /F1 9 Tf " << xs[2] + 3 << " " << y << " Td (" << amount << ") Tj ET\n";
    // This is column 4: column 3, "Paid in", has a heading but no text in any row, so the finder
    // meets an empty column that is really part of the table.
    o << "BT /F1 9 Tf " << xs[4] + 3 << " " << y << " Td (" << bal << ") Tj ET\n";
  }
  return o.str();
}

void make(const char* file, int pages) {
  // An object's number is its index plus one, and the references below rely on that order. Object
  // 2, the page tree, is held open with an empty string until the page numbers are known; object 3
  // is the font every page shares.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (int i = 1; i <= pages; ++i) {
    std::string c = page_content(i);
    objects.push_back("<< /Length " + std::to_string(c.size()) + " >>\nstream\n" + c + "\nendstream");
    // The size is read before the page is added, so it is still the number of the content stream
    // just pushed. Page 1 has its contents in object 4 and is itself object 5; page i uses 2i + 2
    // and 2i + 3.
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                      std::to_string(objects.size()) + " 0 R >>");
    // Now the last object is the page itself, so the size is its number.
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  fixtures::write_objects(file, objects);
}

// Picks the pages first and times only find_tables on them: loading the prompts, opening the file
// and reading the text all fall outside find_s.
void find(const char* file) {
  ai::load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
  ai::install_table_finder();
  pdf::PdfModel m(file);
  std::vector<int> tabular;
  for (int i = 0; i < m.page_count(); ++i) {
    pdf::Page page(pdf::guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, i); }));
    fz_stext_options opts{};
    pdf::TextPage text(pdf::guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page.get(), &opts); }));
    // Page indexes count from 0 here, as MuPDF's do; only the printed list below adds one.
    if (ai::_looks_tabular(ai::plain_text(text.get()))) tabular.push_back(i);
  }
  double best = 1e9;
  size_t tables = 0;
  for (int pass = 0; pass < 2; ++pass) {
    auto start = Clock::now();
    // The passes repeat the same search on the same open document, and the faster one is reported.
    // The table count is that of the last pass.
    tables = ai::find_tables(&m.doc()->super, tabular).size();
    best = std::min(best, seconds_since(start));
  }
  std::printf("pages %zu\ntables %zu\nfind_s %.4f\n", tabular.size(), tables, best);
  std::printf("page_list ");
  // Joined by commas without spaces, so the list stays a single value on its line.
  for (size_t k = 0; k < tabular.size(); ++k) std::printf("%s%d", k ? "," : "", tabular[k] + 1);
  std::printf("\n");
}

// Comma-separated rows as tabula writes them (fields quoted when needed, quotes doubled).
std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
  // One row is open from the start, so rows.back() is valid before anything has been read.
  std::vector<std::vector<std::string>> rows(1);
  std::string cell;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // Two quotes inside a quoted field stand for one, and the extra step skips the second:
      // "x""y" gives x"y. This must be tested before the single quote, which ends the quoting.
      // Commas and line ends inside quotes fall through to the last branch and stay in the cell.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') cell += '"', ++i;
      else if (c == '"') quoted = false;
      else cell += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(cell), cell.clear();
    } else if (c == '\n') {
      // A line end closes both the cell and the row and opens the next one, so a blank line
      // becomes a row with one empty cell.
      rows.back().push_back(cell), cell.clear();
      rows.emplace_back();
    } else if (c != '\r') {
      cell += c;
    }
  }
  // Text without a final line end still has its last cell to store; text with one has left an
  // empty row open, which is dropped. Both "a,b" and "a,b\n" give one row of two cells, and empty
  // text gives no rows.
  if (!cell.empty() || !rows.back().empty()) rows.back().push_back(cell);
  else rows.pop_back();
  return rows;
}

// A file that can't be opened reads as an empty string: csv_rows then returns no rows, while
// json::parse throws.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Makes the documents in the folder, scores each one's found rows against its known cells, prints
// a line per document, and then a line per style from the summed scores.
void cells(const char* folder, const char* jar) {
  ai::load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
  ai::install_table_finder();
  const auto docs = table_docs::documents();
  if (!table_docs::make_pdfs(folder, docs)) throw std::runtime_error("LibreOffice could not make the documents");
  // Tabula takes part only with a jar path given and java on the path. Otherwise its figures are
  // left out of the lines instead of being printed as zeros.
  bool tabula = jar && *jar && std::system("command -v java >/dev/null 2>&1") == 0;
  std::map<std::string, table_docs::Score> ours, theirs;
  for (const auto& d : docs) {
    const std::string pdf = std::string(folder) + "/" + d.name + ".pdf";
    pdf::PdfModel m(pdf);
    // All tables of the document are joined into one run of rows, each table's headings ahead of
    // its own rows, so a table found in two pieces is still compared as a whole.
    std::vector<std::vector<std::string>> found;
    for (const auto& t : ai::find_tables(&m.doc()->super)) {
      found.push_back(t["columns"].get<std::vector<std::string>>());
      for (const auto& r : t["rows"]) found.push_back(r["cells"].get<std::vector<std::string>>());
    }
    // The counts are added up, not the shares, so a document with many cells weighs more in its
    // style's figure than a small one.
    auto add = [](table_docs::Score& into, const table_docs::Score& s) {
      into.cells += s.cells, into.agreed += s.agreed, into.rows += s.rows, into.dropped += s.dropped;
    };
    table_docs::Score o = table_docs::agreement(d, found);
    add(ours[d.style], o);
    std::printf("doc %s ours %.3f dropped %zu", d.name.c_str(), o.share(), o.dropped);
    if (tabula) {
      // Tabula at its better: over the whole page, and over the table areas it guesses.
      table_docs::Score t = table_docs::agreement(d, {});
      for (const char* mode : {"", "-g "}) {
        // Each mode writes its own file, so the result of one run can't be read as that of the
        // other.
        const std::string csv = std::string(folder) + "/" + d.name + (*mode ? "-guess" : "") + ".csv";
        std::string cmd = "java -jar '" + std::string(jar) + "' " + mode + "-p all -f CSV -i -o '" + csv + "' '" + pdf + "' >/dev/null 2>&1";
        // A failed run is passed over. If both fail, t keeps the score of finding nothing, and the
        // document still counts in tabula's totals.
        if (std::system(cmd.c_str()) != 0) continue;
        table_docs::Score one = table_docs::agreement(d, csv_rows(slurp(csv)));
        // The run with more agreed cells wins and brings its own dropped count along; on a tie the
        // whole-page run stays.
        if (one.agreed > t.agreed) t = one;
      }
      add(theirs[d.style], t);
      std::printf(" tabula %.3f dropped %zu", t.share(), t.dropped);
    }
    std::printf("\n");
  }
  for (const auto& style : table_docs::styles()) {
    const auto& o = ours[style];
    std::printf("style %s cells %zu ours %.3f ours_dropped %zu rows %zu", style.c_str(), o.cells, o.share(), o.dropped, o.rows);
    if (tabula) std::printf(" tabula %.3f tabula_dropped %zu", theirs[style].share(), theirs[style].dropped);
    std::printf("\n");
  }
}

// Tabula's rows of a document at its better: over the whole page, or over the areas it guesses.
std::vector<std::vector<std::string>> tabula_rows(const std::string& jar, const std::string& pdf, const table_docs::Doc& d) {
  std::vector<std::vector<std::string>> best;
  size_t agreed = 0;
  for (const char* mode : {"", "-g "}) {
    const std::string csv = pdf + (*mode ? ".guess" : "") + ".csv";
    std::string cmd = "java -jar '" + jar + "' " + mode + "-p all -f CSV -i -o '" + csv + "' '" + pdf + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) continue;
    auto rows = csv_rows(slurp(csv));
    size_t a = table_docs::agreement(d, rows).agreed;
    // The first run that yields rows is taken even if none of its cells agree, so its rows are
    // still scored. After that only a higher count replaces it: 30 then 42 keeps the second, 42
    // then 42 the first. With no usable run the result is empty.
    if (best.empty() || a > agreed) best = std::move(rows), agreed = a;
  }
  return best;
}

// The truth of one document as one run of known rows: each table's heading row, then its rows.
table_docs::Doc known_doc(const json& truth, size_t* tables) {
  table_docs::Doc d;
  *tables = truth["tables"].size();
  bool first = true;
  for (const auto& t : truth["tables"]) {
    auto headings = t["headings"].get<std::vector<std::string>>();
    // Only the first table's headings fill the headings field; those of later tables become
    // ordinary rows, matching how the found tables are joined. Tables of 3 and 2 rows give one
    // heading row and 3 + 1 + 2 = 6 rows.
    if (first) d.headings = headings;
    else d.rows.push_back(headings);
    first = false;
    for (const auto& r : t["rows"]) d.rows.push_back(r.get<std::vector<std::string>>());
  }
  return d;
}

// Works through the names in documents.txt, one a line. Unlike cells it prints raw counts per
// document and no totals, leaving any grouping by maker or style to the reader of the output.
void makers(const char* folder, const char* jar) {
  ai::load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
  ai::install_table_finder();
  bool tabula = jar && *jar && std::system("command -v java >/dev/null 2>&1") == 0;
  std::ifstream list(std::string(folder) + "/documents.txt");
  std::string name;
  while (std::getline(list, name)) {
    if (name.empty()) continue;
    const std::string base = std::string(folder) + "/" + name;
    // A missing or malformed truth file throws here and ends the whole run.
    const json truth = json::parse(slurp(base + ".truth.json"));
    size_t want_tables = 0;
    const table_docs::Doc d = known_doc(truth, &want_tables);
    pdf::PdfModel m(base + ".pdf");
    std::vector<std::vector<std::string>> found;
    size_t empty_columns = 0;
    const json tables = ai::find_tables(&m.doc()->super);
    for (const auto& t : tables) {
      auto columns = t["columns"].get<std::vector<std::string>>();
      for (size_t j = 0; j < columns.size(); ++j) {
        // A column counts as empty when its heading starts with "Column " and no row has text in
        // it. "Column 3" over two blank cells adds one; a single filled cell makes it add nothing.
        bool empty = columns[j].rfind("Column ", 0) == 0;
        // A row too short to reach column j counts as blank there, and the length test comes first
        // so that the cell is never read past the end.
        for (const auto& r : t["rows"]) empty = empty && (j >= r["cells"].size() || r["cells"][j].get<std::string>().empty());
        empty_columns += empty;
      }
      // The headings are moved away only now, after the loop above has finished reading them.
      found.push_back(std::move(columns));
      for (const auto& r : t["rows"]) found.push_back(r["cells"].get<std::vector<std::string>>());
    }
    const table_docs::Score o = table_docs::agreement(d, found);
    std::printf("doc %s maker %s style %s cells %zu ours_agreed %zu ours_dropped %zu rows %zu tables %zu want_tables %zu empty_columns %zu",
                name.c_str(), truth["maker"].get<std::string>().c_str(), truth["style"].get<std::string>().c_str(), o.cells, o.agreed,
                o.dropped, o.rows, tables.size(), want_tables, empty_columns);
    if (tabula) {
      const table_docs::Score t = table_docs::agreement(d, tabula_rows(jar, base + ".pdf", d));
      std::printf(" tabula_agreed %zu tabula_dropped %zu", t.agreed, t.dropped);
    }
    std::printf("\n");
    // Each line is pushed out as soon as its document is done, so finished results survive if a
    // later one stops the run.
    std::fflush(stdout);
  }
}

}  // namespace

// A mode runs only with its exact number of arguments; anything else falls through to the usage
// text and exit code 2. Exceptions from the modes end in exit code 1.
int main(int argc, char** argv) {
  try {
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "make" && argc == 4) {
      // atoi gives 0 for text that isn't a number, so the test below turns that away too.
      int pages = std::atoi(argv[3]);
      if (pages <= 0) throw std::runtime_error("pages must be a positive number");
      make(argv[2], pages);
      return 0;
    }
    if (what == "find" && argc == 3) {
      find(argv[2]);
      return 0;
    }
    if (what == "cells" && (argc == 3 || argc == 4)) {
      cells(argv[2], argc == 4 ? argv[3] : nullptr);
      return 0;
    }
    if (what == "show" && (argc == 3 || argc == 4)) {
      // The found tables of one document as JSON, to look at and to score.
      ai::load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
      ai::install_table_finder();
      pdf::PdfModel m(argv[2]);
      std::optional<std::vector<int>> pages;
      // Left unset when no page is given, which is different from an empty list of pages.
      if (argc == 4) {
        int page = std::atoi(argv[3]);
        if (page < 1 || page > m.page_count()) throw std::runtime_error("no such page");
        // The argument counts from 1 and the finder from 0, so page 1 is passed as 0.
        pages = std::vector<int>{page - 1};
      }
      std::printf("%s\n", ai::find_tables(&m.doc()->super, pages).dump(1).c_str());
      return 0;
    }
    if (what == "excel" && argc == 4) {
      ai::load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
      for (const auto& made : intake::pdf_to_excel({argv[2]}, json{{"outdir", argv[3]}}, [](const std::string&) {}))
        std::printf("%s\n", made.string().c_str());
      return 0;
    }
    if (what == "makers" && (argc == 3 || argc == 4)) {
      makers(argv[2], argc == 4 ? argv[3] : nullptr);
      return 0;
    }
    std::fprintf(stderr, "usage: tables_bench make <file.pdf> <pages> | find <file.pdf> | show <file.pdf> [page] | excel <file.pdf> <folder> | cells <folder> [tabula.jar] | makers <folder> [tabula.jar]\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tables_bench: %s\n", e.what());
    return 1;
  }
}
