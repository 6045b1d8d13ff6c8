// One broken file through the calls a person makes on an opened document: open, draw, layout,
// search, an annotation and a save. Shared by the fuzzer and by the corpus replay that ctest runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzing {

// Sets up a private home folder; call once per process.
void start();

// Runs the calls on `data` as a PDF file. Returns normally whatever the data holds; a crash,
// a hang or a sanitizer report is the finding.
// Answers whether the data opened as a document.
bool exercise(const uint8_t* data, size_t size);

}  // namespace fuzzing
