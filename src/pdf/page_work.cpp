// SPDX-License-Identifier: AGPL-3.0-or-later
#include "pdf/page_work.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace vm::pdf {

namespace {

// A page's fonts and pictures stay in a worker's store while it reads on; the whole base has 256 MB.
constexpr size_t kWorkerStore = size_t{48} << 20;
// Opening a copy costs about what reading a few pages does.
constexpr size_t kPagesPerWorker = 8;
constexpr size_t kMostWorkers = 6;
constexpr int kFlatTree = 256;

}  // namespace

size_t page_workers() {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(cores > 2 ? cores - 2 : 1, 1, kMostWorkers);
}

bool each_page(const std::string& bytes, const std::vector<int>& pages,
               const std::function<void(fz_document*, int)>& work, const std::function<bool()>& stop,
               size_t workers) {
  if (pages.empty()) return true;
  if (workers == 0) workers = page_workers();
  workers = std::clamp<size_t>((pages.size() + kPagesPerWorker - 1) / kPagesPerWorker, 1, workers);

  // A few runs per worker, so that one slow run does not leave the others idle at the end.
  const size_t run_length = std::max<size_t>(1, pages.size() / (workers * 4));
  std::atomic<size_t> next{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> stopped{false};
  std::mutex failure_lock;
  std::exception_ptr failure;

  auto run = [&] {
    try {
      OwnContext own(kWorkerStore);
      // The handles go before the context that made them.
      Stream stream(guarded<fz_stream*>([&](fz_context* c) {
        return fz_open_memory(c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      }));
      Document doc(guarded<pdf_document*>([&](fz_context* c) { return pdf_open_document_with_stream(c, stream.get()); }));
      // A page found by its number walks the page tree each time: on a long flat tree that
      // costs far more than reading the page, while mapping a deep one reads every page object.
      const int flat = guarded<int>([&](fz_context* c) {
        return pdf_array_len(c, pdf_dict_getp(c, pdf_trailer(c, doc.get()), "Root/Pages/Kids"));
      });
      struct TreeHeld {
        pdf_document* d = nullptr;
        ~TreeHeld() {
          try {
            if (d) guard([&](fz_context* c) { pdf_drop_page_tree(c, d); });
          } catch (...) {
          }
        }
      } tree;
      if (flat > kFlatTree) {
        guard([&](fz_context* c) { pdf_load_page_tree(c, doc.get()); });
        tree.d = doc.get();
      }
      for (;;) {
        if (ended.load()) break;
        // Runs of neighbouring pages: a copy then reads each part of the file (object streams,
        // fonts) about once rather than every worker reading all of it.
        size_t from = next.fetch_add(run_length);
        if (from >= pages.size()) break;
        for (size_t k = from; k < std::min(pages.size(), from + run_length) && !ended.load(); ++k) {
          if (stop && stop()) {
            stopped = true;
            ended = true;
            break;
          }
          work(&doc.get()->super, pages[k]);
        }
      }
    } catch (...) {
      std::lock_guard hold(failure_lock);
      if (!failure) failure = std::current_exception();
      ended = true;
    }
  };

  std::vector<std::thread> threads;
  try {
    for (size_t t = 1; t < workers; ++t) threads.emplace_back(run);
  } catch (...) {
    // No more threads to be had: those started and this one do the work.
  }
  run();
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
  return !stopped.load();
}

void forget_links(fz_document* doc, int i) {
  guard([&](fz_context* c) {
    pdf_document* pdf = pdf_document_from_fz_document(c, doc);
    if (!pdf) return;
    pdf_obj* page = pdf_lookup_page_obj(c, pdf, i);
    pdf_obj* annots = pdf_dict_get(c, page, PDF_NAME(Annots));
    const int n = pdf_array_len(c, annots);
    int links = 0;
    for (int k = 0; k < n; ++k)
      if (pdf_name_eq(c, pdf_dict_get(c, pdf_array_get(c, annots, k), PDF_NAME(Subtype)), PDF_NAME(Link))) ++links;
    if (links == 0) return;
    pdf_obj* kept = pdf_new_array(c, pdf, n - links);
    fz_try(c) {
      for (int k = 0; k < n; ++k) {
        pdf_obj* a = pdf_array_get(c, annots, k);
        if (!pdf_name_eq(c, pdf_dict_get(c, a, PDF_NAME(Subtype)), PDF_NAME(Link))) pdf_array_push(c, kept, a);
      }
      pdf_dict_put(c, page, PDF_NAME(Annots), kept);
    }
    fz_always(c) pdf_drop_obj(c, kept);
    fz_catch(c) fz_rethrow(c);
  });
}

}  // namespace vm::pdf
