// SPDX-License-Identifier: AGPL-3.0-or-later
#include "frame/page_texts.h"

#include <set>
#include <stdexcept>

#include "base/bidi.h"
#include "base/errors.h"
#include "base/text.h"
#include "frame/reading.h"
#include "pdf/line_order.h"
#include "pdf/page_work.h"
#include "pdf/table_finder.h"

namespace vm {

namespace {

std::mutex g_preparer_lock;
PagePreparer g_preparer;

// Hands out a copy, so the lock isn't held while a preparer runs.
PagePreparer preparer() {
  std::lock_guard hold(g_preparer_lock);
  return g_preparer;
}

// Only a letter wholly past an edge is outside: with the box starting at x0 = 0, a letter ending
// at x1 = 0 stays and one ending at -1 goes.
bool outside(const fz_rect& r, const fz_rect& box) {
  return r.x1 < box.x0 || r.x0 > box.x1 || r.y1 < box.y0 || r.y0 > box.y1;
}

}  // namespace

void use_page_preparer(PagePreparer p) {
  std::lock_guard hold(g_preparer_lock);
  g_preparer = std::move(p);
}

std::string search_text(fz_stext_page* text) {
  // Search reads letters inside the media box only, as MuPDF's clipping option would leave them.
  std::u32string out;
  const fz_rect box = text->mediabox;
  for (fz_stext_block* b = text->first_block; b; b = b->next) {
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
      // Set once a letter lies inside the box, so a line wholly outside it adds no stray blank.
      bool any = false;
      for (const fz_stext_char* ch : pdf::reading_chars(l)) {
        if (outside(fz_rect_from_quad(ch->quad), box)) continue;
        out += reading_letters(valid_code_point(ch->c));
        any = true;
      }
      if (any) out += U' ';
    }
  }
  return utf8(out);
}

PageTextStore& PageTextStore::of(Bridge& bridge) {
  auto* s = bridge.feature<PageTextStore>();
  if (!s) throw std::logic_error("the Bridge has no page text store");
  return *s;
}

// Each turn of the loop either returns finished pages, reads the missing ones itself or waits for
// the caller that is reading them. Where both locks are held, the one over documents is taken
// before lock_; keep that order, or two calls could deadlock.
PageTextStore::Texts PageTextStore::texts() {
  for (;;) {
    Taken t;
    bool wait = false;
    {
      std::lock_guard docs(bridge_.lock());
      PdfModel& m = bridge_._need_doc();
      const std::string tab = bridge_.tab().id;
      std::set<std::string> open;
      for (const auto& o : bridge_.open_tabs()) open.insert(o->id);
      t.model = &m;
      t.changes = m.changes();
      t.page_count = m.page_count();
      {
        std::lock_guard hold(lock_);
        // Forgets the states of closed tabs. A read still under way holds its Kept through its own
        // shared pointer, so erasing here doesn't pull it away.
        for (auto it = states_.begin(); it != states_.end();) it = open.count(it->first) ? std::next(it) : states_.erase(it);
        t.kept = kept_of(tab, t);
        // The pointer returned shares ownership of the whole Kept, so the pages outlive a later
        // change of state.
        if (t.kept->known_count == t.kept->pages.size())
          return {std::shared_ptr<const std::vector<PageText>>(t.kept, &t.kept->pages), t.model, t.changes};
        // Looking at the flag and setting it under one hold of lock_ makes just one caller the
        // reader; the others find it already set.
        wait = t.kept->reading;
        t.kept->reading = true;
      }
      if (!wait) {
        try {
          t.bytes = m.state_bytes();
        } catch (...) {
          // Without clearing the flag and waking the waiters, a failed read would leave them
          // asleep for good.
          std::lock_guard hold(lock_);
          t.kept->reading = false;
          read_done_.notify_all();
          throw;
        }
      }
    }
    if (wait) {
      // Another call is reading this state: its pages are these.
      std::unique_lock hold(lock_);
      // The lock over documents has been let go by now, so waiting here doesn't hold up other work
      // on them.
      read_done_.wait(hold, [&] { return !t.kept->reading; });
      if (t.kept->known_count == t.kept->pages.size())
        return {std::shared_ptr<const std::vector<PageText>>(t.kept, &t.kept->pages), t.model, t.changes};
      // The read ended with pages still missing, so start over from the current state, perhaps as
      // the reader this time.
      continue;
    }
    std::vector<int> missing;
    {
      std::lock_guard hold(lock_);
      // Pages already kept by read() are skipped: with 2 of 10 known, 8 are extracted.
      for (int i = 0; i < t.page_count; ++i)
        if (!t.kept->known[static_cast<size_t>(i)]) missing.push_back(i);
    }
    try {
      extract(t, missing, nullptr);
    } catch (...) {
      std::lock_guard hold(lock_);
      t.kept->reading = false;
      read_done_.notify_all();
      throw;
    }
    std::lock_guard hold(lock_);
    t.kept->reading = false;
    read_done_.notify_all();
    if (t.kept->known_count == t.kept->pages.size())
      return {std::shared_ptr<const std::vector<PageText>>(t.kept, &t.kept->pages), t.model, t.changes};
  }
}

// Doesn't touch the reading flag, so it can run beside texts(); if both extract a page, the first
// result is kept.
void PageTextStore::read(const std::vector<int>& pages, const PageUse& use) {
  Taken t;
  {
    std::lock_guard docs(bridge_.lock());
    PdfModel& m = bridge_._need_doc();
    const int n = m.page_count();
    for (int i : pages)
      if (i < 0 || i >= n) throw ValueError("There is no such page.");
    t.model = &m;
    t.changes = m.changes();
    t.page_count = n;
    {
      std::lock_guard hold(lock_);
      t.kept = kept_of(bridge_.tab().id, t);
    }
    t.bytes = m.state_bytes();
  }
  extract(t, pages, &use);
}

std::shared_ptr<PageTextStore::Kept> PageTextStore::kept_of(const std::string& tab, const Taken& t) {
  State& s = states_[tab];
  // A stale state gets a new Kept instead of being emptied, since earlier callers may still hold
  // the old one.
  if (!s.kept || s.model != t.model || s.changes != t.changes || s.kept->pages.size() != static_cast<size_t>(t.page_count)) {
    s = State{t.model, t.changes, std::make_shared<Kept>()};
    s.kept->pages.resize(static_cast<size_t>(t.page_count));
    s.kept->known.assign(static_cast<size_t>(t.page_count), false);
  }
  return s.kept;
}

void PageTextStore::extract(const Taken& t, const std::vector<int>& pages, const PageUse* use) {
  // Taken once, so one run prepares all its pages the same way.
  const PagePreparer prepare = preparer();
  auto work = [&](fz_document* doc, int i) {
    using namespace pdf;
    const size_t k = static_cast<size_t>(i);
    bool wanted = false;
    {
      std::lock_guard hold(lock_);
      // A known page is still loaded for `use`, but its texts aren't made again.
      wanted = !t.kept->known[k];
    }
    forget_links(doc, i);
    Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, doc, i); }));
    // Nearly every page of a long text looks like it may hold a table: its rulings come from
    // the same run as its text, so the table finder does not run the page a second time.
    Rulings rulings;
    TextPage text = text_and_rulings(page.get(), fz_stext_options{}, rulings);
    const PageRulings known(page.get(), std::move(rulings));
    ++extractions_;
    if (wanted) {
      PageText p;
      Buffer plain(guarded<fz_buffer*>([&](fz_context* c) { return fz_new_buffer_from_stext_page(c, text.get()); }));
      p.plain = to_string(plain.get());
      p.search = search_text(text.get());
      p.squeezed = squeezed(utf32(p.search));
      p.prepared = prepare ? prepare(page.get(), text.get(), p.plain) : std::optional<std::string>(p.plain);
      std::lock_guard hold(lock_);
      // Checked again because lock_ was free during the slow work; counting a page twice would
      // spoil known_count, which tells when all are ready.
      if (!t.kept->known[k]) {
        t.kept->pages[k] = std::move(p);
        t.kept->known[k] = true;
        ++t.kept->known_count;
      }
    }
    // Called without lock_, after the page is kept.
    if (use) (*use)(i, page.get(), text.get());
  };
  if (!pdf::each_page(t.bytes, pages, work, [this] { return bridge_.stopping(); }))
    throw std::runtime_error("reading the pages stopped: the program is ending");
}

}  // namespace vm
