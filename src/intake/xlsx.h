// The one reader of Excel workbooks (.xlsx, .xlsm): each sheet's cells as plain text, formulas by
// their last calculated value, dates (by their number format) as YYYY-MM-DD HH:MM:SS.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vm::intake {

// What a cell held, for writers that treat text apart from numbers, dates and truth values.
enum class CellKind : unsigned char { Empty, Text, Number, Bool, Date, Error };

// A workbook that can't be read: no ZIP package, a part missing, damaged or past the size a
// part may inflate to. A missing file is FileMissing instead.
class UnreadableWorkbook : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Sheet {
  std::string name;
  // Row by row from the first up to the last that holds something, blank rows kept as empty;
  // each row as far as its last cell that holds something.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::vector<CellKind>> kinds;  // the same shape as rows
};

// Reads every worksheet in order; `max_rows` and `max_cols` bound what is kept (the rest is
// counted in `more`). Throws UnreadableWorkbook.
struct Workbook {
  std::vector<Sheet> sheets;
  std::vector<bool> more;  // per sheet: rows beyond max_rows were left out
};
Workbook read_xlsx(const std::filesystem::path& file, size_t max_rows, size_t max_cols);

// The same sheets as only the cells that hold something, so that a far-off cell costs nothing
// until it is written. `rows` and `cols` are the used extent: one past the last row and column
// that hold something (0 for a sheet with nothing in it).
struct SheetCell {
  uint32_t row, col;  // from 0
  CellKind kind;
  std::string text;
};
struct SparseSheet {
  std::string name;
  std::vector<SheetCell> cells;  // by row, then by column
  size_t rows = 0, cols = 0;
  bool more = false;
};
std::vector<SparseSheet> read_xlsx_cells(const std::filesystem::path& file, size_t max_rows, size_t max_cols);

// An Excel serial day number as YYYY-MM-DD HH:MM:SS (1900 or 1904 date system); a time of day
// alone (a serial below 1) as HH:MM:SS.
std::string excel_date(double serial, bool date1904);

}  // namespace vm::intake
