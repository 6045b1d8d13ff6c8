// Reading the words of pictures and scanned PDFs with Tesseract: text files or searchable PDFs,
// and the one pool of Tesseract runs that the whole program shares.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "frame/programs.h"
#include "intake/task_table.h"

namespace vm::intake {

// Runs tesseract with `args` once one of the program-wide slots (one per core) is free, single-
// threaded (OMP_THREAD_LIMIT=1), so that runs from every job and page read share the cores.
// Throws as run_program does; ProgramStopped also while waiting for a slot. `input` goes to its
// standard input.
ProgramResult run_tesseract(const fs::path& program, const std::vector<std::string>& args, double timeout,
                            const std::function<bool()>& stop = {}, const std::string& input = {});
// For tests: how many runs may go at once (0: one per core).
void set_tesseract_slots(unsigned slots);

// Whether the language code is one Tesseract could look up ("eng", "chi_sim", "eng+deu",
// "script/Latin"): never a path or an option.
bool valid_lang(const std::string& lang);

// The OCR task: pictures through `ocr`, then each PDF through `ocr_pdf`. `lang` (default "eng"),
// `output` (a label starting with "Searchable" makes PDFs). ToolError "Reading text needs the
// free Tesseract add-on." without it.
std::vector<fs::path> ocr_runner(const std::vector<fs::path>& files, const json& opts, const Log& log);
// Each picture's text ("<stem>.txt") or searchable PDF ("<stem>_ocr.pdf"); a picture Tesseract
// can't read is a "FAILED" line.
std::vector<fs::path> ocr(const std::vector<fs::path>& files, const json& opts, const Log& log);
// One PDF's pages read: pages with their own text kept, the others read by Tesseract at 300 dpi;
// "<stem>_searchable.pdf" or "<stem>_text.txt". The first page Tesseract can't read (in page
// order) ends the run with a ToolError.
fs::path ocr_pdf(const fs::path& file, const json& opts, const Log& log);

}  // namespace vm::intake
