// A PDF turned into an Excel workbook on this computer: LibreOffice has no PDF import for its
// spreadsheets, so the workbook is made of the tables the table finder reads off the pages.
#pragma once

#include "intake/task_table.h"

namespace vm::intake {

// One "<stem>.xlsx" per PDF in `outdir`: a sheet for each found table, named with its pages
// ("Table 1 · pages 2-3"), figures written as numbers; the lines of the pages that hold no table
// on a sheet "Text" of their own. A PDF with no words of its own (a scan) is a "FAILED" line, and
// when no workbook was made the run ends with that sentence (ToolError). A PDF that can't be read
// throws as MuPDF does.
std::vector<fs::path> pdf_to_excel(const std::vector<fs::path>& files, const json& opts, const Log& log);

}  // namespace vm::intake
