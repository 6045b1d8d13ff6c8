// What all of MuPDF's memory may come to, which pictures decoded outside MuPDF are held to too.
#pragma once

#include <cstddef>

namespace vm::pdf {

// A quarter of the machine's memory, at least 1 GB. Does not throw.
size_t memory_budget();

// What MuPDF allocated less what it freed on this thread so far (shared contexts only). Its
// change across a piece of work is about what the work kept; more when it filled MuPDF's caches
// too. Does not throw.
long long kept_on_this_thread();

}  // namespace vm::pdf
