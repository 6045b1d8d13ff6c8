// SPDX-License-Identifier: AGPL-3.0-or-later
// Workbooks and CSV files that are not what they seem: a far-off cell, a styled blank corner, a
// damaged or oversized package, another file named .xlsx, and a NUL inside a CSV cell.
#include "intake/sheet_tools.h"

#include <gtest/gtest.h>

#include <fstream>

#include <zip.h>

#include "fixtures.h"
#include "frame/bridge.h"
#include "intake/tools.h"
#include "intake/xlsx.h"
#include "task_fixtures.h"

using fixtures::got;
using fixtures::put;
using fixtures::TempHome;
using vm::json;
namespace fs = std::filesystem;
namespace in = vm::intake;

namespace {

const std::string kNs = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

void zip_parts(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& parts) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, body] : parts) {
    zip_source_t* s = zip_source_buffer(z, body.data(), body.size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
    ASSERT_GE(i, 0);
    // The fastest level: one part is a quarter of a gigabyte of blanks.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_DEFLATE, 1);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// A one-sheet workbook whose sheet holds `rows` (the inside of <sheetData>).
void workbook(const fs::path& file, const std::string& sheet_name, const std::string& rows) {
  zip_parts(file, {{"xl/workbook.xml", "<workbook " + kNs + "><sheets><sheet name=\"" + sheet_name +
                                           "\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
                   {"xl/_rels/workbook.xml.rels",
                    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                    "<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
                   {"xl/styles.xml", "<styleSheet " + kNs + "><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"0\"/></cellXfs></styleSheet>"},
                   {"xl/worksheets/sheet1.xml", "<worksheet " + kNs + "><sheetData>" + rows + "</sheetData></worksheet>"}});
}

class SheetToolsTest : public ::testing::Test {
 protected:
  TempHome home;
  vm::Bridge bridge;
  in::CsvLimits saved = in::csv_limits();
  void TearDown() override { in::set_csv_limits(saved); }
  json run(const std::string& task, json paths) { return fixtures::run_task(bridge, task, paths); }
};

}  // namespace

TEST_F(SheetToolsTest, ACsvHoldsTheCellsUsedAndAFarOffCellIsRefusedByItsSheet) {
  // A styled blank cell in the last corner and an empty row far down widen nothing.
  workbook(home / "styled.xlsx", "Data",
           "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>x</t></is></c></row>"
           "<row r=\"2\"><c r=\"B2\"><v>7</v></c><c r=\"C2\" s=\"1\"/></row>"
           "<row r=\"500000\"/><row r=\"1048576\"><c r=\"XFD1048576\" s=\"1\"/></row>");
  json s = run("excel_csv", {(home / "styled.xlsx").string()});
  ASSERT_EQ(s["state"], "done") << s.dump();
  EXPECT_EQ(got(home / "styled.csv"), "\xEF\xBB\xBF" "x,\r\n,7\r\n");

  // One real value there would make 16 GB of commas: refused before a byte is written.
  workbook(home / "far.xlsx", "Data",
           "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"1048576\"><c r=\"XFD1048576\"><v>2</v></c></row>");
  ASSERT_LT(fs::file_size(home / "far.xlsx"), 10000u);
  s = run("excel_csv", {(home / "far.xlsx").string()});
  EXPECT_EQ(s["error"],
            "The sheet \"Data\" in far.xlsx reaches as far as cell XFD1048576, so its CSV would be 16.0 GB - too big to "
            "make. Clear the far-off cells and try again.");
  EXPECT_FALSE(fs::exists(home / "far.csv"));

  // A result that fits the cap but not the disk says so.
  in::set_csv_limits({uint64_t(2) << 30, uint64_t(1) << 62});
  s = run("excel_csv", {(home / "styled.xlsx").string()});
  EXPECT_EQ(s["error"], "The sheet \"Data\" in styled.xlsx would make a CSV of 1 MB, more than the free space on the disk allows.");
}

TEST_F(SheetToolsTest, WhatIsNoWorkbookIsSaidToBeSo) {
  put(home / "table.xlsx", "name,price\nTea,3.50\n");  // a CSV under another name
  workbook(home / "whole.xlsx", "S", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
  std::string bytes = got(home / "whole.xlsx");
  put(home / "cut.xlsx", bytes.substr(0, bytes.size() / 2));
  zip_parts(home / "parts.xlsx", {{"docProps/app.xml", "<Properties/>"}});
  zip_parts(home / "broken.xlsx", {{"xl/workbook.xml", "<workbook " + kNs + "><sheets><sheet name=\"S\""}});
  // A part that inflates past what any workbook needs (256 MB of blanks in a zip of a few hundred KB).
  zip_parts(home / "huge.xlsx", {{"xl/workbook.xml", "<workbook " + kNs + ">" + std::string(257u << 20, ' ') + "</workbook>"}});
  ASSERT_LT(fs::file_size(home / "huge.xlsx"), 2u << 20);
  for (const char* name : {"table.xlsx", "cut.xlsx", "parts.xlsx", "broken.xlsx", "huge.xlsx"}) {
    json s = run("excel_csv", {(home / name).string()});
    EXPECT_EQ(s["error"], std::string(name) + " isn't a workbook Velmorant can read - it may be damaged, or not really an Excel file.")
        << s.dump();
  }
  EXPECT_THROW(in::read_xlsx_cells(home / "nowhere.xlsx", 10, 10), vm::FileMissing);
}

TEST_F(SheetToolsTest, ANulInACsvCellIsDroppedAndTheRestOfTheCellKept) {
  put(home / "nul.csv", std::string("name,amount\nbefore\0after,1\0" "2\n\0,3\n", 33));
  json s = run("csv_excel", {(home / "nul.csv").string()});
  ASSERT_EQ(s["state"], "done") << s.dump();
  in::Workbook wb = in::read_xlsx(home / "nul.xlsx", 10, 10);
  ASSERT_EQ(wb.sheets.size(), 1u);
  const auto& rows = wb.sheets[0].rows;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"beforeafter", "12"}));
  EXPECT_EQ(wb.sheets[0].kinds[1][1], in::CellKind::Number);
  EXPECT_EQ(rows[2], (std::vector<std::string>{"", "3"}));
}
