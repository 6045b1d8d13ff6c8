// PDF to Excel: the workbook made of a document's found tables, read back by the program's own
// Excel reader and by LibreOffice, on documents LibreOffice wrote.
#include "intake/pdf_to_excel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "fixtures.h"
#include "frame/bridge.h"
#include "intake/pdf_tools.h"
#include "intake/tools.h"
#include "intake/xlsx.h"
#include "scan_fixture.h"
#include "table_documents.h"
#include "task_fixtures.h"

using fixtures::TempHome;
using vm::json;
namespace fs = std::filesystem;
namespace in = vm::intake;

namespace {

// The letter's paragraphs, in order. They are both what letter_fodt() writes and what the "Text"
// sheet must give back row by row, so each entry has to fit on one printed line: a wrapped one
// would come back as two rows. The entry at index 2 is also checked by hand in the exported CSV,
// so adding a line before it means changing that check.
const std::vector<std::string> kLetter = {"Harbour Cafe Ltd",
                                          "4 Mill Lane, Leeds",
                                          "Dear Ms Okafor,",
                                          "Please find your statement for March to May with this letter.",
                                          "Your balance on 31 May was 1,234.56.",
                                          "Yours sincerely,",
                                          "A. Montgomery"};

// Builds a flat OpenDocument text with one paragraph for each entry of kLetter and no table, so
// its page can only reach the workbook as plain lines.
std::string letter_fodt() {
  std::string x = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:body><office:text>
)";
  for (const auto& l : kLetter) x += "<text:p>" + table_docs::escape(l) + "</text:p>\n";
  return x + "</office:text></office:body></office:document>\n";
}

// A file that can't be opened gives an empty string rather than an error, so a CSV that was not
// written shows up as a wrong line count in the caller.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Splits at every newline without looking at quotes, so it suits only CSV whose fields hold no
// line breaks. "a\r\nb\n" gives "a" and "b": the carriage return goes and the last newline adds no
// empty line, while a blank line in the middle is kept.
std::vector<std::string> csv_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

// A known amount ("2,543.12") as a number.
double figure(const std::string& pounds) {
  // The commas have to go first because std::stod stops at the first one: "2,543.12" would be read
  // as 2.
  std::string plain;
  for (char c : pounds)
    if (c != ',') plain += c;
  return std::stod(plain);
}

// The sheet's rows as the finder's would read, figures written back as the document shows them.
std::vector<std::vector<std::string>> as_shown(const in::Sheet& s) {
  std::vector<std::vector<std::string>> rows;
  for (size_t r = 0; r < s.rows.size(); ++r) {
    std::vector<std::string> cells;
    // Writing c + 1 on the left keeps an empty row from wrapping size() - 1 round to a huge
    // number. A figure goes through whole pence: 2543.12 * 100 may land just beside 254312 in
    // floating point, and llround brings it back before it is written out with its comma.
    for (size_t c = 0; c + 1 < s.rows[r].size(); ++c)  // the last column is the page
      cells.push_back(s.kinds[r][c] == in::CellKind::Number ? table_docs::pounds(std::llround(std::stod(s.rows[r][c]) * 100))
                                                              : s.rows[r][c]);
    rows.push_back(cells);
  }
  return rows;
}

class PdfToExcelTest : public ::testing::Test {
 protected:
  // Declared before the bridge, so the folder is made first and is removed only after the bridge
  // is destroyed.
  TempHome home;
  vm::Bridge bridge;
  // No output folder is passed, so the tests expect the workbook beside the PDF it came from.
  json run(json paths) {
    return fixtures::run_task(bridge, "to_office", paths, {{"format", "Excel spreadsheet (.xlsx)"}});
  }
};

}  // namespace

TEST_F(PdfToExcelTest, TablesBecomeSheetsAndOtherPagesTheirLines) {
  if (!in::find_soffice()) GTEST_SKIP() << "no LibreOffice";
  // A letter (page 1), a statement of 70 rows over pages 2-3, a payslip (page 4) and a scanned
  // receipt (page 5), each written by LibreOffice, then combined.
  fs::path made = home / "made";
  fs::create_directories(made);
  table_docs::Doc statement = table_docs::statement(70), payslip = table_docs::payslip();
  statement.style = payslip.style = "grid";
  statement.name = "statement";
  payslip.name = "payslip";
  // Each unnamed stream is closed at the end of its own statement, so the files are complete on
  // disk before soffice is started.
  std::ofstream(made / "letter.fodt") << letter_fodt();
  std::ofstream(made / "statement.fodt") << table_docs::fodt(statement);
  std::ofstream(made / "payslip.fodt") << table_docs::fodt(payslip);
  // A profile of its own keeps this run apart from any LibreOffice already open under the user's
  // usual profile. The cd matters too: no output folder is named, so the PDFs land in the current
  // one, where the merge looks for them.
  std::string cmd = "cd '" + made.string() + "' && soffice --headless -env:UserInstallation=file://" + (made / "profile").string() +
                    " --convert-to pdf letter.fodt statement.fodt payslip.fodt >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  fixtures::write_scan_pdf(made / "receipt.pdf", {{"Corner Shop receipt", ""}});
  in::Log quiet = [](const std::string&) {};
  // The order of this list sets the page numbers checked below: letter 1, statement 2-3, payslip
  // 4, receipt 5.
  auto combined = in::pdf_merge({made / "letter.pdf", made / "statement.pdf", made / "payslip.pdf", made / "receipt.pdf"},
                                {{"outdir", home.path().string()}, {"name", "accounts"}}, quiet);
  ASSERT_EQ(combined.size(), 1u);
  fs::path pdf = combined[0];

  json s = run({pdf.string()});
  ASSERT_EQ(s["state"], "done") << s.dump();
  ASSERT_EQ(s["outputs"].size(), 1u);
  fs::path xlsx = s["outputs"][0]["path"].get<std::string>();
  EXPECT_EQ(xlsx, home / "accounts.xlsx");
  std::string log = s["log"].dump();
  EXPECT_NE(log.find("accounts.pdf: page 5 is a scan - its words need reading first to be in the workbook."), std::string::npos) << log;
  EXPECT_NE(log.find("accounts.pdf -> accounts.xlsx (2 tables)"), std::string::npos) << log;

  in::Workbook book = in::read_xlsx(xlsx, 100000, 100);
  // Two tables and the letter's lines; the scanned page adds no sheet.
  ASSERT_EQ(book.sheets.size(), 3u);
  EXPECT_EQ(book.sheets[0].name, "Table 1 \u00b7 pages 2-3");
  EXPECT_EQ(book.sheets[1].name, "Table 2 \u00b7 page 4");
  EXPECT_EQ(book.sheets[2].name, "Text");

  // Every cell of both tables, headings first; the figures are numbers, the rest text.
  for (auto [sheet, doc] : {std::pair{&book.sheets[0], &statement}, std::pair{&book.sheets[1], &payslip}}) {
    // 70 statement rows must give 71 with the headings, so a row lost at the page break or a
    // heading taken in twice is caught here. It is an ASSERT because the loop below uses the
    // sheet's row numbers to index doc->rows.
    ASSERT_EQ(sheet->rows.size(), doc->rows.size() + 1) << sheet->name;
    std::vector<std::string> head = doc->headings;
    head.push_back("Page");
    EXPECT_EQ(sheet->rows[0], head);
    table_docs::Score score = table_docs::agreement(*doc, as_shown(*sheet));
    EXPECT_EQ(score.agreed, score.cells) << sheet->name;
    EXPECT_EQ(score.dropped, 0u) << sheet->name;
    for (size_t r = 1; r < sheet->rows.size(); ++r)
      for (size_t c = 0; c < doc->headings.size(); ++c) {
        const std::string& known = doc->rows[r - 1][c];
        // Emptiness is decided before the column's type, so a blank in a column of figures must
        // stay an empty cell and not become a zero.
        in::CellKind want = known.empty() ? in::CellKind::Empty : doc->figures[c] ? in::CellKind::Number : in::CellKind::Text;
        EXPECT_EQ(sheet->kinds[r][c], want) << sheet->name << " row " << r << " column " << c << ": " << known;
      }
  }
  // The one sheet spans both pages, so its first row must name page 2 and its last page 3.
  EXPECT_EQ(book.sheets[0].rows[1].back(), "2");
  EXPECT_EQ(book.sheets[0].rows.back().back(), "3");
  EXPECT_EQ(book.sheets[1].rows.back().back(), "4");

  // The letter's lines, one a row with its page; an amount in a sentence stays words.
  const in::Sheet& text = book.sheets[2];
  // An exact count also shows that the tables' rows are not repeated here as lines.
  ASSERT_EQ(text.rows.size(), kLetter.size() + 1);
  EXPECT_EQ(text.rows[0], (std::vector<std::string>{"Text", "Page"}));
  for (size_t i = 0; i < kLetter.size(); ++i) {
    EXPECT_EQ(text.rows[i + 1], (std::vector<std::string>{kLetter[i], "1"}));
    EXPECT_EQ(text.kinds[i + 1][0], in::CellKind::Text);
  }

  // LibreOffice opens the workbook and reads the figures as numbers: exported with their values,
  // not as shown, a figure comes out without its thousands comma.
  fs::path back = home / "back";
  // The export writes one file per sheet, named from the workbook and the sheet; the reads below
  // depend on those names.
  cmd = "cd '" + back.parent_path().string() + "' && soffice --headless -env:UserInstallation=file://" + (made / "profile").string() +
        " --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1' --outdir '" + back.string() +
        "' '" + xlsx.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<std::string> lines = csv_lines(slurp(back / "accounts-Table 1 \u00b7 pages 2-3.csv"));
  ASSERT_EQ(lines.size(), statement.rows.size() + 1);
  for (size_t r = 0; r < statement.rows.size(); ++r) {
    const std::string& line = lines[r + 1];
    // Found from the right, since earlier fields may hold commas of their own. For a line ending
    // ",2543.12,2" the second comma from the end gives "2543.12,2", and the next line cuts that to
    // "2543.12". Had the thousands comma been kept, the cut would fall inside the figure and the
    // comparison would fail.
    std::string balance = line.substr(line.rfind(',', line.rfind(',') - 1) + 1);
    balance = balance.substr(0, balance.find(','));
    EXPECT_DOUBLE_EQ(std::stod(balance), figure(statement.rows[r][4])) << line;
  }
  EXPECT_EQ(csv_lines(slurp(back / "accounts-Text.csv"))[3], "\"Dear Ms Okafor,\",1");
  EXPECT_TRUE(fs::exists(back / "accounts-Table 2 \u00b7 page 4.csv"));
}

TEST_F(PdfToExcelTest, AScanAsksForItsWordsToBeReadFirst) {
  fs::path scan = home / "scan.pdf";
  fixtures::write_scan_pdf(scan, {{"Quick brown foxes jump", ""}, {"Seven lazy dogs", ""}});
  json s = run({scan.string()});
  // With no other PDF to convert, the scan is the whole task's error rather than a line in its
  // log.
  EXPECT_EQ(s["error"],
            "scan.pdf is a scan: its words need reading first. Use \"Pull text from a scan\" to make a searchable PDF of it, then "
            "turn that into a spreadsheet.")
      << s.dump();
  EXPECT_FALSE(fs::exists(home / "scan.xlsx"));

  // Beside a PDF with words, the scan is a FAILED line and the other becomes a workbook.
  fs::path words = home / "words.pdf";
  fixtures::write_pdf(words, {{612, 792, 0, "A page of words to keep", ""}});
  // The scan goes first, so this also shows that a failed file does not stop the ones after it.
  s = run({scan.string(), words.string()});
  ASSERT_EQ(s["state"], "done") << s.dump();
  ASSERT_EQ(s["outputs"].size(), 1u);
  EXPECT_EQ(s["outputs"][0]["name"], "words.xlsx");
  EXPECT_NE(s["log"].dump().find("FAILED scan.pdf: it is a scan with no words of its own yet."), std::string::npos) << s;
  in::Workbook book = in::read_xlsx(home / "words.xlsx", 100, 10);
  ASSERT_EQ(book.sheets.size(), 1u);
  EXPECT_EQ(book.sheets[0].rows, (std::vector<std::vector<std::string>>{{"Text", "Page"}, {"A page of words to keep", "1"}}));
}

// A column of amounts with one cell that is none ("n/a") is still a column of numbers in the
// workbook; that one cell keeps its text, so it shows it is not an amount. A column of codes
// with leading zeros stays text.
TEST_F(PdfToExcelTest, AnAmountColumnStaysNumbersAroundACellThatIsNone) {
  const std::vector<std::vector<std::string>> rows = {
      {"0101", "Window cleaner", "12.00"}, {"0102", "Stamps", "8.50"}, {"0103", "Refund pending", "n/a"}, {"0104", "Taxi", "1,204.75"}};
  std::string page = "BT /F1 10 Tf 72 712 Td (Code) Tj ET BT /F1 10 Tf 150 712 Td (Paid to) Tj ET BT /F1 10 Tf 360 712 Td (Amount) Tj ET\n";
  // Runs once more than there are rows: four rows need five rules, and the last pass draws the
  // bottom one and leaves before any text.
  for (size_t r = 0; r <= rows.size(); ++r) {
    const double y = 706 - 16.0 * static_cast<double>(r);
    page += "0.5 w 72 " + std::to_string(y) + " m 400 " + std::to_string(y) + " l S\n";
    if (r == rows.size()) break;
    // The baseline is 12 below its rule and 4 above the next: the first row has rules at 706 and
    // 690 and text at 694.
    const double base = y - 12;
    // Takes every character to be as wide as a Helvetica digit at 10 points, so "1,204.75" counts
    // as 44.48 and starts at 353.52. Commas and points are narrower, so the right edges line up
    // only roughly.
    const double w = 5.56 * static_cast<double>(rows[r][2].size());  // right-aligned at 400
    // The cell text goes into the PDF string unescaped, so the rows above must not hold a lone
    // bracket or a backslash.
    page += "BT /F1 10 Tf 72 " + std::to_string(base) + " Td (" + rows[r][0] + ") Tj ET BT /F1 10 Tf 150 " + std::to_string(base) +
            " Td (" + rows[r][1] + ") Tj ET BT /F1 10 Tf " + std::to_string(398 - w) + " " + std::to_string(base) + " Td (" + rows[r][2] +
            ") Tj ET\n";
  }
  fs::path pdf = home / "petty.pdf";
  // The references count on position in this list: the font is object 3, the page's content 4 and
  // the page itself 5. Moving an entry means renumbering them.
  fixtures::write_objects(pdf, {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [5 0 R] /Count 1 >>",
                                "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                "<< /Length " + std::to_string(page.size()) + " >>\nstream\n" + page + "\nendstream",
                                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents 4 0 R >>"});
  fs::path out = home / "out";
  fs::create_directories(out);
  in::Log quiet = [](const std::string&) {};
  // Called directly rather than through the bridge, with a folder made beforehand.
  auto made = in::pdf_to_excel({pdf}, {{"outdir", out.string()}}, quiet);
  ASSERT_EQ(made.size(), 1u);
  in::Workbook book = in::read_xlsx(made[0], 1000, 100);
  ASSERT_GE(book.sheets.size(), 1u);
  const in::Sheet& s = book.sheets[0];
  ASSERT_EQ(s.rows.size(), rows.size() + 1);
  EXPECT_EQ(s.rows[0], (std::vector<std::string>{"Code", "Paid to", "Amount", "Page"}));
  for (size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(rows[r][2]);
    EXPECT_EQ(s.kinds[r + 1][0], in::CellKind::Text);
    // Compared as text, so "0101" turned into 101 would fail.
    EXPECT_EQ(s.rows[r + 1][0], rows[r][0]);
    const bool amount = rows[r][2] != "n/a";
    EXPECT_EQ(s.kinds[r + 1][2], amount ? in::CellKind::Number : in::CellKind::Text);
    if (amount) EXPECT_DOUBLE_EQ(std::stod(s.rows[r + 1][2]), figure(rows[r][2]));
    else EXPECT_EQ(s.rows[r + 1][2], "n/a");
  }
}
