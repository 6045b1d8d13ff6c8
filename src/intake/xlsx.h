// The one reader of Excel workbooks (.xlsx, .xlsm): each sheet's cells as plain text, formulas by
// their last calculated value, dates (by their number format) as YYYY-MM-DD HH:MM:SS.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vm::intake {

// What a cell held, for writers that treat text apart from numbers, dates and truth values.
enum class CellKind : unsigned char { Empty, Text, Number, Bool, Date, Error };

struct Sheet {
  std::string name;
  std::vector<std::vector<std::string>> rows;  // row by row from the first, blank rows kept as empty
  std::vector<std::vector<CellKind>> kinds;    // the same shape as rows
};

// Reads every worksheet in order; `max_rows` and `max_cols` bound what is kept (the rest is
// counted in `more`). Throws std::runtime_error for a damaged workbook.
struct Workbook {
  std::vector<Sheet> sheets;
  std::vector<bool> more;  // per sheet: rows beyond max_rows were left out
};
Workbook read_xlsx(const std::filesystem::path& file, size_t max_rows, size_t max_cols);

// An Excel serial day number as YYYY-MM-DD HH:MM:SS (1900 or 1904 date system); a time of day
// alone (a serial below 1) as HH:MM:SS.
std::string excel_date(double serial, bool date1904);

}  // namespace vm::intake
