// What all of MuPDF's memory may come to, which pictures decoded outside MuPDF are held to too.
#pragma once

#include <cstddef>

namespace vm::pdf {

// A quarter of the machine's memory, at least 1 GB. Does not throw.
size_t memory_budget();

}  // namespace vm::pdf
