// SPDX-License-Identifier: AGPL-3.0-or-later
// Statements, invoices, payslips and receipts written by LibreOffice in four rule styles (full
// grid, a rule under every row, booktabs, no rules) with their cells known, and how many of
// those cells a finder's tables give back. Shared by the table tests and the tables bench.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace table_docs {

// Builds documents whose table cells are known beforehand, renders them to PDF, and scores tables
// read back from those PDFs. documents() makes one Doc for each kind and style, make_pdfs() writes
// each through fodt() and has LibreOffice convert it, and agreement() compares the rows a finder
// returns with the same Doc. A Doc is thus both the source of the page and its answer key. Its
// headings, widths_cm, figures and every row are indexed by column, so they must stay the same
// length and in the same order.
struct Doc {
  std::string name, kind, style;
  std::vector<std::string> caption;  // lines just above the table
  std::vector<std::string> headings;
  std::vector<std::vector<std::string>> rows;
  std::vector<double> widths_cm;
  std::vector<bool> figures;  // right-aligned columns
};

// fodt() compares against these exact strings and draws any it does not know without rules, so a
// new style needs a branch there too. The string also ends up in the document's file name.
inline const std::vector<std::string>& styles() {
  static const std::vector<std::string> s = {"grid", "rows", "booktabs", "none"};
  return s;
}

// Works on whole pence, so no rounding enters the expected text. 254312 splits into "2543" and 12:
// a comma goes in where a multiple of three digits is left, giving "2,543.12". Expects an amount
// that is not negative.
inline std::string pounds(long pence) {
  std::string units = std::to_string(pence / 100), grouped;
  for (size_t i = 0; i < units.size(); ++i) {
    if (i && (units.size() - i) % 3 == 0) grouped += ',';
    grouped += units[i];
  }
  char tail[8];
  std::snprintf(tail, sizeof tail, ".%02ld", pence % 100);
  return grouped + tail;
}

// Everything is computed from the row index, so the same row count gives the same cells on each
// call. Each row fills exactly one of the two money columns and leaves the other empty, which
// tests whether a finder keeps a blank cell in its place.
inline Doc statement(int rows) {
  Doc d;
  d.kind = "statement";
  d.caption = {"Current account statement", "Account 12345678 Sort code 12-34-56",
               "Statement period 01/03/2026 to 31/05/2026"};
  d.headings = {"Date", "Description", "Money in", "Money out", "Balance"};
  d.widths_cm = {2.3, 8.3, 1.9, 1.9, 2.6};  // "Money out" wraps in its heading cell
  d.figures = {false, false, true, true, true};
  const char* payees[] = {"Card payment Tesco Stores 2041", "Direct debit Northern Energy", "Transfer to savings",
                          "Card payment Costa Coffee", "Standing order Rent Harbour Lettings", "Cash machine High Street",
                          "Card payment Station Parking", "Direct debit Water Services"};
  long balance = 254312;
  for (int i = 0; i < rows; ++i) {
    char date[16];
    // The day stays within 1 to 28, valid in any month. The month goes from 3 to 5 as i nears
    // rows: with 160 rows, i = 53 gives 3 + 159 / 160 = 3 and i = 54 gives 3 + 162 / 160 = 4. With
    // no rows the loop never runs, so nothing is divided by zero.
    std::snprintf(date, sizeof date, "%02d/%02d/2026", i % 28 + 1, 3 + i * 3 / rows);
    std::string what = payees[i % 8];
    // Every ninth description is long enough to wrap in its cell.
    if (i % 9 == 4) what = "Faster payment received from Alexandra Montgomery-Smith ref INV 20" + std::to_string(41 + i);
    // Long descriptions are receipts, so they must count as money in. Row 40 meets both conditions
    // and keeps its long text instead of the salary one.
    bool in = i % 9 == 4 || i % 5 == 0;
    // Spreads amounts over 5.00 to 484.99 without a random source. Row 0 is money in, 500 + 120000
    // = 1,205.00, and lifts the balance to 3,748.12; row 1 takes out 500 + 7919 = 84.19 and leaves
    // 3,663.93.
    long amount = 500 + (i * 7919) % 48000;
    if (in) {
      what = i % 9 == 4 ? what : "Salary Harbour Cafe Ltd";
      amount += 120000;
      balance += amount;
    } else {
      balance -= amount;
    }
    d.rows.push_back({date, what, in ? pounds(amount) : "", in ? "" : pounds(amount), pounds(balance)});
  }
  return d;
}

// The last column is worked out from quantity and unit price in pence, so changing an item keeps
// its row consistent.
inline Doc invoice() {
  Doc d;
  d.kind = "invoice";
  d.caption = {"Invoice INV-2041", "Invoice date 12/04/2026", "Bill to: Harbour Cafe Ltd"};
  d.headings = {"Description", "Qty", "Unit price", "Amount"};
  d.widths_cm = {8.5, 2.0, 3.0, 3.0};
  d.figures = {false, true, true, true};
  const std::vector<std::pair<std::string, long>> items = {
      {"Espresso beans 1kg", 1850}, {"Oat milk 1L", 195},    {"Paper cups 12oz (box of 50)", 640},
      {"Lids 12oz (box of 50)", 310}, {"Napkins", 240},      {"Cleaning tablets", 1275},
      {"Delivery", 900},              {"Grinder service", 4500}};
  for (size_t i = 0; i < items.size(); ++i) {
    // Goods are counted in threes, the last two items singly: row 0 is 3 x 18.50 = 55.50, and row
    // 7 is 4 x 45.00 = 180.00. Inserting an item before those two shifts the indexes tested here.
    long qty = static_cast<long>(i % 4 + 1) * (i == 6 || i == 7 ? 1 : 3);
    d.rows.push_back({items[i].first, std::to_string(qty), pounds(items[i].second), pounds(qty * items[i].second)});
  }
  return d;
}

// The sparse case: the holiday and deduction rows fill only two of five cells, so a finder that
// closes up blanks puts their figures in the wrong column.
inline Doc payslip() {
  Doc d;
  d.kind = "payslip";
  d.caption = {"Payslip - May 2026", "Employee: J. Okafor Payroll number 4471"};
  d.headings = {"Description", "Hours", "Rate", "Payments", "Deductions"};
  d.widths_cm = {6.0, 2.4, 2.4, 3.0, 3.0};
  d.figures = {false, true, true, true, true};
  d.rows = {{"Basic pay", "150.00", "14.20", "2,130.00", ""},
            {"Overtime", "10.00", "21.30", "213.00", ""},
            {"Holiday pay", "", "", "120.00", ""},
            {"Income tax", "", "", "", "312.40"},
            {"National Insurance", "", "", "", "141.20"},
            {"Pension", "", "", "", "98.10"},
            {"Student loan", "", "", "", "45.00"}};
  return d;
}

// The narrow case, with two columns and no blank cells. The total is an ordinary last row and
// equals the sum of the six prices above it, so a changed price means changing it as well.
inline Doc receipt() {
  Doc d;
  d.kind = "receipt";
  d.caption = {"Corner Shop, 4 Mill Lane", "Date 03/05/2026 14:22"};
  d.headings = {"Item", "Price"};
  d.widths_cm = {7.0, 3.0};
  d.figures = {false, true};
  d.rows = {{"Milk 2L", "1.45"}, {"Bread wholemeal", "1.10"}, {"Eggs (6)", "2.35"}, {"Apples", "1.80"},
            {"Cheddar 400g", "3.75"}, {"Tea bags", "1.85"}, {"Total", "12.30"}};
  return d;
}

// Every kind in every style; the statement runs over several pages with its heading repeated.
inline std::vector<Doc> documents(int statement_rows = 160) {
  std::vector<Doc> out;
  for (const auto& style : styles())
    for (Doc d : {statement(statement_rows), invoice(), payslip(), receipt()}) {
      // d is a copy, so setting its style leaves the listed documents alone. The name must be
      // unique within the set because it becomes the file name; "invoice-grid" is one.
      d.style = style;
      d.name = d.kind + "-" + style;
      out.push_back(std::move(d));
    }
  return out;
}

// Goes through the source once, character by character, so the ampersand of an entity it has just
// written is not escaped again.
inline std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// The document as a flat OpenDocument text.
inline std::string fodt(const Doc& d) {
  const std::string thin = "0.5pt solid #000000", thick = "1.2pt solid #000000";
  auto cell_style = [&](const std::string& name, const std::string& top, const std::string& bottom, const std::string& sides) {
    return "<style:style style:name=\"" + name + "\" style:family=\"table-cell\"><style:table-cell-properties fo:padding=\"0.08cm\"" +
           " fo:border-top=\"" + top + "\" fo:border-bottom=\"" + bottom + "\" fo:border-left=\"" + sides + "\" fo:border-right=\"" +
           sides + "\"/></style:style>";
  };
  // Picks a cell style for the heading row, the middle rows and the last row. Ruled rows carry
  // only a bottom border, so neighbours share one line and the heading alone adds the top one. In
  // booktabs the middle rows have no rule and the last row closes the table with a thick one.
  std::string head, body, last;
  if (d.style == "grid") head = body = last = "grid";
  else if (d.style == "rows") head = "rowhead", body = last = "row";
  else if (d.style == "booktabs") head = "bthead", body = "plain", last = "btlast";
  else head = body = last = "plain";
  std::string x = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
<office:font-face-decls><style:font-face style:name="Liberation Sans" svg:font-family="'Liberation Sans'" style:font-family-generic="swiss"/></office:font-face-decls>
<office:styles><style:default-style style:family="paragraph"><style:paragraph-properties fo:margin-top="0cm" fo:margin-bottom="0cm"/><style:text-properties style:font-name="Liberation Sans" fo:font-size="10pt" fo:language="en" fo:country="GB"/></style:default-style></office:styles>
<office:automatic-styles>
<style:page-layout style:name="pm1"><style:page-layout-properties fo:page-width="21cm" fo:page-height="29.7cm" fo:margin-top="2cm" fo:margin-bottom="2cm" fo:margin-left="2cm" fo:margin-right="2cm"/></style:page-layout>
<style:style style:name="Cap" style:family="paragraph"><style:paragraph-properties fo:margin-bottom="0.1cm"/></style:style>
<style:style style:name="Gap" style:family="paragraph"><style:paragraph-properties fo:margin-bottom="0.1cm"/></style:style>
<style:style style:name="Num" style:family="paragraph"><style:paragraph-properties fo:text-align="end"/></style:style>
<style:style style:name="Head" style:family="paragraph"><style:text-properties fo:font-weight="bold"/></style:style>
<style:style style:name="HeadNum" style:family="paragraph"><style:paragraph-properties fo:text-align="end"/><style:text-properties fo:font-weight="bold"/></style:style>
)";
  double total = 0;
  // The table is as wide as its columns together. The page leaves 21 - 2 - 2 = 17 cm between its
  // margins, and the statement uses all of it (2.3 + 8.3 + 1.9 + 1.9 + 2.6), so widening one of
  // its columns means narrowing another.
  for (double w : d.widths_cm) total += w;
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "<style:style style:name=\"T\" style:family=\"table\"><style:table-properties style:width=\"%.2fcm\" table:align=\"left\"/></style:style>\n",
                total);
  x += buf;
  for (size_t j = 0; j < d.widths_cm.size(); ++j) {
    std::snprintf(buf, sizeof buf,
                  "<style:style style:name=\"C%zu\" style:family=\"table-column\"><style:table-column-properties style:column-width=\"%.2fcm\"/></style:style>\n",
                  j, d.widths_cm[j]);
    x += buf;
  }
  x += cell_style("grid", thin, thin, thin) + cell_style("rowhead", thin, thin, "none") + cell_style("row", "none", thin, "none") +
       cell_style("bthead", thick, thin, "none") + cell_style("btlast", "none", thick, "none") +
       cell_style("plain", "none", "none", "none") + "\n</office:automatic-styles>\n";
  x += "<office:master-styles><style:master-page style:name=\"Standard\" style:page-layout-name=\"pm1\"/></office:master-styles>\n";
  x += "<office:body><office:text>\n";
  for (const auto& c : d.caption) x += "<text:p text:style-name=\"Cap\">" + escape(c) + "</text:p>\n";
  x += "<table:table table:name=\"Items\" table:style-name=\"T\">\n";
  for (size_t j = 0; j < d.widths_cm.size(); ++j) x += "<table:table-column table:style-name=\"C" + std::to_string(j) + "\"/>\n";
  // Reads d.figures at each cell's index, so no row may have more cells than figures has entries.
  // An empty cell still gets its own table cell, which keeps later cells in their columns.
  auto row = [&](const std::vector<std::string>& cells, const std::string& style, bool heading) {
    std::string r = "<table:table-row>";
    for (size_t j = 0; j < cells.size(); ++j) {
      std::string p = d.figures[j] ? (heading ? "HeadNum" : "Num") : (heading ? "Head" : "Standard");
      // Typed as a string even for figures, so the text is shown as given and not reformatted as a
      // number.
      r += "<table:table-cell table:style-name=\"" + style + "\" office:value-type=\"string\"><text:p text:style-name=\"" + p + "\">" +
           escape(cells[j]) + "</text:p></table:table-cell>";
    }
    return r + "</table:table-row>\n";
  };
  // Header rows are repeated at the top of each page the table reaches, so a finder may return the
  // heading several times although the Doc holds it once.
  x += "<table:table-header-rows>" + row(d.headings, head, true) + "</table:table-header-rows>\n";
  for (size_t i = 0; i < d.rows.size(); ++i) x += row(d.rows[i], i + 1 == d.rows.size() ? last : body, false);
  x += "</table:table>\n<text:p text:style-name=\"Gap\"/>\n<text:p>Thank you. Questions about this document: call 0800 123 4567.</text:p>\n";
  x += "</office:text></office:body></office:document>\n";
  return x;
}

// Writes each document's .fodt into `dir` and turns them all into PDFs (<name>.pdf) in one
// LibreOffice run with a profile of its own. False when LibreOffice is missing or fails.
inline bool make_pdfs(const std::filesystem::path& dir, const std::vector<Doc>& docs) {
  namespace fs = std::filesystem;
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) return false;
  fs::create_directories(dir);
  std::string files;
  for (const auto& d : docs) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // LibreOffice starts.
    std::ofstream(dir / (d.name + ".fodt")) << fodt(d);
    files += " '" + d.name + ".fodt'";
  }
  std::string cmd = "cd '" + dir.string() + "' && soffice --headless -env:UserInstallation=file://" + (dir / "profile").string() +
                    " --convert-to pdf" + files + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  // A zero exit status does not prove that each file was converted, so every expected PDF is
  // looked for.
  return std::all_of(docs.begin(), docs.end(), [&](const Doc& d) { return fs::exists(dir / (d.name + ".pdf")); });
}

// Makes text comparable however a cell was wrapped: each run of blanks becomes one space and those
// at the ends go, so " Money\n out " becomes "Money out".
inline std::string squash(const std::string& s) {
  std::string out;
  for (char c : s) {
    bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Both cells and rows include the heading row, and cells counts blank ones too. The counts are
// plain sums, so scores of several documents can be added field by field before taking the share,
// which is 0 when there were no cells.
struct Score {
  size_t cells = 0, agreed = 0, rows = 0, dropped = 0;
  double share() const { return cells ? static_cast<double>(agreed) / static_cast<double>(cells) : 0; }
};

// How many of the document's cells (its heading row, then its rows) the found rows give back in
// the same row and column. Found rows are matched in order; a found row matches the known row
// it agrees with most, ahead of the last match. A known row no found row gives half its filled
// cells is dropped.
inline Score agreement(const Doc& d, const std::vector<std::vector<std::string>>& found) {
  Score s;
  std::vector<std::vector<std::string>> known = {d.headings};
  known.insert(known.end(), d.rows.begin(), d.rows.end());
  // First found row still open to matching. It moves only past a match, so found rows skipped on
  // the way cannot be used later, while a known row without a match leaves it in place for the
  // next.
  size_t from = 0;
  for (const auto& k : known) {
    size_t filled = 0;
    for (const auto& c : k) filled += !c.empty();
    s.cells += k.size();
    ++s.rows;
    size_t best = 0, at = from;
    // Looks at no more than 60 found rows ahead, which leaves room for repeated headings and stray
    // rows but limits how far one match can jump.
    for (size_t r = from; r < found.size() && r < from + 60; ++r) {
      size_t n = 0;
      // Cells are compared by position, so one missing column makes the cells after it disagree.
      // Columns beyond the known ones are ignored, and those a short row lacks count as not
      // agreed.
      for (size_t j = 0; j < k.size() && j < found[r].size(); ++j) n += squash(found[r][j]) == squash(k[j]);
      // Empty cells agree only beside a filled one that does.
      size_t filled_agree = 0;
      // The known text is not squashed here, so a Doc's cells must already have single spaces and
      // no blanks at the ends, or they would never count as filled agreement.
      for (size_t j = 0; j < k.size() && j < found[r].size(); ++j) filled_agree += !k[j].empty() && squash(found[r][j]) == k[j];
      // Without this, a wholly blank found row would score 3 of 5 against the "Income tax" row
      // through its empty cells alone.
      if (filled_agree == 0) n = 0;
      // Strictly greater, so the earliest of equally good rows wins and more found rows stay open
      // for what follows.
      if (n > best) best = n, at = r;
    }
    size_t filled_best = 0;
    if (best) {
      for (size_t j = 0; j < k.size() && j < found[at].size(); ++j) filled_best += !k[j].empty() && squash(found[at][j]) == k[j];
      s.agreed += best;
      from = at + 1;
    }
    // Exactly half is enough. If "Income tax" is found but 312.40 sits one column to the left, 1
    // of 2 filled cells agrees and the row is kept, with 3 cells agreed. A statement row has four
    // filled cells, so one match drops it, yet its agreeing cells still count.
    if (filled_best * 2 < filled) ++s.dropped;
  }
  return s;
}

}  // namespace table_docs
