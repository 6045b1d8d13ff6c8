// The file tools that work on PDFs (combine, split, make smaller, watermark, page numbers, PDF to
// Word or PowerPoint, Office files to PDF), the make-smaller and split runners, the naming of
// results and page ranges. Every tool writes only into `outdir` of its options and keeps no state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "intake/task_table.h"

namespace vm::intake {

// Zero-based page indexes in the order written ("3, 1-2" gives 2, 0, 1). ToolError
// "Page range '<part>' is outside 1-<n>"; std::invalid_argument for a part that is no number.
std::vector<int> parse_ranges(const std::string& text, int n_pages);

// A name typed for a result as a file name: a slash as "_", no control characters, no blanks at
// its ends, "_" for "." and ".."; "" when nothing is left ("   ").
std::string asked_stem(const std::string& name);

// <outdir>/<stem><suffix><ext>, or "<stem><suffix> (n)<ext>" from 1 while that exists; `stem`
// goes through asked_stem, and the source's stem stands in when nothing is left of it.
fs::path out_path(const fs::path& src, const json& opts, const std::string& suffix = "",
                  const std::optional<std::string>& ext = std::nullopt,
                  const std::optional<std::string>& stem = std::nullopt);

std::vector<fs::path> pdf_merge(const std::vector<fs::path>& files, const json& opts, const Log& log);
std::vector<fs::path> pdf_split(const std::vector<fs::path>& files, const json& opts, const Log& log);
std::vector<fs::path> pdf_compress(const std::vector<fs::path>& files, const json& opts, const Log& log);
std::vector<fs::path> pdf_watermark(const std::vector<fs::path>& files, const json& opts, const Log& log);
std::vector<fs::path> pdf_page_numbers(const std::vector<fs::path>& files, const json& opts, const Log& log);
std::vector<fs::path> pdf_to_office(const std::vector<fs::path>& files, const json& opts, const Log& log);
std::vector<fs::path> office_to_pdf(const std::vector<fs::path>& files, const json& opts, const Log& log);
// A picture made smaller: "<stem>.jpg" in outdir (JPEG at `quality`, longest side `max_px`).
std::vector<fs::path> picture_compress(const std::vector<fs::path>& files, const json& opts, const Log& log);

// The runners of the make-smaller and split tasks.
std::vector<fs::path> smaller_runner(const std::vector<fs::path>& files, const json& opts, const Log& log);
std::vector<fs::path> split_runner(const std::vector<fs::path>& files, const json& opts, const Log& log);

// LibreOffice's download page, quoted by the two LibreOffice sentences (with the apt command here).
extern const char* const LIBREOFFICE_URL;

}  // namespace vm::intake
