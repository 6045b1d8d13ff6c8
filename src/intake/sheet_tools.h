// The spreadsheet tools: every sheet of a workbook as a CSV, and CSV files as workbooks (one
// each, or one with a sheet per file). Results go into `outdir`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "intake/task_table.h"

namespace vm::intake {

// ToolError "<name> isn't a workbook ... can read ..." for a damaged or oversized workbook (or
// another file named .xlsx), and a sentence naming the sheet whose CSV would pass `max_bytes`
// or leave less than `keep_free` bytes free where it is written.
std::vector<fs::path> excel_to_csv(const std::vector<fs::path>& files, const json& opts, const Log& log);
struct CsvLimits {
  uint64_t max_bytes = uint64_t(2) << 30;
  uint64_t keep_free = uint64_t(256) << 20;
};
CsvLimits csv_limits();
void set_csv_limits(CsvLimits limits);
// `combine` (true, "1" or 1) makes one workbook named by `name` ("combined"). ToolError "Select
// CSV files." without any, "<name> isn't UTF-8 text - ..." for a file that isn't, and a sentence
// naming the file and the limit past Excel's rows, columns or characters in a cell.
std::vector<fs::path> csv_to_excel(const std::vector<fs::path>& files, const json& opts, const Log& log);

// How a CSV value goes into a cell: a whole number (up to 15 digits) or a decimal becomes a
// number, anything else stays the text as it came.
struct Coerced {
  bool number = false;
  double value = 0;
};
Coerced coerce_cell(const std::string& text);

// A sheet title Excel takes: `[]:*?/\` as "_", at most 31 characters, " (2)"... when `taken`
// (compared ignoring case) holds it already.
std::string sheet_title(const std::string& wanted, const std::vector<std::string>& taken);

// A CSV field for a spreadsheet program: a text cell that would start a formula gets "'" first.
std::string csv_safe_text(const std::string& text);

}  // namespace vm::intake
