// SPDX-License-Identifier: AGPL-3.0-or-later
// One text per page per document state, read once for everyone who wants a page's text: search,
// Ask and the letter card (through the AI's document reader), the personal-number finder and the
// table finder. A state is the tab's document and its change count; a change or an undo makes a
// new one. The pages are read on several threads from a copy of the state's bytes
// (src/pdf/page_work.h), outside the lock over documents, which is taken only to take the bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame/bridge.h"

namespace vm {

// What is kept of one page's text: MuPDF's text page with its default options, read once.
struct PageText {
  std::string plain;     // MuPDF's plain text of it
  std::string search;    // every line's letters then a blank, inside the media box (UTF-8)
  std::string squeezed;  // `squeezed` of that (src/frame/reading.h)
  // What the installed preparer made of it (the plain text when none is installed); none when
  // the preparer found the text to be junk.
  std::optional<std::string> prepared;
};

// Makes a feature's own text of a page from its text page and plain text while the page is
// being read: on a worker thread, with the worker's copy of the page, so it must be safe to run
// for several pages at once and touch nothing but them. Answers none for a page of junk text.
// May throw; the page's read then fails.
using PagePreparer = std::function<std::optional<std::string>(fz_page* page, fz_stext_page* text, const std::string& plain)>;
// Installed once by the composition root (src/app/features.cpp).
void use_page_preparer(PagePreparer preparer);

class PageTextStore : public Feature {
 public:
  using Feature::Feature;
  void add_operations(Operations&) override {}
  static PageTextStore& of(Bridge& bridge);

  // Every page's text of a state, in page order.
  struct Texts {
    std::shared_ptr<const std::vector<PageText>> pages;
    const void* model = nullptr;  // the state read
    unsigned changes = 0;
  };
  // The current tab's document as it stands, read now if this state has not been read yet; a
  // call that comes while the same state is being read waits for that read. Throws ValueError
  // "No document is open.", MupdfError, std::runtime_error when the program is ending.
  Texts texts();

  // Runs `use(i, page, text)` for each page of `pages` of the current tab's document, on the
  // worker threads, with the text page the store reads (and keeps what it reads when this state
  // has not been read yet). `use` must be safe to run for different pages at once and must keep
  // nothing MuPDF made. Throws as texts() does; ValueError "There is no such page." for a page
  // that is not there.
  using PageUse = std::function<void(int i, fz_page* page, fz_stext_page* text)>;
  void read(const std::vector<int>& pages, const PageUse& use);

  // Pages whose text was extracted since the Bridge started (tests count them).
  size_t extractions() const { return extractions_.load(); }

 private:
  // What is kept of a state. Its pages are written only while not all known, and handed out
  // only once all are.
  struct Kept {
    std::vector<PageText> pages;
    std::vector<bool> known;
    size_t known_count = 0;
    bool reading = false;  // a read of every page is under way
  };
  struct State {
    const void* model = nullptr;
    unsigned changes = 0;
    std::shared_ptr<Kept> kept;
  };
  struct Taken {
    const void* model = nullptr;
    unsigned changes = 0;
    int page_count = 0;
    std::shared_ptr<Kept> kept;
    std::string bytes;
  };
  // What is kept of that state of the tab's document, made afresh when the tab held another.
  // Under lock_.
  std::shared_ptr<Kept> kept_of(const std::string& tab, const Taken& t);
  // Reads `pages` of a taken state on the workers, keeping what it reads.
  void extract(const Taken& t, const std::vector<int>& pages, const PageUse* use);

  std::mutex lock_;
  std::condition_variable read_done_;
  std::map<std::string, State> states_;  // by tab id
  std::atomic<size_t> extractions_{0};
};

// The search text of a text page as PageText::search has it.
std::string search_text(fz_stext_page* text);

}  // namespace vm
