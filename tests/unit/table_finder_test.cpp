// The table finder against hand-written truth: drawn fixtures (exact) and real pages of
// booktabs.pdf (cell precision and recall at least 0.95). Truth files: tests/data/tables/.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "ai/found_tables.h"
#include "ai/page_text.h"
#include "ai/prompts.h"
#include "fixtures.h"
#include "frame/helpers.h"
#include "pdf/pdf_model.h"
#include "pdf/table_finder.h"
#include "pdf/table_parts.h"
#include "table_documents.h"

using namespace vm::ai;
namespace fs = std::filesystem;

namespace {

// ---- drawing pages: PDF space, y up, Helvetica 10 pt ----

double width(const std::string& s) {
  double w = 0;
  for (char c : s) w += (c >= '0' && c <= '9') ? 556 : (c == '.' || c == ',' || c == ' ') ? 278 : c == '-' ? 333 : 556;
  return w / 100;  // 10 pt
}
std::string text(double x, double y, const std::string& s) {
  std::ostringstream o;
  o << "BT /F1 10 Tf " << x << " " << y << " Td (" << s << ") Tj ET\n";
  return o.str();
}
std::string right(double x, double y, const std::string& s) { return text(x - width(s), y, s); }
// Courier 10 pt, every letter 6 pt wide.
std::string mono(double x, double y, const std::string& s) {
  std::ostringstream o;
  o << "BT /F2 10 Tf " << x << " " << y << " Td (" << s << ") Tj ET\n";
  return o.str();
}
std::string mono_right(double x, double y, const std::string& s) { return mono(x - 6.0 * static_cast<double>(s.size()), y, s); }
std::string line(double x0, double y0, double x1, double y1) {
  std::ostringstream o;
  o << "0.5 w " << x0 << " " << y0 << " m " << x1 << " " << y1 << " l S\n";
  return o.str();
}
std::string shade(double x, double y, double w, double h) {
  std::ostringstream o;
  o << "q 0.85 g " << x << " " << y << " " << w << " " << h << " re f Q\n";
  return o.str();
}
std::string prose(double y, int lines, double x = 72, int words = 14) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    std::string l;
    for (int k = 0; k < words; ++k) l += (k ? " " : "") + std::string(k % 3 ? "words" : "written");
    out += text(x, y - 12 * i, l);
  }
  return out;
}

void write(const fs::path& file, const std::vector<std::string>& pages) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>"};
  std::string kids;
  for (const auto& content : pages) {
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    int c = static_cast<int>(objects.size());
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> /Contents " +
                      std::to_string(c) + " 0 R >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  fixtures::write_objects(file, objects);
}

// Running text of varied words from x, one line every 12 points, `per_line` words a line;
// justified with word spacing to `width` when it is given.
std::string running_text(double x, double y, int lines, int per_line, double width = 0, size_t from = 0) {
  static const std::vector<std::string> words = {
      "The", "committee", "met", "on", "a", "wet", "Tuesday", "and", "agreed", "that", "the", "village", "hall", "needs",
      "a", "new", "roof", "before", "winter", "comes", "round", "again,", "so", "the", "treasurer", "will", "write",
      "to", "three", "builders", "for", "prices", "and", "report", "back", "at", "the", "next", "meeting", "in", "May.",
      "Members", "asked", "whether", "the", "car", "park", "could", "be", "lit", "at", "night", "as", "well."};
  std::string out;
  size_t at = from;
  for (int i = 0; i < lines; ++i) {
    std::string l;
    for (int k = 0; k < per_line; ++k) l += (k ? " " : "") + words[at++ % words.size()];
    std::ostringstream o;
    double tw = width > 0 ? std::min(2.0, std::max(0.0, (width - ::width(l)) / (per_line - 1))) : 0;
    o << "BT /F1 10 Tf " << tw << " Tw " << x << " " << y - 12 * i << " Td (" << l << ") Tj ET\n";
    out += o.str();
  }
  return out;
}

// A grid: column edges xs, row edges ys (top first), cells[row][col].
std::string grid(const std::vector<double>& xs, const std::vector<double>& ys, const std::vector<std::vector<std::string>>& cells) {
  std::string out;
  for (double y : ys) out += line(xs.front(), y, xs.back(), y);
  for (double x : xs) out += line(x, ys.front(), x, ys.back());
  for (size_t r = 0; r < cells.size(); ++r)
    for (size_t c = 0; c < cells[r].size(); ++c) out += text(xs[c] + 4, ys[r] - 14, cells[r][c]);
  return out;
}

// A statement page: headings above the top rule, amounts right-aligned, a rule below.
std::string statement(double top, const std::vector<std::vector<std::string>>& rows) {
  std::string out = text(72, top + 8, "Date") + text(150, top + 8, "Description") + right(400, top + 8, "Paid out") +
                    right(470, top + 8, "Paid in") + right(540, top + 8, "Balance");
  out += line(72, top, 540, top);
  double y = top - 14;
  for (const auto& r : rows) {
    out += text(72, y, r[0]) + text(150, y, r[1]) + right(400, y, r[2]) + right(470, y, r[3]) + right(540, y, r[4]);
    y -= 14;
  }
  return out + line(72, y + 8, 540, y + 8);
}

struct Fixture {
  std::string name;
  std::vector<std::string> pages;
};

std::vector<Fixture> fixtures_drawn() {
  std::vector<Fixture> f;
  f.push_back({"full_grid", {text(72, 740, "Order of stationery for the office") +
                             grid({72, 250, 350, 450}, {700, 680, 660, 640, 620},
                                  {{"Item", "Qty", "Amount"}, {"Pens", "3", "1.02"}, {"Paper", "1", "98.98"}, {"Ink cartridge", "2", "4.00"}})}});
  std::string p3 = text(72, 740, "Current account statement, continued overleaf") +
                   statement(700, {{"3 May", "Card payment TESCO", "12.40", "", "1,204.18"},
                                   {"4 May", "Salary", "", "2,000.00", "3,204.18"},
                                   {"5 May", "Rent", "950.00", "", "2,254.18"}});
  std::string p4 = text(72, 740, "Current account statement, page four") +
                   statement(700, {{"6 May", "Water bill", "30.00", "", "2,224.18"}, {"9 May", "Refund", "", "5.00", "2,229.18"}});
  f.push_back({"statement_pages_3_4", {prose(720, 20), prose(720, 20), p3, p4}});
  std::string rules = text(72, 740, "Charges for the quarter") + line(72, 710, 400, 710) + text(72, 696, "Item") +
                      right(400, 696, "Amount");
  double y = 682;
  for (auto [i, a] : std::vector<std::pair<std::string, std::string>>{{"Standing charge", "21.50"}, {"Units used", "1,204.75"}, {"Discount", "-3.00"}}) {
    rules += text(72, y, i) + right(400, y, a);
    y -= 14;
  }
  rules += line(72, y + 8, 400, y + 8);
  f.push_back({"rules_above_below", {rules}});
  std::string shaded = text(72, 740, "Members and their dues this year");
  const std::vector<std::vector<std::string>> members = {{"Name", "Town", "Due"}, {"Ann Lee", "Leeds", "12.00"}, {"Bob Ray", "York", "8.50"},
                                                          {"Cy Dunn", "Hull", "10.00"}, {"Di Moss", "Ripon", "7.25"}};
  for (size_t r = 0; r < members.size(); ++r) {
    double top = 700 - 16.0 * static_cast<double>(r);
    if (r % 2 == 0) shaded += shade(72, top - 16, 360, 16);
    shaded += text(76, top - 12, members[r][0]) + text(200, top - 12, members[r][1]) + right(428, top - 12, members[r][2]);
  }
  f.push_back({"shaded_rows", {shaded}});
  std::string two = text(72, 740, "Two price lists") +
                    statement(700, {{"1 Jun", "Apples", "1.00", "", "1.00"}, {"2 Jun", "Pears", "", "2.00", "3.00"}}) +
                    prose(640, 3, 72, 16) +
                    statement(560, {{"1 Jul", "Plums", "4.00", "", "4.00"}, {"2 Jul", "Figs", "", "5.00", "9.00"}});
  f.push_back({"two_tables_one_page", {two}});
  std::string contents = text(72, 740, "Contents");
  const std::vector<std::pair<std::string, int>> chapters = {{"Introduction", 3}, {"Getting started", 7}, {"Your account", 12},
                                                             {"Payments", 18}, {"Statements", 25}, {"Help", 31}, {"Index", 40}};
  for (size_t i = 0; i < chapters.size(); ++i)
    contents += text(72, 700 - 16.0 * static_cast<double>(i), chapters[i].first + " . . . . . . . . . . . . . . .") +
                right(540, 700 - 16.0 * static_cast<double>(i), std::to_string(chapters[i].second));
  f.push_back({"contents_dot_leaders", {contents}});
  f.push_back({"two_column_prose", {prose(740, 30, 72, 6) + prose(740, 30, 320, 6)}});
  f.push_back({"one_row", {text(72, 740, "A single line in a box of its own") +
                           grid({72, 250, 350, 450}, {700, 680}, {{"Total", "3", "103.00"}})}});
  std::string petty = text(72, 740, "Petty cash for March") + text(72, 712, "Date") + text(140, 712, "Paid to") +
                     right(400, 712, "Amount") + right(480, 712, "Balance");
  const std::vector<std::vector<std::string>> spent = {{"1 Mar", "Window cleaner", "12.00", "188.00"},
                                                       {"4 Mar", "Milk and tea for the", "6.40", "181.60"},
                                                       {"9 Mar", "Stamps", "8.50", "173.10"},
                                                       {"15 Mar", "Taxi to the bank", "14.00", "159.10"}};
  double at = 698;
  for (const auto& r : spent) {
    petty += text(72, at, r[0]) + text(140, at, r[1]) + right(400, at, r[2]) + right(480, at, r[3]);
    if (r[0] == "4 Mar") at -= 10, petty += text(140, at, "staff room");
    at -= 14;
  }
  f.push_back({"aligned_no_rules", {petty + running_text(72, 600, 6, 12)}});
  f.push_back({"justified_prose", {running_text(72, 740, 40, 11, 468)}});
  f.push_back({"two_column_page", {running_text(72, 740, 40, 5) + running_text(320, 740, 40, 5, 0, 17)}});
  std::string list = text(72, 740, "Before you send the form");
  const std::vector<std::string> steps = {"Sign the last page", "Put the date beside your name", "Add a copy of your passport",
                                          "Keep a copy for yourself", "Post it to the address on the letter"};
  for (size_t i = 0; i < steps.size(); ++i)
    list += text(72, 716 - 14.0 * static_cast<double>(i), std::to_string(i + 1) + ".") +
            text(90, 716 - 14.0 * static_cast<double>(i), steps[i]);
  f.push_back({"numbered_list", {list}});
  auto typed = [](const std::vector<std::string>& rows) {
    std::string out;
    for (size_t i = 0; i < rows.size(); ++i)
      out += "BT /F2 10 Tf 72 " + std::to_string(720 - 12 * static_cast<int>(i)) + " Td (" + rows[i] + ") Tj ET\n";
    return out;
  };
  f.push_back({"fixed_pitch_statement", {typed({"DATE     DESCRIPTION             AMOUNT    BALANCE",
                                                "01 MAR   CARD PAYMENT TESCO       12.40   1,204.18",
                                                "02 MAR   SALARY                2,000.00   3,204.18",
                                                "03 MAR   RENT                    950.00   2,254.18"})}});
  f.push_back({"fixed_pitch_code", {typed({"x <- matrix(1:9, nrow = 3)   # three by three", "x", "     [,1] [,2] [,3]",
                                           "[1,]    1    4    7", "[2,]    2    5    8", "[3,]    3    6    9"})}});
  std::string index = text(72, 740, "Index");
  const std::vector<std::string> entries = {"account, 3, 17,", "balance, 12, 40,", "card, 8, 9,", "cheque, 21, 22,", "deposit, 5, 31,"};
  for (size_t i = 0; i < entries.size(); ++i)
    index += text(72, 716 - 12.0 * static_cast<double>(i), entries[i]) + text(300, 716 - 12.0 * static_cast<double>(i), "48, 51,");
  f.push_back({"index_columns", {index}});
  f.push_back({"letter_heading", {text(72, 740, "Harbour Cafe Ltd") + text(360, 740, "Invoice INV-2041") + text(72, 728, "4 Mill Lane") +
                                  text(360, 728, "Date 12/04/2026") + text(72, 716, "Leeds LS1 4AB") + text(360, 716, "Due 12/05/2026") +
                                  text(72, 704, "United Kingdom") + text(360, 704, "Account 40-11-22") + running_text(72, 670, 12, 11)}});
  f.push_back({"scan", {"q 400 0 0 500 100 150 cm BI /W 2 /H 2 /BPC 8 /CS /G ID \x10\xf0\xf0\x10 EI Q\n"}});
  return f;
}

// ---- comparing with the truth ----

struct Score {
  size_t found = 0, truth = 0, right = 0;
};

std::set<std::string> cells_of(const json& tables) {
  std::set<std::string> out;
  for (size_t k = 0; k < tables.size(); ++k) {
    const json& t = tables[k];
    for (size_t j = 0; j < t["columns"].size(); ++j)
      out.insert(std::to_string(k) + "/h/" + std::to_string(j) + "/" + t["columns"][j].get<std::string>());
    for (size_t r = 0; r < t["rows"].size(); ++r) {
      const json& row = t["rows"][r];
      const json& cells = row.contains("cells") ? row["cells"] : row;
      for (size_t j = 0; j < cells.size(); ++j)
        out.insert(std::to_string(k) + "/" + std::to_string(r) + "/" + std::to_string(j) + "/" + cells[j].get<std::string>());
    }
  }
  return out;
}

Score score(const json& found, const json& truth) {
  auto f = cells_of(found), t = cells_of(truth);
  Score s{f.size(), t.size(), 0};
  for (const auto& c : f) s.right += t.count(c);
  return s;
}

std::string shown(const json& tables) {
  std::string out;
  for (const auto& t : tables) {
    out += "  pages " + t["pages"].dump() + " columns " + t["columns"].dump() + "\n";
    for (const auto& r : t["rows"]) out += "    " + (r.contains("cells") ? r["cells"] : r).dump() + "\n";
  }
  return out.empty() ? "  (none)\n" : out;
}

json truth_of(const std::string& name) {
  auto bytes = vm::read_file(fs::path(VELMORANT_SOURCE_DIR) / "tests/data/tables" / (name + ".json"));
  if (!bytes) ADD_FAILURE() << "no truth file for " << name;
  return bytes ? json::parse(*bytes) : json::array();
}

// Only what the truth writes down: pages, headings and cells.
json comparable(const json& found) {
  json out = json::array();
  for (const auto& t : found) {
    json rows = json::array();
    for (const auto& r : t["rows"]) rows.push_back(r["cells"]);
    out.push_back({{"pages", t["pages"]}, {"columns", t["columns"]}, {"rows", rows}});
  }
  return out;
}

class FoundTables : public ::testing::Test {
 protected:
  void SetUp() override {
    load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
    install_table_finder();
    dir_ = fs::temp_directory_path() / ("vm-tables-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    set_table_finder(nullptr);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

}  // namespace

TEST_F(FoundTables, DrawnFixturesExactly) {
  for (const auto& f : fixtures_drawn()) {
    fs::path file = dir_ / (f.name + ".pdf");
    write(file, f.pages);
    vm::pdf::PdfModel m(file.string());
    json found = comparable(find_tables(&m.doc()->super));
    json truth = truth_of(f.name);
    Score s = score(found, truth);
    std::cout << f.name << ": " << found.size() << " tables found, " << truth.size() << " expected; cells " << s.right << " right of "
              << s.found << " found, " << s.truth << " expected\n";
    EXPECT_EQ(found, truth) << f.name << "\nfound:\n" << shown(found) << "expected:\n" << shown(truth);
  }
}

TEST_F(FoundTables, BooktabsPages) {
  const fs::path pdf = "/usr/share/doc/texlive-doc/latex/booktabs/booktabs.pdf";
  if (!fs::exists(pdf)) GTEST_SKIP() << pdf << " is missing (scripts/install-deps installs texlive-latex-recommended-doc)";
  vm::pdf::PdfModel m(pdf.string());
  for (int page : {2, 16}) {
    json found = comparable(find_tables(&m.doc()->super, std::vector<int>{page - 1}));
    json truth = truth_of("booktabs_page_" + std::to_string(page));
    Score s = score(found, truth);
    double precision = s.found ? static_cast<double>(s.right) / static_cast<double>(s.found) : 1;
    double recall = s.truth ? static_cast<double>(s.right) / static_cast<double>(s.truth) : 1;
    std::cout << "booktabs page " << page << ": " << found.size() << " tables found, " << truth.size() << " expected; cell precision "
              << precision << ", recall " << recall << "\n";
    EXPECT_EQ(found.size(), truth.size()) << "found:\n" << shown(found) << "expected:\n" << shown(truth);
    EXPECT_GE(precision, 0.95) << shown(found);
    EXPECT_GE(recall, 0.95) << shown(found);
  }
}

TEST_F(FoundTables, PageTextForTheAiHasMarkdownRows) {
  fs::path file = dir_ / "grid.pdf";
  write(file, fixtures_drawn()[0].pages);
  vm::pdf::PdfModel m(file.string());
  vm::pdf::Page page(vm::pdf::guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, 0); }));
  std::string text = page_text_for_ai(page.get());
  EXPECT_NE(text.find("Order of stationery for the office\n| Item | Qty | Amount |\n|---|---|---|\n| Pens | 3 | 1.02 |"),
            std::string::npos)
      << text;
}

// Statements, invoices, payslips and receipts that LibreOffice writes with a full grid, a rule
// under every row, booktabs rules or no rule at all: each comes back as one table with its own headings (not
// the caption line above it) and every row whole, over all its pages. One LibreOffice run
// makes them all.
TEST_F(FoundTables, LibreOfficeDocumentsComeBackWhole) {
  std::vector<table_docs::Doc> docs = table_docs::documents(120);
  if (!table_docs::make_pdfs(dir_, docs)) GTEST_SKIP() << "LibreOffice could not make the documents";
  for (const auto& d : docs) {
    SCOPED_TRACE(d.name);
    vm::pdf::PdfModel m((dir_ / (d.name + ".pdf")).string());
    json found = find_tables(&m.doc()->super);
    ASSERT_EQ(found.size(), 1u) << shown(found);
    const json& t = found[0];
    EXPECT_EQ(t["pages"], json({1, m.page_count()}));
    EXPECT_EQ(t["columns"], json(d.headings));
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : t["rows"]) rows.push_back(r["cells"].get<std::vector<std::string>>());
    ASSERT_EQ(rows.size(), d.rows.size()) << shown(found);
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], d.rows[i]) << "row " << i;
  }
}

// A statement over three pages whose middle page the finder fails on or finds nothing on: the
// table before it names that page, and the result record carries the warning. A page of prose
// after a table, a middle page read as usual, and a table with text below it on its own page
// (it ends there) raise nothing.
TEST_F(FoundTables, PagesATableCarriesOnOverUnreadAreNamed) {
  auto page_rows = [](int first) {
    std::vector<std::vector<std::string>> rows;
    for (int d = first; d < first + 6; ++d)
      rows.push_back({std::to_string(d) + " May", "Card payment", std::to_string(d) + ".00", "", std::to_string(900 + d) + ".00"});
    return rows;
  };
  const TableFinder real = table_finder();
  struct Case {
    std::string middle;  // what the finder does on page 2: "reads", "fails" or "finds nothing"
    bool text_below;     // prose under the table on page 1
    std::vector<json> pages;
    bool warned;
  };
  const std::vector<Case> cases = {{"reads", false, {json{1, 3}}, false},
                                   {"fails", false, {json{1, 1}, json{3, 3}}, true},
                                   {"finds nothing", false, {json{1, 1}, json{3, 3}}, true},
                                   {"finds nothing", true, {json{1, 1}, json{3, 3}}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.middle + (c.text_below ? ", text below the table" : ""));
    fs::path file = dir_ / "carried.pdf";
    write(file, {statement(700, page_rows(1)) + (c.text_below ? prose(560, 8) : ""), statement(700, page_rows(7)),
                 statement(700, page_rows(13)), prose(720, 20)});
    int calls = 0;
    set_table_finder([&](fz_page* page, fz_stext_page* text) {
      if (++calls != 2 || c.middle == "reads") return real(page, text);
      if (c.middle == "fails") throw std::runtime_error("unreadable drawing");
      return std::vector<FoundTable>{};
    });
    vm::pdf::PdfModel m(file.string());
    json found = find_tables(&m.doc()->super);
    ASSERT_EQ(found.size(), c.pages.size()) << shown(found);
    for (size_t k = 0; k < found.size(); ++k) EXPECT_EQ(found[k]["pages"], c.pages[k]);
    EXPECT_FALSE(found.back().contains("missed")) << found.back().dump();
    if (!c.warned) {
      EXPECT_FALSE(found[0].contains("missed")) << found[0].dump();
      continue;
    }
    ASSERT_TRUE(found[0].contains("missed")) << found[0].dump();
    const json& w = found[0]["missed"];
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]["text"],
              "The table on page 1 seems to carry on over page 2, but its rows there aren't in the results. "
              "Check that page against the document.");
    EXPECT_EQ(w[0]["level"], "warn");
    EXPECT_EQ(w[0]["page"], 2);
    EXPECT_EQ(w[0]["pages"], json({2}));
    EXPECT_EQ(table_result(found[0])["missed"], w);
  }
}

// A table on the next page with the same headings carries on the one before, unless a caption
// of its own stands right above it. A running header (the same line on both pages, or one
// that differs only in its page number), a "(continued)" line and a page title set well above
// the table are no captions.
TEST_F(FoundTables, ACaptionAboveATableStartsANewOne) {
  const std::vector<std::vector<std::string>> may = {{"3 May", "Card payment", "12.40", "", "1,204.18"},
                                                     {"4 May", "Salary", "", "2,000.00", "3,204.18"},
                                                     {"5 May", "Rent", "950.00", "", "2,254.18"}};
  const std::vector<std::vector<std::string>> june = {{"6 June", "Water bill", "30.00", "", "2,224.18"},
                                                      {"9 June", "Refund", "", "5.00", "2,229.18"}};
  struct Case {
    std::string name, first, second;
    double above;  // how far above the table's rule the line's baseline is
    size_t tables;
  };
  const std::vector<Case> cases = {
      {"captions", "Table 1: Spending in May", "Table 2: Spending in June", 22, 2},
      {"captions differing only in their number", "Table 1: Spending by card", "Table 2: Spending by card", 22, 2},
      {"a running header", "Harbour Bank plc statement", "Harbour Bank plc statement", 22, 1},
      {"a running header with the page number", "Harbour Bank statement page 1 of 2", "Harbour Bank statement page 2 of 2", 22, 1},
      {"a caption, then its continuation", "Table 4: Spending", "Table 4 (continued)", 22, 1},
      {"page titles well above the table", "Statement for May", "Statement for June", 40, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir_ / "captions.pdf";
    write(file, {text(72, 700 + c.above, c.first) + statement(700, may), text(72, 700 + c.above, c.second) + statement(700, june)});
    vm::pdf::PdfModel m(file.string());
    json found = find_tables(&m.doc()->super);
    ASSERT_EQ(found.size(), c.tables) << shown(found);
    for (const auto& t : found) EXPECT_EQ(t["columns"], json({"Date", "Description", "Paid out", "Paid in", "Balance"})) << shown(found);
    if (c.tables == 1) {
      EXPECT_EQ(found[0]["pages"], json({1, 2}));
      EXPECT_EQ(found[0]["rows"].size(), may.size() + june.size()) << shown(found);
    } else {
      EXPECT_EQ(found[1]["label"], "Table 2 \u00b7 page 2");
      EXPECT_EQ(found[1]["rows"].size(), june.size()) << shown(found);
    }
  }
}

// Whatever way a table was found, a word inside its area is read in exactly one cell: one set in
// a blank between two rows' bands, or past the last column's edge, goes to the nearest cell.
TEST(TableInvariants, AWordInATablesAreaIsReadInOneCell) {
  using vm::pdf::FinderTable;
  using vm::pdf::Rect;
  using vm::pdf::TextWord;
  FinderTable t;
  t.box = {100, 100, 400, 200};
  for (double y : {100.0, 130.0, 170.0}) t.rows.push_back({Rect{100, y, 200, y + 25}, Rect{200, y, 300, y + 25}, std::nullopt});
  t.rows[1][2] = t.rows[1][1];  // a cell spanning two places
  t.rows[1][1].reset();
  const std::vector<TextWord> words = {{{120, 110, 140, 118}, "in", false},      {{120, 125, 140, 129}, "between", false},
                                       {{310, 176, 330, 184}, "past", false},    {{220, 136, 260, 144}, "spanned", false},
                                       {{150, 60, 180, 70}, "outside", false}};
  std::vector<FinderTable> tables{t};
  vm::pdf::table::keep_whole(tables, words);
  for (const TextWord& w : words) {
    const double x = (w.box.x0 + w.box.x1) / 2, y = (w.box.y0 + w.box.y1) / 2;
    size_t in = 0;
    for (const auto& row : tables[0].rows)
      for (const auto& c : row) in += c && x >= c->x0 && x < c->x1 && y >= c->y0 && y < c->y1;
    EXPECT_EQ(in, w.text == "outside" ? 0u : 1u) << w.text;
  }
  // A column no row fills and no heading names goes; a named one stays.
  for (const bool named : {false, true}) {
    FinderTable u;
    u.box = {100, 100, 400, 160};
    for (double y : {100.0, 130.0}) u.rows.push_back({Rect{100, y, 200, y + 30}, Rect{200, y, 300, y + 30}, Rect{300, y, 400, y + 30}});
    if (named) u.headings = std::vector<std::string>{"Item", "Notes", "Amount"};
    std::vector<FinderTable> one{u};
    vm::pdf::table::keep_whole(one, {{{120, 110, 140, 118}, "Pens", false}, {{350, 110, 380, 118}, "1.02", false},
                                     {{120, 140, 140, 148}, "Ink", false}, {{350, 140, 380, 148}, "4.00", false}});
    ASSERT_EQ(one[0].rows[0].size(), named ? 3u : 2u) << named;
    if (!named) {
      EXPECT_EQ(one[0].rows[1][0]->x1, 300) << "the column beside takes the blank's place";
    }
  }
}

// Two framed tables of one width, one just under the other with nothing between, each a box with a
// rule under its heading row and none down it: each is a table of its own, with its own columns,
// though the second's wide cells stand across the first's blanks.
TEST_F(FoundTables, FramedTablesOfOneWidthKeepTheirOwnColumns) {
  auto box = [](double top, double bottom) {
    return line(72, top, 540, top) + line(72, bottom, 540, bottom) + line(72, top, 72, bottom) + line(540, top, 540, bottom);
  };
  std::string page = text(72, 740, "Table 1: Orders") + box(730, 640) + text(76, 718, "Item") + text(200, 718, "Details") +
                     text(330, 718, "Arrives") + right(536, 718, "Net") + line(72, 712, 540, 712);
  const std::vector<std::vector<std::string>> first = {{"White loaf", "", "22:05", "931.01"},
                                                       {"Cheddar", "Leeds office", "15:45", "558.56"},
                                                       {"Blue pens", "", "09:45", "793.22"},
                                                       {"Oat milk", "Post Office", "23:20", "73.51"}};
  double y = 700;
  for (const auto& r : first) {
    page += text(76, y, r[0]) + text(200, y, r[1]) + text(330, y, r[2]) + right(536, y, r[3]);
    y -= 14;
  }
  page += box(626, 546) + text(76, 614, "Stop") + text(150, 614, "Details") +
          right(536, 614, "Money out") + line(72, 608, 540, 608);
  const std::vector<std::vector<std::string>> second = {{"Stapler", "Costa Coffee fixings tax branch", "2,797.05"},
                                                        {"Oat milk", "Leeds City Council stationery", "4,155.92"},
                                                        {"Desk lamp", "Bellavista Hotel north energy", "3,008.59"},
                                                        {"Tea bags", "Northern Energy subscription", "4,060.81"}};
  y = 596;
  for (const auto& r : second) {
    page += text(76, y, r[0]) + text(150, y, r[1]) + right(536, y, r[2]);
    y -= 14;
  }
  fs::path file = dir_ / "frames.pdf";
  write(file, {page});
  vm::pdf::PdfModel m(file.string());
  const json found = comparable(find_tables(&m.doc()->super));
  ASSERT_EQ(found.size(), 2u) << shown(found);
  EXPECT_EQ(found[0]["columns"], json({"Item", "Details", "Arrives", "Net"})) << shown(found);
  EXPECT_EQ(found[0]["rows"], json(first)) << shown(found);
  EXPECT_EQ(found[1]["columns"], json({"Stop", "Details", "Money out"})) << shown(found);
  EXPECT_EQ(found[1]["rows"], json(second)) << shown(found);
}

// A code listing numbered line by line is no table, though its numbers stand flush in a column;
// and rows grouped under one rule, set at the lines' own pitch with a new key on each line, are a
// row each (a wrapped description's next line stays in its row).
TEST_F(FoundTables, NumberedListingsAndGroupedRows) {
  [&] {
    SCOPED_TRACE("a numbered listing");
    const std::vector<std::string> code = {"\\ifx\\longtable\\undefined", "\\let\\@BTswitch\\@BTnormal",
                                           "\\else\\ifx\\hline\\LT@hline", "\\let\\@BTswitch\\@BLTrule",
                                           "\\else", "\\let\\@BTswitch\\@BTnormal", "\\fi\\fi"};
    std::string page;
    for (size_t i = 0; i < code.size(); ++i) {
      const double y = 700 - 12.0 * static_cast<double>(i);
      page += right(96, y, std::to_string(62 + i)) + "BT /F2 10 Tf 110 " + std::to_string(y) + " Td (" + code[i] + ") Tj ET\n";
    }
    fs::path file = dir_ / "listing.pdf";
    write(file, {page});
    vm::pdf::PdfModel m(file.string());
    const json found = comparable(find_tables(&m.doc()->super));
    EXPECT_TRUE(found.empty()) << shown(found);
  }();
  [&] {
    SCOPED_TRACE("rows grouped under rules");
    const std::vector<std::vector<std::vector<std::string>>> groups = {
        {{"preamble", "begin", "Text for the start of the file"}, {"postamble", "end", "Text at the end of the file"}},
        {{"group_skip", "space", "Space before a new letter group"}, {"heading_prefix", "none", "Prefix for a heading"},
         {"headings_flag", "0", "Zero inserts nothing between"}},
        {{"item_0", "item", "Inserted before a level 0 entry"}, {"item_1", "subitem", "As above for level 1"}}};
    std::string page = text(76, 712, "Keyword") + text(200, 712, "Default") + text(300, 712, "Description") + line(72, 724, 540, 724) +
                       line(72, 706, 540, 706);
    json want = json::array();
    double y = 694;
    for (const auto& g : groups) {
      for (const auto& r : g) {
        page += text(76, y, r[0]) + text(200, y, r[1]) + text(300, y, r[2]);
        want.push_back(r);
        y -= 12;
      }
      if (&g == &groups[1]) {  // a description that wraps, under its row
        page += text(300, y, "letter groups");
        want.back()[2] = want.back()[2].get<std::string>() + " letter groups";
        y -= 12;
      }
      page += line(72, y + 8, 540, y + 8);
      y -= 8;
    }
    fs::path file = dir_ / "grouped.pdf";
    write(file, {page});
    vm::pdf::PdfModel m(file.string());
    const json found = comparable(find_tables(&m.doc()->super));
    ASSERT_EQ(found.size(), 1u) << shown(found);
    EXPECT_EQ(found[0]["columns"], json({"Keyword", "Default", "Description"})) << shown(found);
    EXPECT_EQ(found[0]["rows"], want) << shown(found);
  }();
}

// A table goes on where a piece of it stops: on the next page when a column that no row fills
// there is not found (one fewer column), and on its own page when its heading rule's rows stop
// at a wider gap and the rest is found as rows of aligned words.
TEST_F(FoundTables, ATableGoesOnWhereAPieceOfItStops) {
  const json names = {"Date", "Description", "Paid out", "Paid in", "Balance"};
  // Each case a lambda of its own, so that one failing does not keep the other from running.
  [&] {
    SCOPED_TRACE("a column empty on the next page");
    std::vector<std::vector<std::string>> first;
    for (int d = 1; d <= 40; ++d)
      first.push_back({std::to_string(d) + " May", d % 3 ? "Card payment" : "Transfer in", d % 3 ? "12.40" : "",
                       d % 3 ? "" : "200.00", std::to_string(1000 + d) + ".18"});
    std::string next;
    const std::vector<std::vector<std::string>> june = {{"1 June", "Water bill", "30.00", "2,224.18"},
                                                        {"2 June", "Gas bill", "41.10", "2,183.08"},
                                                        {"3 June", "Card payment", "8.99", "2,174.09"},
                                                        {"4 June", "Bus fare", "2.50", "2,171.59"}};
    double y = 740;
    for (const auto& r : june) {
      next += text(72, y, r[0]) + text(150, y, r[1]) + right(400, y, r[2]) + right(540, y, r[3]);
      y -= 14;
    }
    fs::path file = dir_ / "carried.pdf";
    write(file, {statement(700, first), next});
    vm::pdf::PdfModel m(file.string());
    json found = find_tables(&m.doc()->super);
    ASSERT_EQ(found.size(), 1u) << shown(found);
    EXPECT_EQ(found[0]["columns"], names);
    EXPECT_EQ(found[0]["pages"], json({1, 2}));
    ASSERT_EQ(found[0]["rows"].size(), first.size() + june.size()) << shown(found);
    EXPECT_EQ(found[0]["rows"][first.size()]["cells"], json({"1 June", "Water bill", "30.00", "", "2,224.18"})) << shown(found);
  }();
  [&] {
    SCOPED_TRACE("a row whose description wraps over the page");
    std::vector<std::vector<std::string>> first;
    for (int d = 1; d <= 40; ++d)
      first.push_back({std::to_string(d) + " May", d == 40 ? "Transfer from savings" : "Card payment", d % 3 ? "12.40" : "",
                       d % 3 ? "" : "200.00", std::to_string(1000 + d) + ".18"});
    std::string next = text(150, 740, "Oxford Road branch");
    double y = 726;
    for (int d = 1; d <= 4; ++d) {
      next += text(72, y, std::to_string(d) + " June") + text(150, y, "Card payment") + right(400, y, "3.00") +
              right(470, y, "1.00") + right(540, y, std::to_string(2000 + d) + ".00");
      y -= 14;
    }
    fs::path file = dir_ / "wrapped.pdf";
    write(file, {statement(700, first), next});
    vm::pdf::PdfModel m(file.string());
    json found = find_tables(&m.doc()->super);
    ASSERT_EQ(found.size(), 1u) << shown(found);
    EXPECT_EQ(found[0]["columns"], names);
    ASSERT_EQ(found[0]["rows"].size(), first.size() + 4) << shown(found);
    EXPECT_EQ(found[0]["rows"][first.size() - 1]["cells"][1], "Transfer from savings Oxford Road branch") << shown(found);
  }();
  [&] {
    SCOPED_TRACE("rows under a heading rule, a wider gap, then more rows");
    std::string page = text(72, 708, "Date") + text(150, 708, "Description") + right(400, 708, "Paid out") +
                       right(470, 708, "Paid in") + right(540, 708, "Balance") + line(72, 700, 540, 700);
    double y = 686;
    for (int d = 1; d <= 10; ++d) {
      if (d == 5) y -= 24;
      page += text(72, y, std::to_string(d) + " May") + text(150, y, "Card payment") + right(400, y, "12.40") +
              right(540, y, std::to_string(1000 - d) + ".18");
      y -= 14;
    }
    fs::path file = dir_ / "gap.pdf";
    write(file, {page});
    vm::pdf::PdfModel m(file.string());
    json found = find_tables(&m.doc()->super);
    ASSERT_EQ(found.size(), 1u) << shown(found);
    EXPECT_EQ(found[0]["columns"], names);
    ASSERT_EQ(found[0]["rows"].size(), 10u) << shown(found);
    EXPECT_EQ(found[0]["rows"][9]["cells"], json({"10 May", "Card payment", "12.40", "", "990.18"})) << shown(found);
  }();
}

// Documents that other makers wrote (bench/tables/make_docs.py: Writer, Calc, Chromium and
// pdfTeX; groff's tbl and ReportLab), each with the truth of its tables drawn from the rows it was written from: a rule
// under every row with wrapped descriptions over pages, forty tables under their own captions
// two a page, no rules with a date column just as wide as its dates, amounts with and without
// currency signs and blank middle cells, booktabs rules carried over pages with no closing rule,
// a frame with no rule between its rows, zebra shading over two pages, two tables of one width
// with a rule under every row one under the other, with and without captions.
// Each comes back table for table, with its headings and every row whole.
TEST_F(FoundTables, OtherMakersDocumentsComeBackWhole) {
  const fs::path dir = fs::path(VELMORANT_SOURCE_DIR) / "tests/data/tables/makers";
  for (const char* name : {"chromium-statement-rows", "writer-captions-rows", "chromium-invoice-none", "calc-statement-none",
                           "tex-statement-booktabs", "groff-statement-frame", "rl-statement-zebra", "rl-payslip-bottoms",
                           "rl-captions-rows"}) {
    SCOPED_TRACE(name);
    auto known = vm::read_file(dir / (std::string(name) + ".truth.json"));
    ASSERT_TRUE(known);
    const json truth = json::parse(*known)["tables"];
    vm::pdf::PdfModel m((dir / (std::string(name) + ".pdf")).string());
    const json found = find_tables(&m.doc()->super);
    ASSERT_EQ(found.size(), truth.size()) << shown(found);
    for (size_t k = 0; k < found.size(); ++k) {
      EXPECT_EQ(found[k]["columns"], truth[k]["headings"]) << "table " << k + 1;
      std::vector<json> rows;
      for (const auto& r : found[k]["rows"]) rows.push_back(r["cells"]);
      ASSERT_EQ(rows.size(), truth[k]["rows"].size()) << "table " << k + 1 << "\n" << shown(json::array({found[k]}));
      for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], truth[k]["rows"][i]) << "table " << k + 1 << " row " << i;
    }
  }
}

// Layouts that parted or merged rows and tables wrongly, each drawn small: a frame with no rule
// between its rows, zebra shading whose last row is unshaded, two tables of one width with a
// rule under every row set a little apart, a "(continued)" line inside a table carried over to
// the next page. Each comes back with every row whole and its own headings.
TEST_F(FoundTables, RowsAndTablesPartedByTheirLines) {
  const std::vector<std::vector<std::string>> rows = {{"1 May", "Card payment", "12.40", "", "1,204.18"},
                                                      {"2 May", "Salary", "", "2,000.00", "3,204.18"},
                                                      {"3 May", "Rent", "950.00", "", "2,254.18"},
                                                      {"4 May", "Refund", "", "30.00", "2,284.18"}};
  const json heads = {"Date", "Description", "Paid out", "Paid in", "Balance"};
  auto body = [&](double top, const std::vector<std::vector<std::string>>& rs) {
    std::string out = text(76, top - 12, "Date") + text(150, top - 12, "Description") + right(400, top - 12, "Paid out") +
                      right(470, top - 12, "Paid in") + right(536, top - 12, "Balance");
    for (size_t r = 0; r < rs.size(); ++r) {
      double y = top - 12 - 16.0 * static_cast<double>(r + 1);
      out += text(76, y, rs[r][0]) + text(150, y, rs[r][1]) + right(400, y, rs[r][2]) + right(470, y, rs[r][3]) +
             right(536, y, rs[r][4]);
    }
    return out;
  };
  const double bottom = 700 - 16.0 * static_cast<double>(rows.size() + 1);
  std::string frame = text(72, 740, "Statement for May") + body(700, rows) + line(72, 700, 540, 700) + line(72, bottom, 540, bottom) +
                      line(72, 700, 72, bottom) + line(540, 700, 540, bottom) + line(72, 684, 540, 684);
  const std::vector<std::vector<std::string>> three(rows.begin(), rows.begin() + 3);
  std::string zebra = text(72, 740, "Statement for May") + shade(72, 684, 468, 16) + shade(72, 652, 468, 16) + body(700, three);
  auto ruled = [&](double top, const std::vector<std::string>& names, const std::vector<std::vector<std::string>>& rs) {
    std::string out;
    double y = top - 12;
    for (size_t j = 0; j < names.size(); ++j) out += j ? right(190 + 100.0 * static_cast<double>(j), y, names[j]) : text(72, y, names[j]);
    for (size_t r = 0; r <= rs.size(); ++r) {
      out += line(72, top - 16 - 16.0 * static_cast<double>(r), 400, top - 16 - 16.0 * static_cast<double>(r));
      if (r == rs.size()) break;
      y = top - 12 - 16.0 * static_cast<double>(r + 1);
      for (size_t j = 0; j < rs[r].size(); ++j)
        out += j ? right(190 + 100.0 * static_cast<double>(j), y, rs[r][j]) : text(72, y, rs[r][j]);
    }
    return out;
  };
  const std::vector<std::vector<std::string>> pay = {{"Basic pay", "160", "2,320.00"}, {"Overtime", "12", "261.00"}, {"Holiday", "8", "116.00"}};
  const std::vector<std::vector<std::string>> tax = {{"Income tax", "412.20", "4,946.40"}, {"Pension", "80.90", "970.80"}, {"Union", "9.50", "114.00"}};
  std::string payslip = text(72, 740, "Payslip for May") + ruled(700, {"Payment", "Hours", "Amount"}, pay) +
                        ruled(700 - 16.0 * 4 - 12, {"Deduction", "Amount", "Year to date"}, tax);
  std::vector<std::vector<std::string>> continued = {{"", "(continued)", "", "", ""}};
  continued.insert(continued.end(), rows.begin() + 2, rows.end());
  struct Case {
    std::string name;
    std::vector<std::string> pages;
    json tables;  // [{columns, rows}]
  };
  auto cells = [](const std::vector<std::vector<std::string>>& rs) { return json(rs); };
  std::vector<std::vector<std::string>> first_two(rows.begin(), rows.begin() + 2), last_two(rows.begin() + 2, rows.end());
  const std::vector<Case> cases = {
      {"a frame with no rule between its rows", {frame}, json::array({{{"columns", heads}, {"rows", cells(rows)}}})},
      {"zebra shading with the last row unshaded", {zebra}, json::array({{{"columns", heads}, {"rows", cells(three)}}})},
      {"two tables of one width a little apart",
       {payslip},
       json::array({{{"columns", {"Payment", "Hours", "Amount"}}, {"rows", cells(pay)}},
                    {{"columns", {"Deduction", "Amount", "Year to date"}}, {"rows", cells(tax)}}})},
      {"a (continued) line at the top of the next page",
       {statement(700, first_two), statement(700, continued)},
       json::array({{{"columns", heads}, {"rows", cells(rows)}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir_ / "parted.pdf";
    write(file, c.pages);
    vm::pdf::PdfModel m(file.string());
    const json found = comparable(find_tables(&m.doc()->super));
    ASSERT_EQ(found.size(), c.tables.size()) << shown(found);
    for (size_t k = 0; k < found.size(); ++k) {
      EXPECT_EQ(found[k]["columns"], c.tables[k]["columns"]) << shown(found);
      EXPECT_EQ(found[k]["rows"], c.tables[k]["rows"]) << shown(found);
    }
  }
}

// What holds for every table on every page, whatever the truth: each word inside a table's area
// lies in exactly one cell (none lost, none in two), and no column is empty in every row and
// unnamed. Over the drawn fixtures and the other makers' documents.
TEST_F(FoundTables, EveryWordInATableLandsInOneCell) {
  std::vector<fs::path> files;
  for (const auto& f : fixtures_drawn()) {
    files.push_back(dir_ / (f.name + ".pdf"));
    write(files.back(), f.pages);
  }
  for (const auto& e : fs::directory_iterator(fs::path(VELMORANT_SOURCE_DIR) / "tests/data/tables/makers"))
    if (e.path().extension() == ".pdf") files.push_back(e.path());
  size_t tables = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    vm::pdf::PdfModel m(file.string());
    for (int i = 0; i < m.page_count(); ++i) {
      vm::pdf::Page page(vm::pdf::guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, i); }));
      fz_stext_options opts{};
      vm::pdf::TextPage tp(vm::pdf::guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page.get(), &opts); }));
      const auto words = vm::pdf::text_words(tp.get());
      for (const auto& t : vm::pdf::find_page_tables(page.get(), tp.get())) {
        ++tables;
        double body_top = 1e9;
        for (const auto& r : t.rows)
          for (const auto& c : r)
            if (c) body_top = std::min(body_top, c->y0);
        for (const auto& w : words) {
          const double cx = (w.box.x0 + w.box.x1) / 2, cy = (w.box.y0 + w.box.y1) / 2;
          if (cx <= t.box.x0 || cx >= t.box.x1 || cy <= body_top || cy >= t.box.y1) continue;
          size_t in = 0;
          for (const auto& r : t.rows)
            for (const auto& c : r)
              if (c && cx > c->x0 && cx < c->x1 && cy > c->y0 && cy < c->y1) ++in;
          EXPECT_EQ(in, 1u) << "page " << i + 1 << ": \"" << w.text << "\" at " << cx << "," << cy;
        }
      }
    }
    for (const auto& t : find_tables(&m.doc()->super)) {
      const auto& cols = t["columns"];
      for (size_t j = 0; j < cols.size(); ++j) {
        bool empty = true;
        for (const auto& r : t["rows"]) empty = empty && r["cells"][j].get<std::string>().empty();
        EXPECT_FALSE(empty && cols[j] == "Column " + std::to_string(j + 1)) << t["label"] << " column " << j + 1;
      }
    }
  }
  EXPECT_GT(tables, 10u);
}

// Tables of horizontal rules as word processors and browsers set them: cells padded by a few
// points, so two text columns part by less than a blank yet every line's words start at the
// column's edge; wrapped cells whose next lines leave the first column empty; rows beside a cell
// that spans them, ruled only as far as that cell. Each row comes back whole in its columns.
TEST_F(FoundTables, RuleTablesKeepColumnsCloseTogetherAndRowsWhole) {
  // Helvetica's letters a b d e g h n o p q u are as wide as its digits, so these lines are
  // exactly as wide as `width` says and the gap between the columns is what is drawn.
  const double pitch = 11;
  struct Row {
    std::string key;
    std::vector<std::string> payee, stop;
    std::string amount;
  };
  auto ruled = [&](const std::vector<Row>& rows, double key_width, bool span_rules) {
    double payee_width = 0;
    for (const auto& r : rows)
      for (const auto& l : r.payee) payee_width = std::max(payee_width, width(l));
    const double x_key = 76, x_payee = 72 + key_width + 4, x_stop = x_payee + payee_width + 4.4;
    double y = 700;
    std::string out = line(72, y + 16, 540, y + 16) + text(x_key, y + 4, "Ref") + text(x_payee, y + 4, "Payee") +
                      text(x_stop, y + 4, "Stop") + right(536, y + 4, "Amount") + line(72, y, 540, y);
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      const double base = y - 12;
      out += text(x_key, base, r.key) + right(536, base, r.amount);
      for (size_t k = 0; k < r.payee.size(); ++k) out += text(x_payee, base - pitch * static_cast<double>(k), r.payee[k]);
      for (size_t k = 0; k < r.stop.size(); ++k) out += text(x_stop, base - pitch * static_cast<double>(k), r.stop[k]);
      y -= 8 + pitch * static_cast<double>(std::max(r.payee.size(), r.stop.size()));
      // Under a spanning key (the next row has none), the rule stops at the key's column.
      const bool spanned = span_rules && i + 1 < rows.size() && rows[i + 1].key.empty();
      out += line(spanned ? 72 + key_width : 72, y, 540, y);
    }
    return out;
  };
  auto expect = [](const std::vector<Row>& rows) {
    json out = json::array();
    for (const auto& r : rows) {
      auto join = [](const std::vector<std::string>& ls) {
        std::string s;
        for (const auto& l : ls) s += (s.empty() ? "" : " ") + l;
        return s;
      };
      out.push_back({r.key, join(r.payee), join(r.stop), r.amount});
    }
    return out;
  };
  const std::vector<Row> wrapped = {{"4410", {"bean bound", "dune", "hound"}, {"head bone", "hood"}, "1,204.18"},
                                    {"4411", {"pound hound"}, {"bead"}, "30.00"},
                                    {"4412", {"den bog", "quad pub", "dab"}, {"hub"}, "950.00"},
                                    {"4413", {"gun pad", "bed"}, {"nod dune", "bun", "pond"}, "12.40"}};
  const std::vector<Row> spanning = {{"Group one", {"bean bound"}, {"head"}, "1,204.18"},
                                     {"", {"pound hound"}, {"bead"}, "30.00"},
                                     {"4412", {"den bog"}, {"hub"}, "950.00"},
                                     {"4413", {"quad pub"}, {"bone"}, "8.10"},
                                     {"Group two", {"gun pad"}, {"nod dune"}, "12.40"},
                                     {"", {"dab hub"}, {"pond"}, "7.25"}};
  struct Case {
    std::string name, page;
    json rows;
  };
  const std::vector<Case> cases = {
      {"columns a little closer than a blank, wrapped cells", ruled(wrapped, 40, false), expect(wrapped)},
      {"rows beside a cell that spans them, ruled short of it", ruled(spanning, 80, true), expect(spanning)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir_ / "rules.pdf";
    write(file, {c.page});
    vm::pdf::PdfModel m(file.string());
    const json found = comparable(find_tables(&m.doc()->super));
    ASSERT_EQ(found.size(), 1u) << shown(found);
    EXPECT_EQ(found[0]["columns"], json({"Ref", "Payee", "Stop", "Amount"})) << shown(found);
    EXPECT_EQ(found[0]["rows"], c.rows) << shown(found);
  }
}

TEST_F(FoundTables, RuleTablesCarriedOverKeepTheirFirstRow) {
  // The next page of a statement ruled under every row: no heading row is repeated, so the
  // first band between rules is a row (its amounts say so), not the headings.
  struct Row {
    std::string date;
    std::vector<std::string> payee;
    std::string amount;
  };
  const std::vector<Row> rows = {{"09/02/2026", {"Mill Lane Garage", "energy water"}, "2,421.04"},
                                 {"10/02/2026", {"Harbour Lettings", "premium"}, "471.02"},
                                 {"10/02/2026", {"Green Grocers", "books"}, "2,444.04"},
                                 {"11/02/2026", {"Mill Lane Garage", "standing order"}, "767.86"}};
  double y = 760;
  std::string page = line(72, y, 540, y);
  json expected = json::array();
  for (const auto& r : rows) {
    const double base = y - 12;
    page += text(76, base, r.date) + right(536, base, r.amount);
    for (size_t k = 0; k < r.payee.size(); ++k) page += text(200, base - 11 * static_cast<double>(k), r.payee[k]);
    y -= 8 + 11 * static_cast<double>(r.payee.size());
    page += line(72, y, 540, y);
    expected.push_back({r.date, r.payee[0] + " " + r.payee[1], r.amount});
  }
  fs::path file = dir_ / "carried.pdf";
  write(file, {page});
  vm::pdf::PdfModel m(file.string());
  const json found = comparable(find_tables(&m.doc()->super));
  ASSERT_EQ(found.size(), 1u) << shown(found);
  EXPECT_EQ(found[0]["columns"], json({"Column 1", "Column 2", "Column 3"})) << shown(found);
  EXPECT_EQ(found[0]["rows"], expected) << shown(found);
}

TEST_F(FoundTables, MonospacedRuleTablesPartColumnsASpaceApart) {
  // Courier: every letter 6 points wide. The longest descriptions run up to a single space short
  // of the Code column, which still starts at one x on every row.
  const std::vector<std::vector<std::string>> rows = {{"T463", "Mill Lane Garage callout", "S330", "1,006.71"},
                                                      {"C121", "Green Grocers parking", "X336", "3,109.33"},
                                                      {"C796", "Northern Energy monthly", "F567", "5,212.00"},
                                                      {"D940", "Water Services", "S845", "6,971.55"},
                                                      {"R695", "Station Parking printing", "Z329", "7,832.27"}};
  const double x_code = 108 + 25 * 6;
  auto row = [&](double y, const std::vector<std::string>& cells) {
    return mono(72, y, cells[0]) + mono(108, y, cells[1]) + mono(x_code, y, cells[2]) +
           mono(400 - 6 * static_cast<double>(cells[3].size()), y, cells[3]);
  };
  double y = 700;
  std::string page = line(72, y + 16, 404, y + 16) + row(y + 4, {"Ref", "Description", "Code", "Amount"}) + line(72, y, 404, y);
  json expected = json::array();
  for (const auto& r : rows) {
    page += row(y - 12, r);
    y -= 18;
    page += line(72, y, 404, y);
    expected.push_back(r);
  }
  fs::path file = dir_ / "mono.pdf";
  write(file, {page});
  vm::pdf::PdfModel m(file.string());
  const json found = comparable(find_tables(&m.doc()->super));
  ASSERT_EQ(found.size(), 1u) << shown(found);
  EXPECT_EQ(found[0]["columns"], json({"Ref", "Description", "Code", "Amount"})) << shown(found);
  EXPECT_EQ(found[0]["rows"], expected) << shown(found);
}

TEST_F(FoundTables, BooktabsTableKeepsApartFromACaptionedOneRunningOn) {
  // A booktabs table, then under its own caption a second one of the same width that runs on to
  // the next page, so no rule closes it here. Its wider cells must not close the first one's
  // columns.
  using Cells = std::vector<std::string>;
  auto row = [&](double y, const Cells& c, double x_mid) { return text(76, y, c[0]) + text(x_mid, y, c[1]) + right(536, y, c[2]); };
  const std::vector<Cells> first = {{"Tea bags", "Station road", "545.70"}, {"Stapler", "Harbour", "266.83"}, {"Desk lamp", "Mill Lane", "1,055.70"}};
  const std::vector<Cells> second = {{"Napkins", "Water Services rent labour", "463.60"},
                                     {"Airport", "Mill Lane Garage paint", "882.80"},
                                     {"Desk lamp", "Post Office road", "862.50"}};
  std::string page = line(72, 720, 540, 720) + row(708, {"Item", "Note", "Amount"}, 200) + line(72, 702, 540, 702);
  for (size_t i = 0; i < first.size(); ++i) page += row(690 - 12 * static_cast<double>(i), first[i], 200);
  page += line(72, 652, 540, 652) + text(72, 636, "Table 2: payments") + line(72, 628, 540, 628) +
          row(616, {"Entry", "Details", "Price"}, 150) + line(72, 610, 540, 610);
  for (size_t i = 0; i < second.size(); ++i) page += row(598 - 12 * static_cast<double>(i), second[i], 150);
  fs::path file = dir_ / "booktabs.pdf";
  write(file, {page});
  vm::pdf::PdfModel m(file.string());
  const json found = comparable(find_tables(&m.doc()->super));
  ASSERT_EQ(found.size(), 2u) << shown(found);
  EXPECT_EQ(found[0]["columns"], json({"Item", "Note", "Amount"})) << shown(found);
  EXPECT_EQ(found[0]["rows"], json(first)) << shown(found);
  EXPECT_EQ(found[1]["columns"], json({"Entry", "Details", "Price"})) << shown(found);
  EXPECT_EQ(found[1]["rows"], json(second)) << shown(found);
}

// Tables of aligned words with no rule drawn, where the old way of growing a table from the gaps
// of its first lines went wrong. Each case is one page and the one table it holds.
TEST_F(FoundTables, AlignedWordsWithoutRules) {
  struct Row {
    std::string key;
    std::vector<std::string> text;  // a wrapped cell, line by line
    std::string count, amount, balance;
  };
  // A monospace statement set line under line: a running header with the page's number, the
  // headings, wrapped details whose next lines leave the date empty, and a row with no date of
  // its own that still holds its figures.
  const std::vector<Row> statement = {{"12/01/2026", {"Post Office", "station fee"}, "", "991.92", "1,265.78"},
                                      {"", {"Harbour Lettings"}, "40", "2,490.56", "4,042.80"},
                                      {"15/01/2026", {"Green Grocers", "rent water", "monthly"}, "47", "316.37", "3,262.13"},
                                      {"16/01/2026", {"Tesco Stores"}, "2", "1,860.16", "6,317.51"},
                                      {"17/01/2026", {"Costa Coffee", "postage"}, "", "1,559.53", "9,333.75"}};
  std::string mono_page = mono(50, 760, "Harbour Bank plc - Customer copy") + mono_right(420, 760, "Page 2 of 6") + mono(50, 738, "Date") +
                          mono(122, 738, "Details") + mono_right(262, 738, "Count") + mono_right(340, 738, "Amount") +
                          mono_right(420, 738, "Balance");
  double y = 727;
  for (const auto& r : statement) {
    mono_page += mono(50, y, r.key) + mono_right(262, y, r.count) + mono_right(340, y, r.amount) + mono_right(420, y, r.balance);
    for (const auto& t : r.text) mono_page += mono(122, y, t), y -= 11;
  }
  // A long payee runs up to within a narrow blank of the codes, which start at one x on every
  // line: the codes are still a column of their own.
  const std::vector<std::vector<std::string>> payees = {{"B917", "Harbour Lettings", "K82", "3,340.82"},
                                                        {"B140", "Online Books interest licence premium", "M858", "4,402.32"},
                                                        {"E590", "Desk lamp", "P911", "6,770.18"},
                                                        {"G146", "Water Services", "M210", "6,473.26"},
                                                        {"F502", "Cleaning tablets", "C857", "6,228.87"}};
  std::string narrow_page = text(50, 700, "Ref") + text(100, 700, "Payee") + text(277, 700, "Code") + right(400, 700, "Money out");
  for (size_t i = 0; i < payees.size(); ++i) {
    const double at = 686 - 14.0 * static_cast<double>(i);
    narrow_page += text(50, at, payees[i][0]) + text(100, at, payees[i][1]) + text(277, at, payees[i][2]) + right(400, at, payees[i][3]);
  }
  // In fixed pitch, figures that are no money ("377.8", "1941") but stand flush right in a
  // column still make a table.
  const std::vector<std::vector<std::string>> vat = {{"Oat milk 1L", "", "377.8"},
                                                     {"Cleaning tablets", "", "435.5"},
                                                     {"Tea bags 80", "Online Books water", "716.1"},
                                                     {"Napkins", "", "1941"},
                                                     {"Paper towels", "Station Parking", "72.0"}};
  std::string vat_page = mono(50, 700, "Item") + mono(200, 700, "Description") + mono_right(400, 700, "VAT");
  for (size_t i = 0; i < vat.size(); ++i) {
    const double at = 689 - 11.0 * static_cast<double>(i);
    vat_page += mono(50, at, vat[i][0]) + mono(200, at, vat[i][1]) + mono_right(400, at, vat[i][2]);
  }
  json statement_rows = json::array(), payee_rows = json::array(), vat_rows = json::array();
  for (const auto& r : vat) vat_rows.push_back(r);
  for (const auto& r : statement) {
    std::string details;
    for (const auto& t : r.text) details += (details.empty() ? "" : " ") + t;
    statement_rows.push_back({r.key, details, r.count, r.amount, r.balance});
  }
  for (const auto& r : payees) payee_rows.push_back(r);
  struct Case {
    std::string name, page;
    json columns, rows;
  };
  const std::vector<Case> cases = {
      {"a monospace statement under a running header", mono_page, {"Date", "Details", "Count", "Amount", "Balance"}, statement_rows},
      {"a long cell close to the next column", narrow_page, {"Ref", "Payee", "Code", "Money out"}, payee_rows},
      {"monospace figures that are no money", vat_page, {"Item", "Description", "VAT"}, vat_rows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir_ / "aligned.pdf";
    write(file, {c.page});
    vm::pdf::PdfModel m(file.string());
    const json found = find_tables(&m.doc()->super);
    ASSERT_EQ(found.size(), 1u) << shown(found);
    EXPECT_EQ(found[0]["columns"], c.columns) << shown(found);
    json rows = json::array();
    for (const auto& r : found[0]["rows"]) rows.push_back(r["cells"]);
    EXPECT_EQ(rows, c.rows) << shown(found);
  }
}

// Shaded rows drawn small: shading is no cell wall, so a row left unshaded between two shaded
// ones keeps its cells apart, also below a key cell shaded over two rows (that row once came
// back as one cell spanning it, and the table in pieces); a wrapped cell in an unshaded row
// stays in its row; shading cell by cell a hair apart reads as a row.
TEST_F(FoundTables, ShadedRowsAreRowsNotCellWalls) {
  const json heads = {"Date", "Description", "Paid out", "Balance"};
  const std::vector<std::vector<std::string>> rows = {{"1 May", "Card payment", "12.40", "1,204.18"},
                                                      {"2 May", "Rent for May", "950.00", "254.18"},
                                                      {"3 May", "Water rates", "30.00", "224.18"},
                                                      {"4 May", "Phone", "18.00", "206.18"},
                                                      {"5 May", "Insurance", "41.50", "164.68"}};
  const std::vector<double> walls = {72, 146, 330, 410, 540};
  // Rows from the top at 700, one line each but `wrapped` (two lines: its description's second
  // line under the first), every other one shaded from the headings down; the date of row
  // `spans` (shaded) is one cell over that row and the next.
  auto page = [&](bool per_cell, int wrapped, int spans) {
    std::string out = text(72, 740, "Statement for May");
    double top = 700;
    for (int r = 0; r <= static_cast<int>(rows.size()); ++r) {
      const double h = r == wrapped ? 28 : 16;
      if (r == spans) out += shade(72, top - 2 * h, walls[1] - walls[0] - 0.05, 2 * h - 0.05);
      if (r % 2 == 0) {
        if (per_cell)
          for (size_t j = r == spans ? 1 : 0; j + 1 < walls.size(); ++j)
            out += shade(walls[j], top - h, walls[j + 1] - walls[j] - 0.05, h - 0.05);
        else
          out += shade(72, top - h, 468, h);
      }
      const double y = top - 12;
      if (r == 0) {
        out += text(76, y, "Date") + text(150, y, "Description") + right(400, y, "Paid out") + right(536, y, "Balance");
      } else {
        const auto& c = rows[static_cast<size_t>(r - 1)];
        out += (r == spans + 1 ? "" : text(76, y, c[0])) + text(150, y, c[1]) + right(400, y, c[2]) + right(536, y, c[3]);
        if (r == wrapped) out += text(150, y - 12, "standing order");
      }
      top -= h;
    }
    return out;
  };
  auto with_wrap = rows, with_span = rows;
  with_wrap[2][1] += " standing order";
  with_span[2][0] = "";
  struct Case {
    std::string name;
    std::string page;
    std::vector<std::vector<std::string>> rows;
  };
  const std::vector<Case> cases = {
      {"each cell shaded on its own, every other row", page(true, -1, -1), rows},
      {"each cell shaded on its own, a date over two rows", page(true, -1, 2), with_span},
      {"each row shaded as one box, a wrapped cell in an unshaded row", page(false, 3, -1), with_wrap},
      {"each cell shaded on its own, a wrapped cell in an unshaded row", page(true, 3, -1), with_wrap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir_ / "shaded.pdf";
    write(file, {c.page});
    vm::pdf::PdfModel m(file.string());
    const json found = comparable(find_tables(&m.doc()->super));
    ASSERT_EQ(found.size(), 1u) << shown(found);
    EXPECT_EQ(found[0]["columns"], heads) << shown(found);
    EXPECT_EQ(found[0]["rows"], json(c.rows)) << shown(found);
  }
}

// Tables of horizontal rules whose rows wrap: the lines of one row stay one row however the
// maker sets them, and the headings and amounts keep their columns.
TEST_F(FoundTables, RuledRowsThatWrapStayWhole) {
  struct Row {
    std::string key;
    std::vector<std::string> details;
    std::string amount, units;
  };
  // Rules under every row, set as tight as LaTeX's \hline: a wrapped line stands below its row's
  // first line about as far as the next row does. The heading "Money out" wraps over two lines,
  // one price is a whole number in a wrapped row, and the total stands under the last rule.
  {
    const std::vector<Row> rows = {{"A101", {"Office chairs"}, "125.00", "4"},
                                   {"A102", {"Printer paper A4", "delivered monthly"}, "48.20", "10"},
                                   {"A103", {"Desk lamps for the", "upstairs office"}, "7063", "2"},
                                   {"A104", {"Coffee beans"}, "19.99", "6"},
                                   {"A105", {"Cleaning tablets in", "bulk boxes"}, "64.10", "12"},
                                   {"A106", {"Stapler"}, "8.75", "1"}};
    double y = 720;
    std::string page = line(70, y, 384, y) + text(72, y - 12, "Ref") + text(120, y - 12, "Details") + right(330, y - 12, "Money") +
                       right(380, y - 12, "Units") + right(330, y - 24, "out");
    y -= 28;
    page += line(70, y, 384, y);
    json expected = json::array();
    for (const auto& r : rows) {
      double base = y - 9.5;
      page += text(72, base, r.key) + right(330, base, r.amount) + right(380, base, r.units);
      std::string details;
      for (size_t i = 0; i < r.details.size(); ++i) {
        page += text(120, base - 12 * static_cast<double>(i), r.details[i]);
        details += (i ? " " : "") + r.details[i];
      }
      y = base - 12 * static_cast<double>(r.details.size() - 1) - 3;
      page += line(70, y, 384, y);
      expected.push_back({r.key, details, r.amount, r.units});
    }
    page += text(72, y - 10, "Total") + right(330, y - 10, "7,329.04");
    expected.push_back({"Total", "", "7,329.04", ""});
    page += prose(y - 60, 3);
    fs::path file = dir_ / "tight-rules.pdf";
    write(file, {page});
    vm::pdf::PdfModel m(file.string());
    const json found = comparable(find_tables(&m.doc()->super));
    ASSERT_EQ(found.size(), 1u) << shown(found);
    EXPECT_EQ(found[0]["columns"], json({"Ref", "Details", "Money out", "Units"})) << shown(found);
    EXPECT_EQ(found[0]["rows"], expected) << shown(found);
  }
  // Courier between a top rule, a rule under the headings and a closing rule, rows padded apart
  // and most of them wrapped: the count is set flush right one space short of the payee, and the
  // description "eggs (6)" wraps with a number in brackets.
  {
    struct Wide {
      std::string code;
      std::vector<std::string> description;
      std::string count;
      std::vector<std::string> payee;
      std::string dept, paid;
    };
    const std::vector<Wide> rows = {{"R81", {"Blue pens"}, "46", {"Mill Lane", "Garage north"}, "S828", "1,905.77"},
                                    {"", {"Free range", "eggs (6)"}, "26", {"Costa Coffee", "order office"}, "K806", "467.36"},
                                    {"A109", {"Paper towels"}, "30", {"Leeds City", "Council rent"}, "G263", "-3,013.87"},
                                    {"H896", {"Stapler"}, "140", {"Bellavista", "Hotel parking", "callout"}, "A180", "-5,016.91"},
                                    {"K780", {"Oat milk 1L"}, "15", {"Harbour", "Lettings"}, "A792", "-6,155.10"},
                                    {"E593", {"Cheddar 400g"}, "41", {"Post Office", "delivery"}, "N549", "-5,534.46"}};
    double y = 720;
    std::string page = line(70, y, 424, y) + mono(72, y - 12, "Code") + mono(108, y - 12, "Description") + mono_right(228, y - 12, "Count") +
                       mono(234, y - 12, "Payee") + mono(330, y - 12, "Dept") + mono_right(420, y - 12, "Paid");
    y -= 17;
    page += line(70, y, 424, y);
    json expected = json::array();
    double base = y - 12;
    for (const auto& r : rows) {
      page += mono(72, base, r.code) + mono_right(228, base, r.count) + mono(330, base, r.dept) + mono_right(420, base, r.paid);
      std::string description, payee;
      for (size_t i = 0; i < r.description.size(); ++i) {
        page += mono(108, base - 11 * static_cast<double>(i), r.description[i]);
        description += (i ? " " : "") + r.description[i];
      }
      for (size_t i = 0; i < r.payee.size(); ++i) {
        page += mono(234, base - 11 * static_cast<double>(i), r.payee[i]);
        payee += (i ? " " : "") + r.payee[i];
      }
      base -= 11 * static_cast<double>(std::max(r.description.size(), r.payee.size()) - 1) + 16;
      expected.push_back({r.code, description, r.count, payee, r.dept, r.paid});
    }
    page += line(70, base + 8, 424, base + 8);
    fs::path file = dir_ / "padded-rules.pdf";
    write(file, {page});
    vm::pdf::PdfModel m(file.string());
    const json found = comparable(find_tables(&m.doc()->super));
    ASSERT_EQ(found.size(), 1u) << shown(found);
    EXPECT_EQ(found[0]["columns"], json({"Code", "Description", "Count", "Payee", "Dept", "Paid"})) << shown(found);
    EXPECT_EQ(found[0]["rows"], expected) << shown(found);
  }
}

// ---- frames cut open by the page, and shaded tables with a sparse column ----

TEST_F(FoundTables, FramesCutOpenByThePageKeepTheirRowsAndColumns) {
  const json heads = {"Code", "Description", "Amount"};
  const std::vector<std::vector<std::string>> rows = {{"A226", "Paper towels", "2,159.81"}, {"K268", "Cheddar 400g", "527.73"},
                                                      {"S895", "Tea bags 80", "1,558.38"},  {"P29", "Oat milk 1L", "2,234.19"},
                                                      {"R909", "Stapler", "1,226.24"}};
  // The heading row and the rows from `top` down, 14 points a row, inside sides at 72 and 540.
  auto body = [&](double top, bool heading) {
    std::string out;
    double y = top - 11;
    if (heading) {
      out += text(76, y, "Code") + text(150, y, "Description") + right(536, y, "Amount");
      y -= 14;
    }
    for (const auto& r : rows) {
      out += text(76, y, r[0]) + text(150, y, r[1]) + right(536, y, r[2]);
      y -= 14;
    }
    return out;
  };
  const double bottom = 700 - 14 * 6 - 4;
  struct Case {
    std::string name;
    std::string page;
    json columns;
  };
  const std::vector<Case> cases = {
      // A sheet printed over two pages across: its outline has no right side here, and the next
      // table's caption and top rule follow close below.
      {"top, left side and bottom, a captioned table below",
       line(72, 700, 540, 700) + line(72, 700, 72, bottom) + line(72, bottom, 540, bottom) + body(700, true) +
           text(72, bottom - 12, "Table 2: payments in the rest of the month") + line(72, bottom - 16, 540, bottom - 16) +
           line(72, bottom - 16, 72, bottom - 80) + text(76, bottom - 27, "Ref") + text(150, bottom - 27, "Note") +
           right(536, bottom - 27, "Paid") + text(76, bottom - 41, "B12") + text(150, bottom - 41, "Kept") +
           right(536, bottom - 41, "12.00") + text(76, bottom - 55, "B13") + text(150, bottom - 55, "Sent") +
           right(536, bottom - 55, "8.50"),
       heads},
      // A frame running on from the page before and on to the next: its two sides alone.
      {"two sides only", line(72, 700, 72, bottom) + line(540, 700, 540, bottom) + body(700, false),
       {"Column 1", "Column 2", "Column 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir_ / "cut.pdf";
    write(file, {text(72, 740, "Harbour Cafe Ltd, statement of account") + c.page});
    vm::pdf::PdfModel m(file.string());
    const json found = comparable(find_tables(&m.doc()->super));
    ASSERT_GE(found.size(), 1u) << shown(found);
    EXPECT_EQ(found[0]["columns"], c.columns) << shown(found);
    EXPECT_EQ(found[0]["rows"], json(rows)) << shown(found);
  }
}

TEST_F(FoundTables, ShadedTablesKeepASparseColumnAndTheirHeadingRow) {
  const json heads = {"Zone", "Reference", "Money in", "Balance"};
  const std::vector<std::vector<std::string>> rows = {
      {"F646", "Online Books refund", "", "1,394.19"}, {"E958", "Green Grocers tax", "918.06", "4,355.71"},
      {"G714", "Harbour Lettings", "", "8,609.57"},    {"S236", "Bellavista Hotel", "", "14,640.56"},
      {"H179", "Station Parking", "763.25", "9,715.19"}, {"K569", "Post Office", "", "4,611.80"},
      {"N891", "Costa Coffee", "", "10,982.96"},       {"G174", "Water Services", "", "18,781.53"}};
  // Each cell shaded on its own, the heading row and every other row; "Money in" set flush
  // right and filled in two rows only; a caption just above the heading row.
  const std::vector<double> walls = {72, 120, 330, 400, 540};
  std::string page = text(72, 740, "Harbour Cafe Ltd") + text(72, 703, "Statement of Water Services");
  double top = 700;
  for (size_t r = 0; r <= rows.size(); ++r) {
    if (r % 2 == 0)
      for (size_t j = 0; j + 1 < walls.size(); ++j) page += shade(walls[j], top - 14, walls[j + 1] - walls[j] - 0.05, 14);
    const double y = top - 10;
    const std::vector<std::string> cells = r == 0 ? std::vector<std::string>{"Zone", "Reference", "Money in", "Balance"} : rows[r - 1];
    page += text(76, y, cells[0]) + text(124, y, cells[1]) + right(396, y, cells[2]) + right(536, y, cells[3]);
    top -= 14;
  }
  fs::path file = dir_ / "sparse.pdf";
  write(file, {page});
  vm::pdf::PdfModel m(file.string());
  const json found = comparable(find_tables(&m.doc()->super));
  ASSERT_EQ(found.size(), 1u) << shown(found);
  EXPECT_EQ(found[0]["columns"], heads) << shown(found);
  EXPECT_EQ(found[0]["rows"], json(rows)) << shown(found);
}

// Tables of aligned words in fixed pitch and tables broken over a page, where the finder once
// split a table at a cell filling its column, or took the rest of a broken row for headings.
TEST_F(FoundTables, AlignedTablesInFixedPitchAndOverPages) {
  using Cells = std::vector<std::string>;
  auto cells = [](const json& table) {
    json rows = json::array();
    for (const auto& r : table["rows"]) rows.push_back(r["cells"]);
    return rows;
  };
  {
    SCOPED_TRACE("cells filling their column to the next one's first letter");
    // The Ref column is six letters wide: "Office" and "Total" run right up to the entries.
    const std::vector<Cells> rows = {{"S615", "Desk lamp", "4,140.35"},  {"H373", "Stapler", "3,989.89"},
                                     {"R238", "Park Road", "2,682.78"},  {"G599", "Cheddar 400g", "149.52"},
                                     {"Office", "", ""},                 {"N712", "Semi-skimmed milk 2L", "-193.41"},
                                     {"A833", "White loaf 800g", "-871.81"}, {"F961", "Napkins", "1,091.88"},
                                     {"Total", "", "13,051.92"}};
    std::string page = mono(50, 720, "Ref") + mono(86, 720, "Entry") + mono_right(300, 720, "Price");
    for (size_t i = 0; i < rows.size(); ++i) {
      const double y = 709 - 9.0 * static_cast<double>(i);
      page += mono(50, y, rows[i][0]) + mono(86, y, rows[i][1]) + mono_right(300, y, rows[i][2]);
    }
    fs::path file = dir_ / "brim.pdf";
    write(file, {page});
    vm::pdf::PdfModel m(file.string());
    const json found = find_tables(&m.doc()->super);
    ASSERT_EQ(found.size(), 1u) << shown(found);
    EXPECT_EQ(found[0]["columns"], json({"Ref", "Entry", "Price"})) << shown(found);
    EXPECT_EQ(cells(found[0]), json(rows)) << shown(found);
  }
  {
    SCOPED_TRACE("the rest of a row broken over the page, under a running header");
    // Page 1 ends inside the last row's details; page 2 goes on with two more lines of them,
    // which name one column of four: no heading row.
    struct Row {
      std::string date;
      std::vector<std::string> details;
      std::string amount, balance;
    };
    const std::vector<Row> first = {{"12/01/2026", {"Post Office"}, "991.92", "1,265.78"},
                                    {"15/01/2026", {"Green Grocers", "rent water"}, "316.37", "3,262.13"},
                                    {"16/01/2026", {"Tesco Stores"}, "1,860.16", "6,317.51"},
                                    {"17/01/2026", {"Harbour Lettings", "street"}, "1,559.53", "9,333.75"}};
    const std::vector<Row> second = {{"18/01/2026", {"Costa Coffee"}, "12.40", "9,321.35"},
                                     {"19/01/2026", {"Water Services"}, "80.00", "9,241.35"},
                                     {"20/01/2026", {"Mill Lane Garage"}, "215.10", "9,026.25"}};
    auto rows_from = [&](double y, const std::vector<Row>& rows) {
      std::string out;
      for (const auto& r : rows) {
        out += mono(50, y, r.date) + mono_right(330, y, r.amount) + mono_right(420, y, r.balance);
        for (const auto& d : r.details) out += mono(122, y, d), y -= 11;
      }
      return out;
    };
    const std::string header = mono(50, 760, "Harbour Bank plc - Customer copy");
    std::string one = header + mono_right(420, 760, "Page 1 of 2") + mono(50, 160, "Date") + mono(122, 160, "Details") +
                      mono_right(330, 160, "Amount") + mono_right(420, 160, "Balance") + rows_from(149, first);
    std::string two = header + mono_right(420, 760, "Page 2 of 2") + mono(122, 738, "annual") + mono(122, 727, "interest fee") +
                      rows_from(716, second);
    fs::path file = dir_ / "broken.pdf";
    write(file, {one, two});
    vm::pdf::PdfModel m(file.string());
    const json found = find_tables(&m.doc()->super);
    ASSERT_EQ(found.size(), 1u) << shown(found);
    EXPECT_EQ(found[0]["columns"], json({"Date", "Details", "Amount", "Balance"})) << shown(found);
    json expected = json::array();
    for (const auto* part : {&first, &second})
      for (const auto& r : *part) {
        std::string details;
        for (const auto& d : r.details) details += (details.empty() ? "" : " ") + d;
        if (r.date == "17/01/2026") details += " annual interest fee";
        expected.push_back({r.date, details, r.amount, r.balance});
      }
    EXPECT_EQ(cells(found[0]), expected) << shown(found);
  }
}

// A table that ends high on its page, with only a footer below, has ended: the next page's
// table of as many columns is another one, even with no headings of its own.
TEST_F(FoundTables, ATableEndingAboveTheFootIsNotCarriedOn) {
  using Cells = std::vector<std::string>;
  auto rows_at = [&](double y, const std::vector<Cells>& rows) {
    std::string out;
    for (const auto& r : rows) out += text(72, y, r[0]) + text(200, y, r[1]) + right(400, y, r[2]), y -= 14;
    return out;
  };
  const std::vector<Cells> first = {{"Tea bags", "Station road", "545.70"}, {"Stapler", "Harbour", "266.83"},
                                    {"Desk lamp", "Mill Lane", "1,055.70"}, {"Napkins", "Water Services", "463.60"}};
  const std::vector<Cells> second = {{"Airport", "Mill Lane Garage", "882.80"}, {"Desk lamp", "Post Office", "862.50"},
                                     {"Paper cups", "Green Grocers", "12.40"}, {"Oat milk", "Costa Coffee", "80.00"}};
  const std::string one = text(72, 520, "Item") + text(200, 520, "Place") + right(400, 520, "Amount") + rows_at(506, first) +
                          text(72, 40, "Thank you for your custom");
  const std::string two = rows_at(160, second);
  fs::path file = dir_ / "ended.pdf";
  write(file, {one, two});
  vm::pdf::PdfModel m(file.string());
  const json found = find_tables(&m.doc()->super);
  ASSERT_EQ(found.size(), 2u) << shown(found);
  EXPECT_EQ(found[0]["pages"], json({1, 1})) << shown(found);
  EXPECT_EQ(found[1]["pages"], json({2, 2})) << shown(found);
  EXPECT_EQ(found[1]["rows"].size(), second.size()) << shown(found);
}

// C code whose comments are set in a roman font lines up in columns, and is no table.
TEST_F(FoundTables, CodeWithCommentsInAnotherFontIsNoTable) {
  auto mono = [](double x, double y, const std::string& s) {
    std::ostringstream o;
    o << "BT /F2 9 Tf " << x << " " << y << " Td (" << s << ") Tj ET\n";
    return o.str();
  };
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"struct RCNTXT *nextcontext;", "The next context up the chain"}, {"int callflag;", "The context type"},
      {"JMP_BUF cjmpbuf;", "C stack and register information"},      {"int cstacktop;", "Top of the pointer protection stack"},
      {"int evaldepth;", "Evaluation depth at inception"},            {"SEXP promargs;", "Promises supplied to closure"},
      {"SEXP callfun;", "The closure called"},                        {"SEXP sysparent;", "Environment the closure was called from"}};
  std::string page = prose(740, 3) + mono(90, 700, "typedef struct RCNTXT {");
  double y = 689;
  for (const auto& [code, comment] : fields) {
    page += mono(100, y, code) + text(260, y, "/*") + text(274, y, comment) + text(274 + width(comment) + 4, y, "*/");
    y -= 11;
  }
  page += mono(90, y, "} RCNTXT, *context;") + prose(y - 20, 2);
  fs::path file = dir_ / "code.pdf";
  write(file, {page});
  vm::pdf::PdfModel m(file.string());
  const json found = find_tables(&m.doc()->super);
  EXPECT_EQ(found.size(), 0u) << shown(found);
}

// A framed table with no rules between its rows, where one row's cell wraps over several lines
// and the next row leaves its key cell empty: the next row's figures start it, since a figure
// never wraps, although the line just above holds none.
TEST_F(FoundTables, AFramedRowAfterALongWrappedCellStartsAtItsFigures) {
  const json heads = {"Code", "Description", "Count", "Payee", "Paid"};
  const std::vector<std::vector<std::string>> rows = {
      {"R81", "Blue pens", "46", "Mill Lane Garage", "1,905.77"},
      {"A109", "Paper towels", "30", "Leeds City Council rent market rent lunch interest", "3,013.87"},
      {"", "Riverside", "45", "", "1,510.66"},
      {"H896", "Blue pens", "40", "Bellavista Hotel", "5,016.91"},
      {"", "Market Square", "25", "Harbour Lettings", "1,625.61"},
      {"K780", "Oat milk", "15", "", "6,155.10"}};
  const std::vector<std::vector<std::string>> payee_lines = {
      {"Mill Lane Garage"}, {"Leeds City Council", "rent market rent", "lunch interest"}, {}, {"Bellavista Hotel"},
      {"Harbour Lettings"}, {}};
  std::string page = text(72, 740, "Harbour Cafe Ltd, payments");
  double y = 700 - 11;
  page += text(76, y, "Code") + text(130, y, "Description") + right(300, y, "Count") + text(320, y, "Payee") +
          right(536, y, "Paid");
  y -= 12;
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& c = rows[r];
    if (!c[0].empty()) page += text(76, y, c[0]);
    page += text(130, y, c[1]) + right(300, y, c[2]) + right(536, y, c[4]);
    for (size_t k = 0; k < payee_lines[r].size(); ++k) page += text(320, y - 12 * k, payee_lines[r][k]);
    y -= 12 * std::max<size_t>(1, payee_lines[r].size());
  }
  const double bottom = y + 6;
  page += line(72, 700, 540, 700) + line(72, bottom, 540, bottom) + line(72, 700, 72, bottom) + line(540, 700, 540, bottom);
  fs::path file = dir_ / "wrapped-frame.pdf";
  write(file, {page});
  vm::pdf::PdfModel m(file.string());
  const json found = comparable(find_tables(&m.doc()->super));
  ASSERT_EQ(found.size(), 1u) << shown(found);
  EXPECT_EQ(found[0]["columns"], heads) << shown(found);
  EXPECT_EQ(found[0]["rows"], json(rows)) << shown(found);
}

// A spreadsheet packs its cells: a long description stops a point short of the next column,
// narrower than a space, while other rows wrap and leave nothing near that column on their
// second lines. The next column's own left edge, kept by its heading, still parts them.
TEST_F(FoundTables, ASpreadsheetsPackedCellsKeepTheirColumns) {
  const std::string longest = "Leeds City Council";
  const double dept = 134 + 6.0 * static_cast<double>(longest.size()) + 1.15;  // set in Courier
  struct Row {
    std::string date;
    std::vector<std::string> details;
    std::string code;
    std::vector<std::string> notes;
    std::string amount;
  };
  const std::vector<Row> rows = {
      {"16/01/2026", {"Northern Energy", "stationery parking"}, "H381", {"Tesco Stores", "direct parking"}, "4,544.88"},
      {"17/01/2026", {"Station Parking", "office"}, "T513", {"Post Office", "transfer printing", "market callout"}, "3,280.41"},
      {"17/01/2026", {longest, "licence training", "parking office"}, "N586", {"Station Parking", "online timber", "stationery fixings"}, "3,607.79"},
      {"18/01/2026", {"Bellavista Hotel", "materials order", "tools timber"}, "K59", {"Bellavista Hotel", "callout labour"}, "4,294.78"},
      {"19/01/2026", {"Mill Lane Garage"}, "D899", {"Harbour Lettings", "direct"}, "2,730.03"},
      {"20/01/2026", {"Water Services", "training garden"}, "H300", {"Online Books", "printing energy", "charge"}, "4,499.72"},
      {"21/01/2026", {"Costa Coffee"}, "L653", {"Mill Lane Garage", "interest hotel"}, "5,179.52"}};
  std::string page = text(72, 740, "Statement of Mill Lane Garage");
  double y = 700;
  page += line(72, y, 540, y) + text(76, y - 11, "Posted") + text(134, y - 11, "Description") + text(dept, y - 11, "Dept") +
          text(300, y - 11, "Notes") + right(536, y - 11, "Money in");
  y -= 14;
  page += line(72, y, 540, y);
  json expected = json::array();
  for (const auto& r : rows) {
    page += text(76, y - 11, r.date) + text(dept, y - 11, r.code) + right(536, y - 11, r.amount);
    std::string joined;
    for (size_t k = 0; k < r.details.size(); ++k) {
      page += mono(134, y - 11 - 12 * static_cast<double>(k), r.details[k]);
      joined += (k ? " " : "") + r.details[k];
    }
    std::string noted;
    for (size_t k = 0; k < r.notes.size(); ++k) {
      page += text(300, y - 11 - 12 * static_cast<double>(k), r.notes[k]);
      noted += (k ? " " : "") + r.notes[k];
    }
    y -= 4 + 12 * static_cast<double>(std::max(r.details.size(), r.notes.size()));
    page += line(72, y, 540, y);
    expected.push_back({r.date, joined, r.code, noted, r.amount});
  }
  fs::path file = dir_ / "packed.pdf";
  write(file, {page});
  vm::pdf::PdfModel m(file.string());
  const json found = comparable(find_tables(&m.doc()->super));
  ASSERT_EQ(found.size(), 1u) << shown(found);
  EXPECT_EQ(found[0]["columns"], json({"Posted", "Description", "Dept", "Notes", "Money in"})) << shown(found);
  EXPECT_EQ(found[0]["rows"], expected) << shown(found);
}

// Tables with no rules whose cells wrap, the key column's too. A wrapped line holds no figure,
// and its first word in each column could not have stood after the text on the line above:
// it carries its row on, however evenly the lines are set. A key alone in a column of single
// words (a group's label) could have, in a column of codes: it stays a row of its own.
TEST_F(FoundTables, AlignedRowsKeepTheirWrappedCells) {
  struct Column {
    double x;
    bool flush_right;
  };
  struct Case {
    std::string name;
    bool fixed;                // Courier rather than Helvetica
    double line_step, row_step;  // below a wrapped line, below a row's last line
    std::vector<Column> columns;
    std::vector<std::string> headings;
    std::vector<std::vector<std::vector<std::string>>> rows;  // row, column, the cell's lines
  };
  const std::vector<Case> cases = {
      {"fixed pitch, the item wrapping, evenly set",
       true,
       9,
       9,
       {{50, false}, {134, false}, {330, true}},
       {"Item", "Supplier", "Price"},
       {{{"Printer", "paper A4"}, {"Station Parking"}, {"1,696.91"}},
        {{"Semi-skimmed", "milk 2L", "station"}, {"Green Grocers"}, {"2,893.63"}},
        {{"Tea bags 80"}, {"Mill Lane Garage"}, {"-737.04"}},
        {{"Free range", "eggs (6)"}, {"Online Books", "road lunch"}, {"837.33"}},
        {{"Paper towels"}, {"Water Services"}, {"-848.69"}},
        {{"Total"}, {""}, {"3,841.82"}}}},
      {"two columns of items wrapping on one line, rows set apart",
       false,
       11,
       20,
       {{50, false}, {170, false}, {330, true}, {420, true}},
       {"Item", "Stop", "Units", "Money in"},
       {{{"Stapler"}, {"Free range eggs"}, {"12"}, {"564.70"}},
        {{"Free range eggs", "(6)"}, {"Espresso beans", "1kg"}, {"19"}, {"569.16"}},
        {{"Washing up", "liquid"}, {"Riverside"}, {"33"}, {"716.08"}},
        {{"Napkins"}, {"Washing up liquid"}, {"27"}, {"590.15"}},
        {{"Paper towels"}, {"Cleaning tablets"}, {"19"}, {"2,377.68"}}}},
      {"a group's label under a column of codes",
       true,
       9,
       9,
       {{50, false}, {98, false}, {300, true}},
       {"Ref", "Entry", "Price"},
       {{{"S615"}, {"Desk lamp"}, {"4,140.35"}},
        {{"H373"}, {"Stapler"}, {"3,989.89"}},
        {{"G599"}, {"Cheddar 400g"}, {"149.52"}},
        {{"Travel"}, {""}, {""}},
        {{"N712"}, {"Semi-skimmed milk 2L"}, {"-193.41"}},
        {{"A833"}, {"White loaf 800g"}, {"-871.81"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto put = [&](const Column& col, double y, const std::string& s) {
      if (s.empty()) return std::string();
      if (c.fixed) return col.flush_right ? mono_right(col.x, y, s) : mono(col.x, y, s);
      return col.flush_right ? right(col.x, y, s) : text(col.x, y, s);
    };
    double y = 720;
    std::string page;
    for (size_t j = 0; j < c.columns.size(); ++j) page += put(c.columns[j], y, c.headings[j]);
    y -= c.row_step;
    json expected = json::array();
    for (const auto& row : c.rows) {
      size_t tall = 1;
      json cells = json::array();
      for (size_t j = 0; j < row.size(); ++j) {
        std::string joined;
        for (size_t k = 0; k < row[j].size(); ++k) {
          page += put(c.columns[j], y - c.line_step * static_cast<double>(k), row[j][k]);
          joined += (joined.empty() || row[j][k].empty() ? "" : " ") + row[j][k];
        }
        tall = std::max(tall, row[j].size());
        cells.push_back(joined);
      }
      y -= c.line_step * static_cast<double>(tall - 1) + c.row_step;
      expected.push_back(cells);
    }
    fs::path file = dir_ / "wrapped.pdf";
    write(file, {page});
    vm::pdf::PdfModel m(file.string());
    const json found = comparable(find_tables(&m.doc()->super));
    ASSERT_EQ(found.size(), 1u) << shown(find_tables(&m.doc()->super));
    EXPECT_EQ(found[0]["columns"], json(c.headings)) << shown(find_tables(&m.doc()->super));
    EXPECT_EQ(found[0]["rows"], expected) << shown(find_tables(&m.doc()->super));
  }
}

// A sparse column of figures set flush right a space short of a column set flush left: no row
// leaves a blank wider than that space between them, but the figures' right edges and the
// words' left edges both line up, which no space between two words of one cell does.
TEST_F(FoundTables, FiguresFlushRightBesideWordsFlushLeftKeepTheirColumn) {
  const std::vector<std::vector<std::string>> rows = {{"Printer paper A4", "729.90", "", "Cleaning tablets", "2,444.04"},
                                                      {"Apples (bag)", "9.96", "11.9", "Desk lamp", "399.23"},
                                                      {"Stapler", "853.31", "36.3", "Extension lead", "1,145.34"},
                                                      {"Paper cups (50)", "855.41", "", "Printer paper A4", "-878.65"},
                                                      {"Cleaning tablets", "128.13", "13.1", "Tea bags 80", "-642.11"},
                                                      {"Paper towels", "907.38", "13.4", "High Street", "1,571.23"}};
  auto row_at = [](double y, const std::vector<std::string>& r) {
    std::string out = text(50, y, r[0]) + right(200, y, r[1]) + text(262, y, r[3]) + right(450, y, r[4]);
    return r[2].empty() ? out : out + right(260, y, r[2]);
  };
  std::string page = row_at(720, {"Product", "Due", "Share", "Description", "Total"});
  for (size_t i = 0; i < rows.size(); ++i) page += row_at(706 - 14.0 * static_cast<double>(i), rows[i]);
  fs::path file = dir_ / "flush.pdf";
  write(file, {page});
  vm::pdf::PdfModel m(file.string());
  const json found = comparable(find_tables(&m.doc()->super));
  ASSERT_EQ(found.size(), 1u) << shown(find_tables(&m.doc()->super));
  EXPECT_EQ(found[0]["columns"], json({"Product", "Due", "Share", "Description", "Total"})) << shown(find_tables(&m.doc()->super));
  EXPECT_EQ(found[0]["rows"], json(rows)) << shown(find_tables(&m.doc()->super));
}

// ---- tables of horizontal rules whose rows stand at the pitch of a cell's own lines ----

// Booktabs set as LaTeX sets p columns: a wrapped cell's next line stands as far below as the next
// row does, so only how the text wraps tells them apart (at 12 points the lines' boxes overlap). A
// short key under a longer one ("Fuel" under "Napkins") would have fitted beside it and is a row of
// its own; so is a label under a code ("Travel" under "D296"), since a column of one-word codes
// never wraps. Where rows are padded apart, a wrapped key's next line may fill another column too.
TEST_F(FoundTables, RowsAtTheLinesPitchKeepTheirWrappedCells) {
  struct Column {
    std::string heading;
    double x;
    bool flush_right;
  };
  using Cell = std::vector<std::string>;  // its lines, top down
  struct Case {
    std::string name;
    std::vector<Column> columns;
    std::vector<std::vector<Cell>> rows;
    double pitch;  // one line to the next, in a cell and from row to row alike
    double padding = 0;  // more between rows
  };
  const std::vector<Case> cases = {
      {"wrapped keys and payees",
       {{"Item", 72, false}, {"Payee", 180, false}, {"Count", 330, true}, {"Amount", 400, true}},
       {{{"Paper cups (50)"}, {"Mill Lane Garage", "energy"}, {"39"}, {"1,647.06"}},
        {{"Free range eggs", "(6)"}, {"Tesco Stores office"}, {"5"}, {"-1,267.52"}},
        {{"Riverside"}, {"Bellavista Hotel", "labour garden", "standing"}, {"1"}, {"4,210.86"}},
        {{"Napkins"}, {"Post Office"}, {"5"}, {"1,927.86"}},
        {{"Fuel"}, {}, {}, {}},
        {{"Cheddar 400g"}, {"Green Grocers"}, {"12"}, {"-289.03"}}},
       14},
      {"a label under a code",
       {{"Ref", 72, false}, {"Description", 130, false}, {"Paid", 400, true}},
       {{{"D296"}, {"Mill Lane Garage course service", "north office"}, {"5,955.53"}},
        {{"Travel"}, {}, {}},
        {{"D45"}, {}, {"5,716.57"}},
        {{"N204"}, {"Leeds City Council standing", "charge labour"}, {"4,192.65"}},
        {{"A484"}, {"Northern Energy water"}, {"5,837.03"}}},
       12},
      {"rows padded apart, a key wrapping beside notes",
       {{"Description", 72, false}, {"Rate", 200, true}, {"Notes", 220, false}, {"Due", 400, true}},
       {{{"Free range eggs", "(6)"}, {"12.5"}, {"Post Office", "interest north"}, {"2,126.78"}},
        {{"Cleaning tablets"}, {"23.6"}, {"Bellavista Hotel"}, {"1,872.49"}},
        {{"Desk lamp"}, {"6.5"}, {"Northern Energy", "station repair fee"}, {"-1,311.46"}},
        {{"Paper towels"}, {"7.9"}, {"Tesco Stores"}, {"62.74"}}},
       11,
       6},
  };
  for (const auto& c : cases) {
    const double a = 70, b = c.columns.back().x + 4;
    auto put = [&](const Column& col, double y, const std::string& s) { return col.flush_right ? right(col.x, y, s) : text(col.x, y, s); };
    double y = 720;
    std::string page = line(a, y, b, y);
    json headings = json::array();
    for (const auto& col : c.columns) page += put(col, y - 12, col.heading), headings.push_back(col.heading);
    y -= 17;
    page += line(a, y, b, y);
    double base = y - 12;
    json expected = json::array();
    for (const auto& r : c.rows) {
      size_t tallest = 1;
      json cells = json::array();
      for (size_t j = 0; j < r.size(); ++j) {
        std::string joined;
        for (size_t i = 0; i < r[j].size(); ++i) {
          page += put(c.columns[j], base - c.pitch * static_cast<double>(i), r[j][i]);
          joined += (i ? " " : "") + r[j][i];
        }
        tallest = std::max(tallest, r[j].size());
        cells.push_back(joined);
      }
      base -= c.pitch * static_cast<double>(tallest) + c.padding;
      expected.push_back(cells);
    }
    page += line(a, base + 8, b, base + 8) + prose(base - 40, 3);
    fs::path file = dir_ / "pitch.pdf";
    write(file, {page});
    vm::pdf::PdfModel m(file.string());
    const json found = comparable(find_tables(&m.doc()->super));
    ASSERT_EQ(found.size(), 1u) << c.name << "\n" << shown(found);
    EXPECT_EQ(found[0]["columns"], headings) << c.name << "\n" << shown(found);
    EXPECT_EQ(found[0]["rows"], expected) << c.name << "\n" << shown(found);
  }
}

// Rules set under each row leave the first row of a page that carries a table on above the first
// rule: with its amounts under the rows' amounts it is a row, never the heading row.
TEST_F(FoundTables, AFirstRowAboveTheFirstRuleUnderRowsIsARow) {
  const std::vector<std::vector<std::string>> rows = {{"Stapler", "Harbour Lettings timber", "1,958.42", "23,888.81"},
                                                      {"Apples (bag)", "Post Office labour", "1,390.90", "27,994.87"},
                                                      {"Tea bags 80", "Post Office cleaning", "911.19", "29,460.16"},
                                                      {"Park Road", "Water Services coffee", "1,076.15", "32,015.48"}};
  double y = 720;
  std::string page;
  json expected = json::array();
  for (const auto& r : rows) {
    page += text(72, y, r[0]) + text(170, y, r[1]) + right(380, y, r[2]) + right(460, y, r[3]);
    page += line(70, y - 4, 464, y - 4);
    expected.push_back(r);
    y -= 16;
  }
  page += prose(y - 40, 3);
  fs::path file = dir_ / "under-rows.pdf";
  write(file, {page});
  vm::pdf::PdfModel m(file.string());
  const json found = comparable(find_tables(&m.doc()->super));
  ASSERT_EQ(found.size(), 1u) << shown(found);
  EXPECT_EQ(found[0]["columns"], json({"Column 1", "Column 2", "Column 3", "Column 4"})) << shown(found);
  EXPECT_EQ(found[0]["rows"], expected) << shown(found);
}

// ---- frames without inner rules and shaded rows: rows from the lines' spacing, columns from
// the blanks every line keeps ----

// Cells given line by line, one list a column: key at 76, description at 150, note at 300, the
// amount flush right at 536; a row is `pad` points above and below its lines, 12 points a line.
namespace {

struct FramedRow {
  std::vector<std::vector<std::string>> cells;
};

json joined_cells(const FramedRow& r) {
  json out = json::array();
  for (size_t j = 0; j < 4; ++j) {
    std::string s;
    if (j < r.cells.size())
      for (const auto& l : r.cells[j]) s += (s.empty() ? "" : " ") + l;
    out.push_back(s);
  }
  return out;
}

std::string framed_lines(const FramedRow& r, double top, double pad) {
  std::string out;
  const double xs[] = {76, 150, 300};
  for (size_t j = 0; j < r.cells.size() && j < 4; ++j)
    for (size_t k = 0; k < r.cells[j].size(); ++k) {
      const double y = top - pad - 9 - 12 * static_cast<double>(k);
      out += j == 3 ? right(536, y, r.cells[j][k]) : text(xs[j], y, r.cells[j][k]);
    }
  return out;
}

double framed_height(const FramedRow& r, double pad) {
  size_t n = 1;
  for (const auto& c : r.cells) n = std::max(n, c.size());
  return 2 * pad + 12 * static_cast<double>(n);
}

}  // namespace

TEST_F(FoundTables, FramesWithoutInnerRulesPartRowsByTheirLines) {
  const FramedRow a{{{"A226"}, {"Paper towels"}, {"Kept"}, {"2,159.81"}}}, b{{{"K268"}, {"Cheddar 400g"}, {"Sent"}, {"527.73"}}},
      c{{{"S895"}, {"Tea bags 80"}, {"Kept"}, {"1,558.38"}}}, d{{{"P29"}, {"Oat milk 1L"}, {"Sent"}, {"2,234.19"}}};
  const FramedRow group{{{"Travel"}}}, total{{{"Total"}}};
  const FramedRow wrapped{{{"Washing up", "liquid"}, {"Costa Coffee", "north"}, {"Online Books", "delivery"}, {"4,068.08"}}};
  const FramedRow noted{{{"P29"}, {"Oat milk 1L"}, {"Sent by post", "to the office"}, {"2,234.19"}}};
  const json heads = {"Code", "Description", "Note", "Amount"};
  // The frame's top rule, a rule under the heading row, the bottom rule and its two sides.
  auto page = [&](const std::vector<FramedRow>& rows, double pad) {
    double y = 700;
    std::string out = text(72, 750, "Harbour Cafe Ltd, statement of account");
    out += line(72, y, 540, y) + framed_lines({{{"Code"}, {"Description"}, {"Note"}, {"Amount"}}}, y, pad);
    y -= 2 * pad + 12;
    out += line(72, y, 540, y);
    for (const auto& r : rows) {
      out += framed_lines(r, y, pad);
      y -= framed_height(r, pad);
    }
    return out + line(72, y, 540, y) + line(72, 700, 72, y) + line(540, 700, 540, y);
  };
  struct Case {
    std::string name;
    std::vector<FramedRow> rows;
    double pad;
  };
  const std::vector<Case> cases = {
      {"a group's label alone between padded rows", {a, b, group, c, d}, 4},
      {"a padded row whose key and other cells wrap onto a second line", {a, wrapped, b, c, d}, 4},
      {"a total alone under the last row's wrapped note, rows unpadded", {a, b, c, noted, total}, 0},
      {"an unpadded row whose key and other cells wrap, every row with an amount", {a, wrapped, b, c, d}, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::path file = dir_ / "framed.pdf";
    write(file, {page(k.rows, k.pad)});
    vm::pdf::PdfModel m(file.string());
    const json found = comparable(find_tables(&m.doc()->super));
    json expected = json::array();
    for (const auto& r : k.rows) expected.push_back(joined_cells(r));
    ASSERT_EQ(found.size(), 1u) << shown(found);
    EXPECT_EQ(found[0]["columns"], heads) << shown(found);
    EXPECT_EQ(found[0]["rows"], expected) << shown(found);
  }
}

TEST_F(FoundTables, ShadedTablesOneUnderAnotherKeepTheirOwnColumns) {
  using Rows = std::vector<std::vector<std::string>>;
  struct Shaded {
    std::vector<double> xs;  // left edges, the last column set flush right at 536
    std::vector<std::string> heads;
    std::vector<FramedRow> rows;
  };
  // Rows 4 points above and below their lines, the heading row and every other row shaded
  // from 72 to 540; returns where the table ends.
  auto draw = [&](const Shaded& s, double top, std::string& out) {
    double y = top;
    std::vector<FramedRow> all{{{}}};
    for (const auto& h : s.heads) all[0].cells.push_back({h});
    all.insert(all.end(), s.rows.begin(), s.rows.end());
    for (size_t r = 0; r < all.size(); ++r) {
      const double h = framed_height(all[r], 4);
      if (r % 2 == 0) out += shade(72, y - h, 468, h);
      for (size_t j = 0; j < all[r].cells.size(); ++j)
        for (size_t k = 0; k < all[r].cells[j].size(); ++k) {
          const double base = y - 13 - 12 * static_cast<double>(k);
          out += j == s.xs.size() ? right(536, base, all[r].cells[j][k]) : text(s.xs[j], base, all[r].cells[j][k]);
        }
      y -= h;
    }
    return y;
  };
  auto expected = [](const Shaded& s) {
    Rows out;
    for (const auto& r : s.rows) {
      std::vector<std::string> cells;
      for (const auto& c : r.cells) {
        std::string v;
        for (const auto& l : c) v += (v.empty() ? "" : " ") + l;
        cells.push_back(v);
      }
      out.push_back(cells);
    }
    return out;
  };
  // Two tables shaded alike under one another, a caption between them running out past the
  // shading: each keeps its own columns, though the first's dates cross the blank between the
  // second's codes and references, and the second's references the blank after the dates.
  const Shaded codes{{76, 112}, {"Code", "Reference", "Paid"},
                     {{{{"A226"}, {"Green Grocers tax"}, {"2,159.81"}}}, {{{"K268"}, {"Post Office"}, {"527.73"}}},
                      {{{"S895"}, {"Costa Coffee"}, {"1,558.38"}}}, {{{"P29"}, {"Water Services"}, {"2,234.19"}}}}};
  const Shaded dated{{76, 142}, {"Date", "Item", "VAT"},
                     {{{{"20/01/2026"}, {"Paper cups"}, {"3.20"}}}, {{{"21/01/2026"}, {"Tea bags 80"}, {"1.10"}}},
                      {{{"22/01/2026"}, {"Desk lamp"}, {"4.21"}}}, {{{"23/01/2026"}, {"Printer paper"}, {"5.14"}}}}};
  const std::vector<Shaded> tables = {codes, dated};
  std::string page = text(72, 750, "Harbour Cafe Ltd, statement of account");
  double y = draw(codes, 720, page);
  page += text(40, y - 14, "Table 2: purchases by date in the month");
  draw(dated, y - 22, page);
  fs::path file = dir_ / "shaded-parts.pdf";
  write(file, {page});
  vm::pdf::PdfModel m(file.string());
  const json found = comparable(find_tables(&m.doc()->super));
  ASSERT_EQ(found.size(), tables.size()) << shown(found);
  for (size_t t = 0; t < tables.size(); ++t) {
    EXPECT_EQ(found[t]["columns"], json(tables[t].heads)) << shown(found);
    EXPECT_EQ(found[t]["rows"], json(expected(tables[t]))) << shown(found);
  }
}

// A spreadsheet too wide for the paper prints the columns that do not fit on a page of their
// own, each row at the height it has beside its first columns, blank where those run over more
// lines. Read beside them, the table is whole. A page whose own rows merely fall on the same
// grid of lines, or that goes on with the table below, is no such page.
TEST_F(FoundTables, ColumnsPrintedOnAPageOfTheirOwnJoinTheirRows) {
  struct Row {
    std::string date, details;
    std::vector<std::string> notes;
    std::string amount;
  };
  const std::vector<Row> rows = {
      {"01/01/2026", "Station Parking", {"Online Books standing", "printing service debit", "meeting market"}, "2,776.60"},
      {"01/01/2026", "Mill Lane Garage", {"Bellavista Hotel"}, "4,410.59"},
      {"02/01/2026", "Costa Coffee", {}, "6,194.25"},
      {"03/01/2026", "Post Office", {"Harbour Lettings tax", "north annual"}, "9,844.84"},
      {"04/01/2026", "Harbour Lettings", {}, "12,137.56"},
      {"05/01/2026", "Leeds City Council", {"Costa Coffee payment", "paint travel"}, "11,767.98"},
      {"06/01/2026", "Tesco Stores", {}, "7,731.70"},
      {"07/01/2026", "Water Services", {"Northern Energy"}, "7,757.00"}};
  std::string first = text(72, 740, "Harbour Cafe Ltd") + text(72, 712, "Date") + text(150, 712, "Details") +
                      text(330, 712, "Notes") + line(70, 724, 480, 724) + line(70, 708, 480, 708);
  std::string beside = right(140, 712, "Money in");
  // Rows of one line each at the heights of the first page's lines: another table.
  std::string grid = text(72, 712, "Code") + text(200, 712, "Item") + right(400, 712, "Price") + line(70, 724, 480, 724) +
                     line(70, 708, 480, 708);
  std::vector<double> heights;
  // The same columns again on the next page, rows at the same heights: the table goes on below.
  std::string below;
  double y = 698;
  json whole = json::array(), three = json::array();
  int n = 0;
  for (const auto& r : rows) {
    first += text(72, y, r.date) + text(150, y, r.details);
    below += text(72, y, r.date) + text(150, y, r.details);
    std::string noted;
    for (size_t k = 0; k < r.notes.size(); ++k) {
      first += text(330, y - 12 * static_cast<double>(k), r.notes[k]);
      below += text(330, y - 12 * static_cast<double>(k), r.notes[k]);
      if (k) heights.push_back(y - 12 * static_cast<double>(k));
      noted += (k ? " " : "") + r.notes[k];
    }
    beside += right(140, y, r.amount);
    heights.push_back(y);
    whole.push_back({r.date, r.details, noted, r.amount});
    three.push_back({r.date, r.details, noted});
    y -= 14 + 12 * static_cast<double>(std::max<size_t>(r.notes.size(), 1) - 1);
    first += line(70, y + 10, 480, y + 10);
    below += line(70, y + 10, 480, y + 10);
  }
  json twice = three;
  for (const auto& r : three) twice.push_back(r);
  for (double g : heights) {
    grid += text(72, g, "C" + std::to_string(100 + n)) + text(200, g, "Part " + std::to_string(n)) + right(400, g, std::to_string(n) + ".50");
    ++n;
  }
  struct Case {
    const char* name;
    std::string second;
    size_t tables;
    json columns, rows;
  };
  const std::vector<Case> cases = {
      {"beside", beside, 1, {"Date", "Details", "Notes", "Money in"}, whole},
      {"grid", grid, 2, {"Date", "Details", "Notes"}, three},
      {"below", line(70, 724, 480, 724) + below, 1, {"Date", "Details", "Notes"}, twice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir_ / (std::string(c.name) + "-wide.pdf");
    write(file, {first, c.second});
    vm::pdf::PdfModel m(file.string());
    const json found = comparable(find_tables(&m.doc()->super));
    ASSERT_EQ(found.size(), c.tables) << shown(found);
    EXPECT_EQ(found[0]["columns"], c.columns) << shown(found);
    EXPECT_EQ(found[0]["rows"], c.rows) << shown(found);
    if (c.tables == 2) {
      EXPECT_EQ(found[1]["pages"], json({2, 2})) << shown(found);
    }
  }
}

// Fixed-pitch tables of aligned words whose cells share an edge by chance, where the finder once
// parted a column there.
TEST_F(FoundTables, AlignedFixedPitchCellsSharingAnEdge) {
  using Cells = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<Cells> rows;
  };
  // Items of two words and a size end their first words at one letter ("Oat milk 1L", "Tea bags
  // 80"), and "Cleaning" ends there too: the items around them leave a wide blank, and nothing
  // stands between that edge and the notes on their lines.
  const std::vector<Case> cases = {
      {"item names ending a word at one letter",
       {{"Napkins", "Mill Lane", "-$252.34"},
        {"Oat milk 1L", "Tesco Stores", "-$967.07"},
        {"Tea bags 80", "Post Office", "$20.86"},
        {"Napkins", "Green Grocers", "$1,481.07"},
        {"Oat milk 1L", "Costa Coffee", "$903.73"},
        {"Cleaning", "Station", "$1,569.16"},
        {"Tea bags 80", "Water", "$3,789.46"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string page = mono(50, 720, "Product") + mono(140, 720, "Notes") + mono_right(320, 720, "Total");
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const double y = 709 - 11.0 * static_cast<double>(i);
      page += mono(50, y, c.rows[i][0]) + mono(140, y, c.rows[i][1]) + mono_right(320, y, c.rows[i][2]);
    }
    fs::path file = dir_ / "shared-edge.pdf";
    write(file, {page});
    vm::pdf::PdfModel m(file.string());
    const json found = find_tables(&m.doc()->super);
    ASSERT_EQ(found.size(), 1u) << shown(found);
    EXPECT_EQ(found[0]["columns"], json({"Product", "Notes", "Total"})) << shown(found);
    json rows = json::array();
    for (const auto& r : found[0]["rows"]) rows.push_back(r["cells"]);
    EXPECT_EQ(rows, json(c.rows)) << shown(found);
  }
}

TEST_F(FoundTables, ACellSpanningRowsStaysInTheFirstRowItSpans) {
  using Rows = std::vector<std::vector<std::string>>;
  struct Spanned {
    std::string name;
    size_t first, last;  // the rows the key cell spans
    std::string key;
  };
  // A rule under every row, 4 points above and below each line; the rules between the rows a
  // key cell spans stop at that cell, and its text is centred over them, so it stands beside
  // a later row than its first one.
  const std::vector<Rows> payees = {{{"Tesco Stores"}, {"Post Office"}, {"Costa Coffee"},
                                     {"Northern Energy", "fixings annual", "coffee"}, {"Water Services"}, {"Mill Lane"}}};
  const std::vector<std::array<std::string, 2>> amounts = {
      {"13.37", "799.01"}, {"9.72", "1,399.36"}, {"31.52", "910.38"}, {"16.68", "1,756.73"}, {"20.99", "1,973.04"}, {"1.00", "931.84"}};
  const std::vector<std::string> keys = {"Espresso beans", "Napkins", "", "", "Desk lamp", "Stapler"};
  const std::vector<Spanned> cases = {{"over a taller row below", 2, 3, "Cheddar 400g"},
                                      {"over three rows", 1, 3, "White loaf"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string page = text(72, 750, "Harbour Cafe Ltd, 4 Mill Lane, Leeds");
    page += text(72, 712, "Entry") + text(190, 712, "Payee") + right(400, 712, "Rate") + right(500, 712, "Balance");
    double y = 704;
    page += line(72, y, 540, y);
    std::vector<double> tops;
    Rows rows;
    for (size_t r = 0; r < payees[0].size(); ++r) {
      tops.push_back(y);
      const auto& lines = payees[0][r];
      for (size_t k = 0; k < lines.size(); ++k) page += text(190, y - 14 - 12 * static_cast<double>(k), lines[k]);
      page += right(400, y - 14, amounts[r][0]) + right(500, y - 14, amounts[r][1]);
      const bool spanned = r >= c.first && r <= c.last;
      if (!spanned && !keys[r].empty()) page += text(72, y - 14, keys[r]);
      y -= 8 + 12 * static_cast<double>(lines.size());
      page += line(spanned && r < c.last ? 190 : 72, y, 540, y);
      std::string payee;
      for (const auto& l : lines) payee += (payee.empty() ? "" : " ") + l;
      rows.push_back({spanned ? (r == c.first ? c.key : "") : keys[r], payee, amounts[r][0], amounts[r][1]});
    }
    tops.push_back(y);
    page += text(72, (tops[c.first] + tops[c.last + 1]) / 2 - 4, c.key);
    fs::path file = dir_ / "spanned-key.pdf";
    write(file, {page});
    vm::pdf::PdfModel m(file.string());
    const json found = comparable(find_tables(&m.doc()->super));
    ASSERT_EQ(found.size(), 1u) << shown(found);
    EXPECT_EQ(found[0]["columns"], json({"Entry", "Payee", "Rate", "Balance"})) << shown(found);
    EXPECT_EQ(found[0]["rows"], json(rows)) << shown(found);
  }
}

TEST_F(FoundTables, ACarriedOverFirstRowAboveTheFirstRuleStaysWhole) {
  using Rows = std::vector<std::vector<std::string>>;
  // A page's rows with a rule under each, the table's headings left on the page before: the
  // first row stands above the first rule, its payee wrapped over three lines, its key wider
  // than any key below and its amount on its first line.
  const Rows rows = {{"Printer paper A4", "Northern Energy lunch interest fee street paint", "", "21,564.92"},
                     {"Napkins", "Post Office", "9.72", "1,399.36"},
                     {"Desk lamp", "Water Services", "20.99", "1,973.04"},
                     {"Stapler", "Mill Lane", "1.00", "931.84"}};
  std::string page = text(72, 780, "Harbour Bank plc - Customer copy - account 12345678");
  double y = 700;
  page += text(72, y, rows[0][0]) + text(190, y, "Northern Energy") + text(190, y - 12, "lunch interest fee") +
          text(190, y - 24, "street paint") + right(500, y, rows[0][3]);
  y -= 30;
  page += line(72, y, 540, y);
  for (size_t r = 1; r < rows.size(); ++r) {
    page += text(72, y - 14, rows[r][0]) + text(190, y - 14, rows[r][1]) + right(400, y - 14, rows[r][2]) + right(500, y - 14, rows[r][3]);
    y -= 20;
    page += line(72, y, 540, y);
  }
  fs::path file = dir_ / "carried-over-row.pdf";
  write(file, {page});
  vm::pdf::PdfModel m(file.string());
  const json found = comparable(find_tables(&m.doc()->super));
  ASSERT_EQ(found.size(), 1u) << shown(found);
  EXPECT_EQ(found[0]["rows"], json(rows)) << shown(found);
}

// A frame round rows of words, whole numbers set flush right a space before a column set flush
// left ("35 Desk lamp" under "Hours Item"): both edges line up down the table, so the numbers are
// a column of their own. A day and its month ("03 May") line up as well on every line, and stay
// one cell.
TEST_F(FoundTables, WholeNumbersFlushRightBesideWordsFlushLeftInAFrame) {
  struct Case {
    const char* name;
    std::vector<std::string> heads;
    std::vector<std::vector<std::string>> rows;
    bool parted;  // the first cell is drawn as its two words set flush right and flush left
  };
  const std::vector<Case> cases = {
      {"hours",
       {"Dept", "Hours", "Item", "Total"},
       {{"M186", "35", "Desk lamp", "822.87"},
        {"P446", "7", "Cleaning tablets", "5,577.74"},
        {"Z968", "138", "Retail Park", "3,016.13"},
        {"X617", "38", "Church Lane", "5,194.36"},
        {"K479", "4", "Paper towels", "2,957.60"},
        {"T986", "52", "Printer paper A4", "1,002.36"}},
       true},
      {"dates",
       {"Ref", "Date", "Total"},
       {{"M186", "03 May", "822.87"},
        {"P446", "11 June", "5,577.74"},
        {"Z968", "24 July", "3,016.13"},
        {"X617", "09 March", "5,194.36"},
        {"K479", "17 April", "2,957.60"},
        {"T986", "30 May", "1,002.36"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double top = 740, bottom = 730 - 14.0 * static_cast<double>(c.rows.size() + 1);
    std::string page = line(45, top, 460, top) + line(45, top, 45, bottom) + line(460, top, 460, bottom) + line(45, bottom, 460, bottom);
    auto row_at = [&](double y, const std::vector<std::string>& r) {
      std::string out = text(50, y, r[0]) + right(450, y, r.back());
      if (c.parted) return out + right(200, y, r[1]) + text(200 + width(" "), y, r[2]);
      const size_t space = r[1].find(' ');
      return out + right(200, y, r[1].substr(0, space)) + text(200 + width(" "), y, r[1].substr(space + 1));
    };
    if (c.parted) page += row_at(728, c.heads);
    else page += text(50, 728, c.heads[0]) + text(200 - width("03"), 728, c.heads[1]) + right(450, 728, c.heads[2]);
    for (size_t i = 0; i < c.rows.size(); ++i) page += row_at(714 - 14.0 * static_cast<double>(i), c.rows[i]);
    fs::path file = dir_ / (std::string(c.name) + "-framed.pdf");
    write(file, {page});
    vm::pdf::PdfModel m(file.string());
    const json found = comparable(find_tables(&m.doc()->super));
    ASSERT_EQ(found.size(), 1u) << shown(found);
    EXPECT_EQ(found[0]["columns"], json(c.heads)) << shown(found);
    EXPECT_EQ(found[0]["rows"], json(c.rows)) << shown(found);
  }
}
