/*
 * Checks what is written from extracted results: CSV text, a JSON document and an xlsx workbook,
 * along with page text clean-up, the split of pages into parts and the cost estimate. The workbook
 * tests write a file into the fixture's directory, open it again as a package and read its XML
 * through the helpers below, so they check what was stored and not what the writer meant to store.
 * Two tests also have LibreOffice convert the workbook to CSV, and skip themselves where it isn't
 * installed. The fixture loads the prompts file before each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ai/extract_files.h"
#include "ai/extract_plan.h"
#include "ai/extract_templates.h"
#include "ai/prompts.h"
#include "base/errors.h"
#include "intake/package.h"

using namespace vm::ai;
namespace fs = std::filesystem;

namespace {

class ExtractFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json");
    // The process id keeps test processes running at the same time out of each other's files.
    // Tests within one process reuse the path, which TearDown empties between them.
    dir_ = fs::temp_directory_path() / ("vm-xfiles-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

json money_sheet(const std::string& name = "Charges") {
  // The name is pasted into the JSON unescaped, so it must not contain a quote or a backslash. The
  // three rows cover an amount, a dash for no amount, and text in a money column; the second row's
  // page is an empty string.
  return json::parse(R"J({"kind": "table", "name": ")J" + name + R"J(", "columns": [{"key": "item", "label": "Item"}, {"key": "amount", "label": "Amount", "type": "money"}],
    "rows": [{"cells": ["Rent", "1,234.50"], "page": 1}, {"cells": ["Fee", "—"], "page": ""}, {"cells": ["Misc", "n/a"], "page": 2}]})J");
}

// The cells of a worksheet of a workbook read back: "B2" -> {text, style}.
struct Cell {
  std::string text;
  int style = 0;
  // True only for a cell with a value and no type attribute, which is how a workbook stores a
  // plain number.
  bool number = false;
  bool formula = false;
};

// A string item's text, runs joined (shared or inline).
std::string item_text(const pugi::xml_node& item) {
  std::string out;
  // The search goes down through all descendants because text split into formatted runs keeps each
  // piece in a nested element.
  for (auto t : item.select_nodes(".//t")) out += t.node().text().get();
  return out;
}

// Reads one worksheet into a map from cell reference to cell. Only cells present in the XML get an
// entry; looking up another with [] gives an empty Cell with style 0, so an expectation of blank
// text holds whether the writer stored an empty cell or left it out.
std::map<std::string, Cell> cells_of(const vm::intake::Package& p, const std::string& part) {
  std::vector<std::string> shared;
  // The shared strings part is optional, since a workbook may keep all its text inline.
  if (p.has("xl/sharedStrings.xml")) {
    auto doc = p.xml("xl/sharedStrings.xml");
    for (auto si : doc.child("sst").children("si")) shared.push_back(item_text(si));
  }
  std::map<std::string, Cell> out;
  auto doc = p.xml(part);
  for (auto row : doc.child("worksheet").child("sheetData").children("row"))
    for (auto c : row.children("c")) {
      Cell cell;
      cell.style = c.attribute("s").as_int();
      std::string v = c.child("v").text().get(), type = c.attribute("t").value();
      cell.formula = static_cast<bool>(c.child("f"));
      // For this type the value is an index into the shared strings; at() throws if it points past
      // them.
      if (type == "s") cell.text = shared.at(static_cast<size_t>(std::stoi(v)));
      else if (type == "inlineStr") cell.text = item_text(c.child("is"));
      else cell.text = v, cell.number = !v.empty() && type.empty();
      out[c.attribute("r").value()] = cell;
    }
  return out;
}

// Follows a cell's style to its number format: the style is a position in cellXfs, that entry
// gives a format id, and the id is looked up among the workbook's own formats. An id not listed
// there is built in and comes back as its number, so "0" in the tests means the General format.
std::string number_format(const vm::intake::Package& p, int style) {
  auto doc = p.xml("xl/styles.xml");
  auto xfs = doc.child("styleSheet").child("cellXfs");
  int i = 0, id = -1;
  for (auto xf : xfs.children("xf"))
    if (i++ == style) id = xf.attribute("numFmtId").as_int();
  for (auto f : doc.child("styleSheet").child("numFmts").children("numFmt"))
    if (f.attribute("numFmtId").as_int() == id) return f.attribute("formatCode").value();
  return std::to_string(id);
}

std::vector<std::string> sheet_names(const vm::intake::Package& p) {
  std::vector<std::string> out;
  auto doc = p.xml("xl/workbook.xml");
  for (auto s : doc.child("workbook").child("sheets").children("sheet")) out.push_back(s.attribute("name").value());
  return out;
}

}  // namespace

TEST_F(ExtractFiles, CsvBytes) {
  // Lines end in CRLF, a Page column is added after the table's own, and only a cell that needs
  // it, such as the one with a comma, is quoted. The dash is kept as it came.
  EXPECT_EQ(to_csv(money_sheet()), "Item,Amount,Page\r\nRent,\"1,234.50\",1\r\nFee,—,\r\nMisc,n/a,2\r\n");
  json s = money_sheet();
  s["rows"] = json::parse(R"J([{"cells": ["=1+2", "-12.00"]}, {"cells": ["@SUM(A1)", "+3"]}, {"cells": ["say \"hi\"\nthere", "-x"]}])J");
  // A cell that a spreadsheet could take for a formula gets a leading apostrophe. A plain negative
  // amount such as -12.00 is left alone, but "+3" and "-x" are not. Inner quotes are doubled and
  // the line break stays inside its quotes.
  EXPECT_EQ(to_csv(s), "Item,Amount,Page\r\n'=1+2,-12.00,\r\n'@SUM(A1),'+3,\r\n\"say \"\"hi\"\"\nthere\",'-x,\r\n");
  json fields = json::parse(R"({"kind": "invoice", "fields": [{"label": "Total", "value": "12.00", "page": 1}, {"label": "Ref", "value": "A,1"}]})");
  EXPECT_EQ(to_csv(fields), "Field,Value,Page\r\nTotal,12.00,1\r\nRef,\"A,1\",\r\n");
  // One field with a unit is enough to add both the Section and Unit columns to every row, left
  // blank where a field has neither.
  fields["fields"][1]["unit"] = "GBP";
  EXPECT_EQ(to_csv(fields), "Section,Field,Value,Unit,Page\r\n,Total,12.00,,1\r\n,Ref,\"A,1\",GBP,\r\n");
}

TEST_F(ExtractFiles, JsonDocument) {
  // The key "revenue" comes twice, rent has page 0 and one doubt is repeated, each for a check
  // below.
  json values = json::parse(R"({"kind": "found_values", "document_type": "report", "fields": [
      {"key": "revenue", "label": "Revenue", "value": "$500 million", "type": "text", "section": "Summary", "page": 2},
      {"key": "rent", "label": "Rent", "value": "£1,234.50", "type": "text", "page": 0},
      {"key": "revenue", "label": "Revenue", "value": "n/a", "type": "text", "page": 3}],
      "checks": [{"level": "ok", "text": "Fine."}], "missed": [{"text": "Check page 2.", "page": 2}], "doubts": ["blurred", "blurred"]})");
  json table = money_sheet();
  // The third row is given no cell for this column, so it is shorter than the column list.
  table["columns"].push_back({{"key", "n"}, {"label", "Count"}, {"type", "number"}});
  table["rows"][0]["cells"].push_back("1,200");
  table["rows"][1]["cells"].push_back("12.5");
  ordered_json j = to_json(json::array({values, table}), "report.pdf", 3, "2026-12-16T12:00:00Z", json::array({{{"page", 1}, {"text", "Hello"}}}));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // ordered_json keeps the order of insertion, so this fixes the order in which a reader of the
  // file meets the keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"document", "pages", "extracted", "made_with", "kind", "document_type", "values", "tables",
                                            "checks", "doubts", "text"}));
  EXPECT_EQ(j["kind"], "everything");
  EXPECT_EQ(j["made_with"], "Velmorant");
  // The word is worked into the amount: "$500 million" becomes 500000000, even though the field's
  // type is text.
  EXPECT_EQ(j["values"]["revenue"]["amount"], 500000000);
  EXPECT_EQ(j["values"]["revenue"]["section"], "Summary");
  EXPECT_EQ(j["values"]["rent"]["amount"], 1234.5);
  // Page 0 means that the page isn't known, and is written as null.
  EXPECT_TRUE(j["values"]["rent"]["page"].is_null());
  EXPECT_FALSE(j["values"]["rent"].contains("section"));
  // A repeated key gets a number, so the second value doesn't overwrite the first.
  EXPECT_EQ(j["values"]["revenue_2"]["value"], "n/a");
  const ordered_json& rows = j["tables"][0]["rows"];
  EXPECT_EQ(rows[0]["amount"], 1234.5);
  // A dash in a money column means no amount and becomes null, while "n/a" in the next row is kept
  // as text.
  EXPECT_TRUE(rows[1]["amount"].is_null());
  EXPECT_EQ(rows[2]["amount"], "n/a");
  EXPECT_EQ(rows[0]["n"], 1200);
  // "1,200" must be written as 1200 and not 1200.0; 12.5 in the next row is still a fraction.
  EXPECT_TRUE(rows[0]["n"].is_number_integer());
  EXPECT_EQ(rows[1]["n"], 12.5);
  // The cell that the short row lacks reads as null.
  EXPECT_TRUE(rows[2]["n"].is_null());
  // Warnings from "missed" go ahead of the ordinary checks, in the same shape: level "warn" and an
  // empty "about".
  EXPECT_EQ(j["checks"][0], ordered_json::parse(R"({"level": "warn", "text": "Check page 2.", "about": "", "page": 2})"));
  EXPECT_EQ(j["checks"][1]["about"], "");
  EXPECT_EQ(j["doubts"], ordered_json({"blurred"}));
}

TEST_F(ExtractFiles, Workbook) {
  fs::path file = dir_ / "t.xlsx";
  json details = json::parse(R"({"kind": "invoice", "fields": [{"label": "Total", "value": "1,234.50", "type": "money", "page": 1},
                                                              {"label": "Due", "value": "2026-02-30", "type": "date"}]})");
  json long_row = money_sheet("Details");
  // Past the 32,767 characters that Excel allows in one cell, so the text has to be cut.
  long_row["rows"].push_back({{"cells", {std::string(40000, 'x'), "1.00"}}, {"page", 3}});
  write_xlsx(file.string(), json::array({details, long_row, money_sheet("Q1/Q2 results"), money_sheet("Q1/Q2 results"),
                                         money_sheet("'Q1'"), money_sheet("History")}),
             nullptr);
  vm::intake::Package p(file);
  // Sheets keep the order given, but tables have first claim on a name, so the details sheet
  // becomes "Details 2". A slash turns into a space, a repeated name gets a number, and
  // apostrophes at the ends are dropped. "History" is a name that Excel reserves, so it is
  // numbered even with no other sheet of that name.
  EXPECT_EQ(sheet_names(p), (std::vector<std::string>{"Details 2", "Details", "Q1 Q2 results", "Q1 Q2 results 2", "Q1", "History 2"}));
  auto d = cells_of(p, "xl/worksheets/sheet1.xml");
  EXPECT_EQ(d["A1"].text, "Field");
  EXPECT_EQ(d["B2"].text, "1234.5");
  EXPECT_EQ(number_format(p, d["B2"].style), "#,##0.00");
  EXPECT_EQ(d["B3"].text, "2026-02-30");  // no such day: stays text
  auto t = cells_of(p, "xl/worksheets/sheet2.xml");
  EXPECT_EQ(t["B2"].text, "1234.5");
  EXPECT_TRUE(t["B2"].number);
  EXPECT_EQ(number_format(p, t["B2"].style), "#,##0.00");
  // The dash for no amount leaves the cell blank and isn't stored as text or zero.
  EXPECT_TRUE(t["B3"].text.empty());
  EXPECT_EQ(t["B4"].text, "n/a");
  EXPECT_EQ(t["A5"].text.size(), 32000u);
  auto sheet = p.xml("xl/worksheets/sheet2.xml");
  auto ws = sheet.child("worksheet");
  EXPECT_STREQ(ws.child("sheetViews").child("sheetView").child("pane").attribute("state").value(), "frozen");
  // Three columns, the last being the added Page, and five rows: the heading, three from
  // money_sheet and the long one.
  EXPECT_STREQ(ws.child("autoFilter").attribute("ref").value(), "A1:C5");
  EXPECT_EQ(ws.child("cols").child("col").attribute("width").as_double() > 59, true);  // 40,000 characters: at most 60
  // The heading is bold.
  auto styles = p.xml("xl/styles.xml");
  // A cell doesn't name its font directly: its style picks an entry in cellXfs, whose fontId is a
  // position in the list of fonts.
  int font = 0, i = 0;
  for (auto xf : styles.child("styleSheet").child("cellXfs").children("xf"))
    if (i++ == t["A1"].style) font = xf.attribute("fontId").as_int();
  i = 0;
  bool bold = false;
  for (auto f : styles.child("styleSheet").child("fonts").children("font"))
    if (i++ == font) bold = static_cast<bool>(f.child("b"));
  EXPECT_TRUE(bold);

  // No tables and no details: one sheet "Details" with its heading.
  fs::path empty = dir_ / "empty.xlsx";
  write_xlsx(empty.string(), json::array({json::object()}), nullptr);
  vm::intake::Package e(empty);
  EXPECT_EQ(sheet_names(e), (std::vector<std::string>{"Details"}));
  // The writer doesn't create a directory that isn't there; it throws.
  EXPECT_THROW(write_xlsx((dir_ / "no" / "x.xlsx").string(), json::array({money_sheet()}), nullptr), vm::FileMissing);
}

// A table large enough that its worksheet is deflated in many pieces reads back whole, every
// cell in its place (the reader checks the part's length and CRC).
TEST_F(ExtractFiles, LargeWorkbookReadsBackWhole) {
  json sheet = json::parse(R"J({"kind": "table", "name": "Rows", "columns": [{"label": "Text"}, {"label": "Money", "type": "money"},
    {"label": "When", "type": "date"}]})J");
  constexpr int kRows = 30000;
  json rows = json::array();
  // Every value can be worked out again from the row number, so the check needs no copy of the
  // table. The text has an accented letter and the three characters that XML must escape, and i %
  // 9 keeps the day between 01 and 09.
  for (int i = 0; i < kRows; ++i)
    rows.push_back({{"cells", {"Row " + std::to_string(i) + " \u00e9 <&>", std::to_string(i) + ".25", "2026-03-0" + std::to_string(1 + i % 9)}},
                    {"page", 1 + i / 50}});
  sheet["rows"] = rows;
  fs::path file = dir_ / "large.xlsx";
  write_xlsx(file.string(), json::array({sheet}), nullptr);
  vm::intake::Package p(file);
  auto c = cells_of(p, "xl/worksheets/sheet1.xml");
  // Mismatches are counted and checked once at the end, so a broken writer gives one failure and
  // not one for each cell.
  int wrong = 0;
  for (int i = 0; i < kRows; ++i) {
    // Row 1 of the sheet is the heading and sheet rows count from 1, so row 0 of the data is at 2.
    const std::string r = std::to_string(i + 2);
    wrong += c["A" + r].text != "Row " + std::to_string(i) + " \u00e9 <&>";
    // Amounts ending in .25 read back just as spelled; one ending in a zero would lose it, as
    // 1,234.50 becomes 1234.5.
    wrong += c["B" + r].text != std::to_string(i) + ".25" || !c["B" + r].number;
    wrong += number_format(p, c["C" + r].style) != "yyyy-mm-dd";
    wrong += c["D" + r].text != std::to_string(1 + i / 50);
  }
  EXPECT_EQ(wrong, 0);
  // Four columns, counting the added Page, by 30,001 rows with the heading: 120,004 cells, with
  // none outside that grid.
  EXPECT_EQ(c.size(), 4u * (kRows + 1));
}

// Each cell as the table gives it, read back as the cell written: a number, a date or the text
// exactly as it came (never a formula).
TEST_F(ExtractFiles, WorkbookCells) {
  json sheet = json::parse(R"J({"kind": "table", "name": "Cells", "columns": [{"label": "Text"}, {"label": "Money", "type": "money"},
    {"label": "Count", "type": "number"}, {"label": "When", "type": "date"}]})J");
  std::string long_text = std::string(32766, 'y') + "\u00e9\u00e9";  // 32,768 characters in 32,770 bytes: cut
  std::string kept_text = std::string(32766, 'y') + "\u00e9";       // 32,767 in 32,768 bytes: fits
  // Each row sets something awkward against its column's type: formula-like text, a bracketed or
  // DR amount, dates that don't exist or aren't in full form, spaces at the ends, and pages that
  // are text, 0 or very large. The last two rows are shorter than the column list, and one holds a
  // bare JSON number and a null.
  json rows = json::array({
      {{"cells", {"=1+2", "(12.00)", "1,200", "2024-02-29"}}, {"page", 1}},
      {{"cells", {"  both ends  ", "12.00 DR", "12.5", "2026-02-30"}}, {"page", "2"}},
      {{"cells", {"@SUM(A1)", "£1,234.567", "-", "2026-1-01"}}, {"page", "x"}},
      {{"cells", {"-x", "n/a", "—", " 2026-01-01"}}, {"page", 0}},
      {{"cells", {"line\nbreak", "—", "007", ""}}, {"page", 2000000000}},
      {{"cells", {long_text, 42, nullptr}}},
      {{"cells", {kept_text}}}});
  sheet["rows"] = rows;
  fs::path file = dir_ / "cells.xlsx";
  write_xlsx(file.string(), json::array({sheet}), nullptr);
  vm::intake::Package p(file);
  auto c = cells_of(p, "xl/worksheets/sheet1.xml");
  struct Want {
    const char* ref;
    std::string text;
    bool number;
    const char* format;
  };
  // Both "(12.00)" and "12.00 DR" are -12, £1,234.567 is rounded to 1234.57, and 2024-02-29 is day
  // 45351 in Excel's count. "007" is 7 because the column is declared a number. A date must match
  // exactly: "2026-1-01" and one with a leading space stay text. "n/a" keeps the amount format
  // though it is text. Page 0 is left blank, and 2000000000 is kept as text.
  const std::vector<Want> wants = {
      {"A2", "=1+2", false, "0"},        {"B2", "-12", true, "#,##0.00"}, {"C2", "1200", true, "0"},
      {"D2", "45351", true, "yyyy-mm-dd"}, {"E2", "1", true, "0"},
      {"A3", "  both ends  ", false, "0"}, {"B3", "-12", true, "#,##0.00"}, {"C3", "12.5", true, "0"},
      {"D3", "2026-02-30", false, "0"},  {"E3", "2", true, "0"},
      {"A4", "@SUM(A1)", false, "0"},    {"B4", "1234.57", true, "#,##0.00"}, {"C4", "", false, "0"},
      {"D4", "2026-1-01", false, "0"},   {"E4", "x", false, "0"},
      {"A5", "-x", false, "0"},          {"B5", "n/a", false, "#,##0.00"}, {"C5", "", false, "0"},
      {"D5", " 2026-01-01", false, "0"}, {"E5", "", false, "0"},
      {"A6", "line\nbreak", false, "0"}, {"B6", "", false, "0"},      {"C6", "7", true, "0"},
      {"E6", "2000000000", false, "0"},
      {"A7", std::string(32000, 'y'), false, "0"}, {"B7", "42", true, "#,##0.00"}, {"C7", "", false, "0"}, {"E7", "", false, "0"},
      {"A8", kept_text, false, "0"}};
  for (const auto& w : wants) {
    EXPECT_EQ(c[w.ref].text, w.text) << w.ref;
    EXPECT_EQ(c[w.ref].number, w.number) << w.ref;
    EXPECT_EQ(number_format(p, c[w.ref].style), w.format) << w.ref;
    // Text such as "=1+2" must be stored as a string; as a formula it would be worked out when the
    // file is opened.
    EXPECT_FALSE(c[w.ref].formula) << w.ref;
  }
}

TEST_F(ExtractFiles, WorkbookOpensInLibreOffice) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) GTEST_SKIP() << "LibreOffice is not installed";
  fs::path file = dir_ / "data.xlsx";
  write_xlsx(file.string(), json::array({money_sheet()}), nullptr);
  // A profile of its own inside the test directory keeps the run apart from a LibreOffice already
  // open under the user's profile, and it is removed with the directory.
  std::string cmd = "cd '" + dir_.string() + "' && soffice --headless -env:UserInstallation=file://" + (dir_ / "profile").string() +
                    " --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true' data.xlsx >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir_ / "data.csv");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The export gives cells as displayed, so the comma and both decimals show that the number
  // format was applied; the stored value is just 1234.5.
  EXPECT_NE(all.find("Rent,\"1,234.50\",1"), std::string::npos) << all;
}

TEST_F(ExtractFiles, PageText) {
  // Spaces are trimmed at line ends and at both ends of the whole text, CRLF becomes a plain line
  // break, and a run of blank lines shrinks to one. The space before "c" stays because it is
  // inside the text.
  EXPECT_EQ(page_text("  a  \r\nb\t\n\n\n\n c\n"), "a\nb\n\n c");
}

TEST_F(ExtractFiles, PlanAndEstimate) {
  json fields_only = template_for("own", {{"labels", {"Policy"}}});
  std::vector<std::string> texts(30, "one line");
  auto parts = plan_parts(texts, {}, fields_only);
  // Thirty short pages split into parts of 12, 12 and 6: here the number of pages sets the limit,
  // not their length.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].size(), 12u);
  EXPECT_EQ(parts[2], (Part{24, 25, 26, 27, 28, 29}));
  const size_t budget = static_cast<size_t>(prompt_count({"extract", "chars_per_part"}));
  // The second page alone is over the character budget, so it gets a part to itself and isn't cut.
  // The page of spaces is left out, which is why index 2 is missing.
  std::vector<std::string> mixed = {"a", std::string(budget + 1, 'x'), "  ", "b"};
  EXPECT_EQ(plan_parts(mixed, {}, fields_only), (std::vector<Part>{{0}, {1}, {3}}));
  // Both pages are blank, but the second is listed as one without usable text, so it is kept for
  // reading as a picture.
  EXPECT_EQ(plan_parts({"", ""}, {1}, fields_only), (std::vector<Part>{{1}}));

  json rows = template_for("invoice");
  std::vector<std::string> one = {std::string(7000, 'x')};
  json prices = {{"in", 3}, {"out", 15}};
  json e = estimate(plan_parts(one, {}, rows), one, {}, false, rows, prices, 0.79);
  EXPECT_EQ(e, json::parse(R"({"parts": 1, "chars": 7000, "pictures": 0, "read_here": 0, "pages": 1, "gbp": 0.02})"));
  // Without prices the estimate has no "gbp" at all, rather than a zero that would look like a
  // free run.
  json scan = estimate({{0}}, {""}, {0}, false, rows, nullptr, 0.79);
  EXPECT_EQ(scan, json::parse(R"({"parts": 1, "chars": 0, "pictures": 0, "read_here": 1, "pages": 1})"));
  // 700 tokens for a page read here, 1,600 for a picture sent: (900 + 700) x 3 + 1,450 x 15.
  EXPECT_EQ(estimate({{0}}, {""}, {0}, false, rows, {{"in", 1000}, {"out", 0}}, 1)["gbp"], 1.6);
  // Sent as a picture, the page costs 900 + 1,600 = 2,500 tokens; at 1,000 per million and a rate
  // of 1, that is 2.5.
  EXPECT_EQ(estimate({{0}}, {""}, {0}, true, rows, {{"in", 1000}, {"out", 0}}, 1)["gbp"], 2.5);
  // A single missing price is enough to leave the cost out.
  EXPECT_FALSE(estimate({{0}}, {""}, {0}, true, rows, {{"in", nullptr}, {"out", 15}}, 1).contains("gbp"));
}

// Money past what a double holds exactly is written with its own digits; what a double holds
// stays an ordinary number.
TEST_F(ExtractFiles, JsonMoneyIsExact) {
  // A double holds whole numbers exactly up to 2^53, which is 9007199254740992, so the first row
  // is just past it. The second amount is the largest 64-bit integer when counted in cents, with a
  // minus sign, and 90,071,992,547,409.93 passes 2^53 only in cents.
  json sheet = json::parse(R"J({"kind": "table", "name": "Big", "columns": [{"key": "m", "label": "Money", "type": "money"},
    {"key": "n", "label": "Count", "type": "number"}], "rows": [
    {"cells": ["9,007,199,254,740,993.01", "9007199254740993"], "page": 1},
    {"cells": ["-92,233,720,368,547,758.07", "90,071,992,547,409.93"], "page": 1},
    {"cells": ["1,234.50", "12.5"], "page": 2},
    {"cells": ["1,200", "2026-05-01"], "page": 2}],
    "fields": [{"key": "t", "label": "Total", "value": "£90,071,992,547,409.91", "type": "text"}]})J");
  std::string text = json_document(to_json(json::array({sheet}), "a.pdf", 2, "2026-12-16T12:00:00Z", nullptr));
  // The comma closing each wanted piece shows that the number ends there, with no further digits.
  // "1,200" comes out as 1200.0 in the money column, and the date in the number column stays a
  // quoted string.
  for (const char* want : {"\"m\": 9007199254740993.01,", "\"n\": 9007199254740993,", "\"m\": -92233720368547758.07,",
                           "\"n\": 90071992547409.93,", "\"m\": 1234.5,", "\"n\": 12.5,", "\"m\": 1200.0,",
                           "\"n\": \"2026-05-01\",", "\"amount\": 90071992547409.91,"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // The same document as nlohmann writes it where nothing needs exact digits.
  json small = money_sheet();
  ordered_json doc = to_json(json::array({small}), "a.pdf", 1, "2026-12-16T12:00:00Z", nullptr);
  EXPECT_EQ(json_document(doc), doc.dump(2) + "\n");
  EXPECT_EQ(ordered_json::parse(json_document(doc)), doc);
}

// A found table's columns of amounts or numbers go into the workbook as numbers; a column with
// any text, a date or a code with a leading zero stays text.
TEST_F(ExtractFiles, FoundTableFiguresAreNumbers) {
  // No column declares a type, so the writer must judge each from its cells. "Mixed" has one clear
  // amount, 4.00, but "1/2" and "=1+2" keep the whole column text.
  json table = json::parse(R"J({"kind": "table", "name": "Table 1", "columns": [{"label": "Date"}, {"label": "Paid out"},
    {"label": "Count"}, {"label": "Code"}, {"label": "Mixed"}], "rows": [
    {"cells": ["2026-05-01", "1,423.54", "12", "0123", "1/2"], "page": 1},
    {"cells": ["2026-05-02", "", "3", "0456", "=1+2"], "page": 1},
    {"cells": ["2026-05-03", "(12.00)", "1,200", "0789", "4.00"], "page": 1}]})J");
  fs::path file = dir_ / "found.xlsx";
  write_xlsx(file.string(), json::array({table}), nullptr);
  vm::intake::Package p(file);
  auto c = cells_of(p, "xl/worksheets/sheet1.xml");
  struct Want {
    const char* ref;
    std::string text;
    bool number;
    const char* format;
  };
  // The blank in "Paid out" doesn't stop the rest from being numbers. "Count" holds whole numbers
  // only and so keeps the General format, while a column with pence gets the amount format. As a
  // number, 0123 would lose its zero.
  const std::vector<Want> wants = {
      {"A2", "2026-05-01", false, "0"}, {"B2", "1423.54", true, "#,##0.00"}, {"C2", "12", true, "0"},
      {"D2", "0123", false, "0"},       {"E2", "1/2", false, "0"},           {"B3", "", false, "0"},
      {"E3", "=1+2", false, "0"},       {"B4", "-12", true, "#,##0.00"},     {"C4", "1200", true, "0"}};
  for (const auto& w : wants) {
    EXPECT_EQ(c[w.ref].text, w.text) << w.ref;
    EXPECT_EQ(c[w.ref].number, w.number) << w.ref;
    EXPECT_EQ(number_format(p, c[w.ref].style), w.format) << w.ref;
    EXPECT_FALSE(c[w.ref].formula) << w.ref;
  }
}

// LibreOffice's own reading of every sheet, each exported as shown: amounts with their format,
// found figures as numbers, dates as dates.
TEST_F(ExtractFiles, EverySheetAsLibreOfficeShowsIt) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) GTEST_SKIP() << "LibreOffice is not installed";
  json details = json::parse(R"({"kind": "invoice", "fields": [{"label": "Total", "value": "1,234.50", "type": "money", "page": 1},
                                                              {"label": "Due", "value": "2026-03-01", "type": "date"}]})");
  json found = json::parse(R"J({"kind": "table", "name": "Found", "columns": [{"label": "Item"}, {"label": "Price"}], "rows": [
    {"cells": ["Tea", "1,423.54"], "page": 1}, {"cells": ["Cake", "2.5"], "page": 1}]})J");
  fs::path file = dir_ / "every.xlsx";
  write_xlsx(file.string(), json::array({details, money_sheet(), found}), nullptr);
  std::string cmd = "cd '" + dir_.string() + "' && soffice --headless -env:UserInstallation=file://" + (dir_ / "profile").string() +
                    " --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1' every.xlsx >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Each sheet is exported to a file named after the workbook and the sheet. If one is missing the
  // stream reads as empty, so the find below fails the test.
  auto read = [&](const std::string& sheet) {
    std::ifstream in(dir_ / ("every-" + sheet + ".csv"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::string d = read("Details"), charges = read("Charges"), f = read("Found");
  EXPECT_NE(d.find("Total,\"1,234.50\",1"), std::string::npos) << d;
  EXPECT_NE(d.find("Due,2026-03-01,"), std::string::npos) << d;
  EXPECT_NE(charges.find("Rent,\"1,234.50\",1"), std::string::npos) << charges;
  EXPECT_NE(f.find("Tea,\"1,423.54\",1"), std::string::npos) << f;
  // 2.5 is shown as 2.50 because the found column takes the amount format as a whole.
  EXPECT_NE(f.find("Cake,2.50,1"), std::string::npos) << f;
}
