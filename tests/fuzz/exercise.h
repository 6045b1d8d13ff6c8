// One broken file through the calls a person makes on an opened document: open, draw, layout,
// search, every kind of mark on the first pages, and a save. Shared by the fuzzer and by the
// corpus replay that ctest runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzing {

// Sets up a private home folder; call once per process.
void start();

// Runs the calls on `data` as a PDF file. Returns normally whatever the data holds; a crash,
// a hang or a sanitizer report is the finding.
// Answers whether the data opened as a document. With `save_problem`, what went wrong with the
// save is put there ("" when the save answered without an error and its copy reopened).
bool exercise(const uint8_t* data, size_t size, std::string* save_problem = nullptr);

// Whether MuPDF itself writes the data's document (opened from the bytes, written with
// clean-up level 2, as `mutool clean -gg` does): a save refused where it can't is no fault.
bool mupdf_writes(const uint8_t* data, size_t size);

}  // namespace fuzzing
