// SPDX-License-Identifier: AGPL-3.0-or-later
// Work over the pages of one document on several threads. Each worker has a context of its own
// (OwnContext, src/pdf/mupdf.h) and a copy of the document opened from the same bytes, so that
// the workers share nothing MuPDF locks; what a worker makes of a page must leave it as plain
// C++ values. Outside any lock: the bytes are all it reads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pdf/mupdf.h"

namespace vm::pdf {

// For as long as it lives, the calling thread's `ctx()` is a context of its own rather than the
// thread's clone: made with the same memory budget but sharing no locks, store or caches with the
// base. MuPDF 1.21 counts references to its objects under one lock for the whole base, so clones
// reading pages side by side spend their time waiting on each other. Everything MuPDF makes in it
// must be dropped before it goes, and nothing made in it may reach another context. One at a time
// per thread. Throws std::bad_alloc.
class OwnContext {
 public:
  explicit OwnContext(size_t store_bytes);
  ~OwnContext();
  OwnContext(const OwnContext&) = delete;
  OwnContext& operator=(const OwnContext&) = delete;

 private:
  fz_context* c_;
  fz_context* before_;
  void* credit_;  // its share of the memory budget
};

// How many workers a long document gets on this computer.
size_t page_workers();

// Runs `work(doc, i)` for every page i of `pages` on up to `workers` threads (0: page_workers()),
// no more than one per few pages. `bytes` is a whole unencrypted PDF (PdfModel::state_bytes) and
// must stay as it is until the call returns; `work` must be safe to run for different pages at
// once. `stop` is asked before each page; once it answers true no further page starts and the
// answer is false. A failure (MupdfError from opening the copy or from `work`) ends the other
// workers and is thrown once they have all ended. True when every page was done.
bool each_page(const std::string& bytes, const std::vector<int>& pages,
               const std::function<void(fz_document* doc, int i)>& work,
               const std::function<bool()>& stop = nullptr, size_t workers = 0);

// For a copy opened only to read pages (as each_page's are): takes page i's links out of its
// annotations, so that loading the page does not look up where every link goes. In a long
// manual that lookup walks the named destinations of the whole file, and it cost more than the
// page's text. Links are neither drawn nor read as text, so what is read of the page is the same.
void forget_links(fz_document* doc, int i);

}  // namespace vm::pdf
