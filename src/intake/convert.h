// The conversion chain: which converters (routes) may turn a kind of file into a PDF copy, in
// which order, and the cache of copies, so that an unchanged file opens again at once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frame/opener.h"
#include "intake/office.h"
#include "intake/tools.h"

namespace vm::intake {

inline std::set<std::string> joined(std::initializer_list<const std::set<std::string>*> sets) {
  std::set<std::string> out;
  for (const auto* s : sets) out.insert(s->begin(), s->end());
  return out;
}

inline const std::set<std::string> TEXT = {".md", ".log", ".txt", ".text"};
inline const std::set<std::string> CSV = {".csv", ".tsv"};
inline const std::set<std::string> IMAGES = IMAGE_EXTS;
inline const std::set<std::string> MUPDF = {".cbz", ".epub", ".fb2", ".mobi", ".oxps", ".svg", ".xps"};
inline const std::set<std::string> OFFICE = joined({&office::WORD, &office::EXCEL, &office::POWERPOINT});
inline const std::set<std::string> WORDS_ONLY = {".docm", ".docx", ".odt", ".pptm", ".pptx", ".xlsm", ".xlsx"};
inline const std::set<std::string> OPENABLE = joined({&OFFICE, &TEXT, &CSV, &IMAGES, &MUPDF});
inline constexpr int KEEP_DAYS = 3;

bool can_open(const std::filesystem::path& path);
std::string kind_label(const std::filesystem::path& path);

using Converted = PdfCopy;

// The routes for the file, in order: "office", "libreoffice", "image", "mupdf", "text".
std::vector<std::string> routes_for(const std::filesystem::path& src);
// The cache key: 20 hex digits of SHA-1 over path, size, nanosecond time and routes.
std::string cache_key(const std::filesystem::path& src, const std::vector<std::string>& routes);

// Makes or reuses the copy in `cache_dir`. Throws UserError with one sentence, and
// ProgramStopped (frame/programs.h) once `stop` answers true: the person gave up waiting.
Converted to_pdf(const std::filesystem::path& src, const std::filesystem::path& cache_dir,
                 const std::function<bool()>& stop = {});

// The opener the frame asks for copies of every kind above.
std::shared_ptr<const Opener> pdf_copies();

// Runs one route into `out` (exposed for the tools and the tests). Throws like the chain's routes.
void run_route(const std::string& route, const std::filesystem::path& src, const std::filesystem::path& out,
               const std::function<bool()>& stop = {});

}  // namespace vm::intake
