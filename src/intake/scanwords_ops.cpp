// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/scanwords_ops.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "editing/edit_result.h"
#include "frame/log.h"
#include "frame/programs.h"
#include "intake/scanwords.h"
#include "pdf/encode.h"

namespace vm::intake {

namespace sw = scanwords;

namespace {

// Runs the background job that reads the words in scanned pages and writes them into the document.
// A start call fixes the pages, the engine and the document's state in a Job and hands it to a
// thread; reader threads then draw and read pages side by side, and the results are written
// together at the end under the lock over documents. Progress and the result travel through the
// tab's scanjob record, which the status call polls. Where locks nest, the bridge's lock comes
// first and lock_ or the job's own mutex second.
const char* kChanged = "The document changed while its words were being read, so nothing was changed. Try again.";

// The whole numbers of the list in range, order and repeats kept.
std::vector<int> pages_in(const json& list, int count) {
  std::vector<int> out;
  for (const json& v : list) {
    if (!v.is_number()) continue;
    double d = v.get<double>();
    // With a count of 5, the list [0, 4, 5, 1.5, -1, "2", 4] gives [0, 4, 4]. The range is checked
    // on the double, because casting a value that doesn't fit an int is undefined.
    if (d != std::floor(d) || d < 0 || d > count - 1) continue;
    out.push_back(static_cast<int>(d));
  }
  return out;
}

}  // namespace

// What one job is bound to, fixed when it starts. The shared pointer keeps the tab and its record
// alive for as long as the job runs. `model` is only compared with the tab's present model, never
// followed, so it may outlive what it points to.
struct ScanWordsMixin::Job {
  std::shared_ptr<Tab> tab;
  std::vector<int> pages;
  std::string engine;
  const PdfModel* model = nullptr;
  unsigned generation = 0, mark = 0;
  std::shared_ptr<std::atomic<bool>> stop;
};

void ScanWordsMixin::add_operations(Operations& ops) {
  ops.add("scan_pages", this, &ScanWordsMixin::scan_pages, {});
  ops.add("scan_words_start", std::function<json(json)>([this](json pages) { return scan_words_start(pages); }),
          {{"pages", nullptr}});
  ops.add("scan_words_status", this, &ScanWordsMixin::scan_words_status, {});
  ops.add("scan_words_stop", this, &ScanWordsMixin::scan_words_stop, {});
}

// A start asks for a fresh flag, so a Stop meant for an earlier job can't end the new one; that
// earlier job still holds its own flag through the shared pointer.
std::shared_ptr<std::atomic<bool>> ScanWordsMixin::stop_flag(const std::string& tab, bool fresh) {
  std::lock_guard hold(lock_);
  auto& f = stops_[tab];
  if (!f || fresh) f = std::make_shared<std::atomic<bool>>(false);
  return f;
}

ScanWordsMixin::Scanned ScanWordsMixin::scanned_pages() {
  std::string id;
  // A pass is dropped when the document changes or another tab comes to the front. The first three
  // such passes start over and the fourth throws, so steady editing can't keep this looping.
  for (int attempt = 0;; ++attempt) {
    Scanned found;
    int count = 0;
    {
      std::lock_guard hold(bridge_.lock());
      PdfModel& m = bridge_._need_doc();
      id = bridge_.tab().id;
      found.model = &m;
      found.changes = m.changes();
      count = m.page_count();
      std::lock_guard mine(lock_);
      auto it = scanned_.find(id);
      // A remembered list counts only while both the model and its edit mark match; otherwise the
      // pages are searched again.
      if (it != scanned_.end() && it->second.model == found.model && it->second.changes == found.changes)
        return it->second;
    }
    // Page by page, so that a long document never holds the lock for long.
    bool moved = false;
    for (int i = 0; i < count && !moved; ++i) {
      std::lock_guard hold(bridge_.lock());
      Tab& t = bridge_.tab();
      if (!t.model || t.model.get() != found.model || t.model->changes() != found.changes) {
        moved = true;
        break;
      }
      if (sw::is_scan(*t.model, i)) found.pages.push_back(i);
    }
    if (moved && attempt < 3) continue;
    if (moved) throw UserError(kChanged);
    std::lock_guard mine(lock_);
    scanned_[id] = found;
    return found;
  }
}

json ScanWordsMixin::scan_pages() {
  Scanned s = scanned_pages();
  json engine = nullptr;
  if (!s.pages.empty())
    if (auto e = sw::default_engine()) engine = *e;
  return {{"pages", s.pages}, {"engine", engine}};
}

json ScanWordsMixin::scan_words_start(const json& pages) {
  if (!pages.is_null() && !pages.is_array()) throw ArgumentError("expected a list");
  {
    std::lock_guard hold(bridge_.lock());
    if (bridge_.tab().scanjob.value("running", false)) return {{"running", true}};
  }
  auto engine = sw::default_engine();
  if (!engine)
    throw UserError("Reading the words in a scan needs the free Tesseract add-on - install tesseract-ocr from your software centre.");
  std::optional<Scanned> scanned;
  if (pages.is_null()) scanned = scanned_pages();

  auto job = std::make_shared<Job>();
  std::lock_guard hold(bridge_.lock());
  Tab& t = bridge_.tab();
  // Asked a second time because the lock was free while the engine and the scans were looked up,
  // and another call may have started a job meanwhile.
  if (t.scanjob.value("running", false)) return {{"running", true}};
  PdfModel& m = bridge_._need_doc();
  // Indexes found on one state of the document may point at other pages in another state.
  if (scanned && (scanned->model != &m || scanned->changes != m.changes())) throw UserError(kChanged);
  job->pages = scanned ? scanned->pages : pages_in(pages, m.page_count());
  if (job->pages.empty()) throw UserError("There are no scanned pages here.");
  job->tab = bridge_.current_tab();
  job->engine = *engine;
  job->model = &m;
  job->generation = m.generation();
  job->mark = m.changes();
  job->stop = stop_flag(t.id, true);
  int total = static_cast<int>(job->pages.size());
  t.scanjob = {{"running", true}, {"done", 0}, {"total", total}, {"stop", false}, {"result", nullptr}};
  bridge_._thread([this, job] { _scan_words_run(job); });
  return {{"running", true}, {"total", total}};
}

json ScanWordsMixin::scan_words_status() {
  std::lock_guard hold(bridge_.lock());
  json& rec = bridge_.tab().scanjob;
  bool running = rec.value("running", false);
  json out = {{"running", running}, {"done", rec.value("done", 0)}, {"total", rec.contains("total") ? rec["total"] : json()}};
  if (!running && rec.contains("result") && !rec["result"].is_null()) {
    out["result"] = rec["result"];
    rec["result"] = nullptr;
  }
  return out;
}

json ScanWordsMixin::scan_words_stop() {
  std::string id;
  {
    std::lock_guard hold(bridge_.lock());
    Tab& t = bridge_.tab();
    // The wish to stop is left in two places: in the record, which the page loop reads under the
    // lock, and in the flag, which the readers poll without it.
    t.scanjob["stop"] = true;
    id = t.id;
  }
  stop_flag(id, false)->store(true);
  return {{"ok", true}};
}

void ScanWordsMixin::_scan_words_run(const std::shared_ptr<Job>& job) {
  json result;
  // The caller has long returned, so failures become the job's result. The first two kinds pass on
  // their own text; the last gives a general sentence and keeps the details for the log.
  try {
    result = read_and_write(job);
  } catch (const UserError& e) {
    log::info(std::string("scan words: ") + e.what());
    result = {{"error", e.what()}};
  } catch (const sw::ScanError& e) {
    log::error(std::string("scan words:\n") + e.what());
    result = {{"error", e.what()}};
  } catch (const std::exception& e) {
    log::error(std::string("scan words:\n") + e.what());
    result = {{"error", "The words couldn't be read, so nothing was changed."}};
  }
  std::lock_guard hold(bridge_.lock());
  // Both fields change under one hold of the lock, so a status call never sees a finished job
  // without its result.
  job->tab->scanjob["result"] = result;
  job->tab->scanjob["running"] = false;
}

json ScanWordsMixin::read_and_write(const std::shared_ptr<Job>& job) {
  Tab& t = *job->tab;
  const size_t n = job->pages.size();
  struct Got {
    bool read = false;
    std::vector<sw::ReadLine> lines;
  };
  std::vector<Got> got(n);
  std::mutex mu;
  std::condition_variable cv;
  unsigned in_flight = 0;
  int failed = 0, done = 0;
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  auto stopping = [&] { return job->stop->load() || bridge_.stopping(); };
  // Counts one page as dealt with, read or failed. `mu` is released before the bridge's lock is
  // taken: the replace callback takes the two in the opposite order, and holding both here could
  // deadlock.
  auto finished = [&](bool failure) {
    int now;
    {
      std::lock_guard hold(mu);
      if (failure) ++failed;
      now = ++done;
    }
    std::lock_guard hold(bridge_.lock());
    t.scanjob["done"] = now;
  };
  // Reads the tab's model, so call it with the lock over documents held. It doesn't notice plain
  // edits; those show only in the edit mark, compared once before writing.
  auto same_document = [&] { return t.model && t.model.get() == job->model && t.model->generation() == job->generation; };

  bool replaced = false;
  std::vector<std::thread> readers;
  // Destroying a thread that is still joinable ends the program. This joins the readers when an
  // exception leaves the function early, before the locals they use by reference are gone.
  struct Joiner {
    std::vector<std::thread>& threads;
    ~Joiner() {
      for (auto& r : threads)
        if (r.joinable()) r.join();
    }
  } joiner{readers};

  // An undo, a redo or a restore replaces the document while its pages are read: what the readers
  // have in hand belongs to a document that is gone, so they are stopped at once by the flag Stop
  // sets, rather than left to read every page in hand first. The model tells, under its lock.
  std::atomic<bool> gone{false};
  {
    std::lock_guard doc(bridge_.lock());
    if (same_document()) {
      t.model->on_replace = [&] {
        gone = true;
        job->stop->store(true);
        {
          // Taking the mutex for a moment makes sure the page loop is either before its check of
          // stopping() or already waiting; without it the wake-up could fall between the two and
          // be missed.
          std::lock_guard wake(mu);
        }
        cv.notify_all();
      };
    } else {
      gone = true;
    }
  }
  // Forgotten again when the reading ends however it ends, unless the model told already.
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } forget{[&] {
    std::lock_guard doc(bridge_.lock());
    if (!gone && same_document()) t.model->on_replace = nullptr;
  }};
  for (size_t k = 0; k < n; ++k) {
    {
      // At most `workers` pages are in hand: with 8, the ninth waits until a reader is done. The
      // wait is cut into 200 ms pieces because a Stop sets the flag without waking anyone.
      std::unique_lock hold(mu);
      while (in_flight >= workers && !stopping()) cv.wait_for(hold, std::chrono::milliseconds(200));
    }
    if (stopping()) break;
    int page = job->pages[k];
    // Only the page's drawing commands are taken under the lock: drawing them at reading size
    // takes longer than that, and is done beside the other pages' reading, not before it.
    pdf::DisplayList list;
    double zoom = 1;
    try {
      std::lock_guard hold(bridge_.lock());
      if (t.scanjob.value("stop", false)) job->stop->store(true);
      if (job->stop->load()) break;
      if (!same_document()) {
        replaced = true;
        break;
      }
      zoom = sw::read_zoom(t.model->shape(page));
      list = t.model->display_list(page);
    } catch (const std::exception& e) {
      log::error("reading the words on page " + std::to_string(page + 1) + ":\n" + e.what());
      finished(true);
      continue;
    }
    {
      std::lock_guard hold(mu);
      ++in_flight;
    }
    // The page's own values are copied or moved in; everything else is shared by reference, which
    // holds because the readers are joined before those locals end.
    readers.emplace_back([&, k, page, zoom, list = std::move(list)]() mutable {
      bool failure = false, abandoned = false;
      try {
        std::string png;
        int w = 0, h = 0;
        {
          pdf::Picture rgb = pdf::draw(list.get(), zoom);
          // The drawing commands are dropped here and the bitmap at the end of the block, so that
          // only the PNG is kept while the page is read.
          list = pdf::DisplayList();
          w = rgb.width;
          h = rgb.height;
          png = pdf::encode_png(rgb);
        }
        // Each reader writes to its own slot only, so `got` needs no lock; it is looked at after
        // the joins.
        got[k].lines = sw::read_picture(png, w, h, job->engine, stopping);
        got[k].read = true;
      } catch (const ProgramStopped&) {
        // A reading cut short by a stop counts neither as done nor as failed.
        abandoned = true;
      } catch (const std::exception& e) {
        log::error("reading the words on page " + std::to_string(page + 1) + ":\n" + e.what());
        failure = true;
      } catch (...) {
        failure = true;
      }
      if (!abandoned) finished(failure);
      {
        std::lock_guard hold(mu);
        --in_flight;
      }
      cv.notify_all();
    });
  }
  // Joined before the lock is taken below, since a reader needs that same lock in finished() and
  // would otherwise wait forever.
  for (auto& r : readers) r.join();
  readers.clear();
  if (gone) replaced = true;
  const bool stopped = job->stop->load();

  std::lock_guard hold(bridge_.lock());
  // After a Stop the pages read so far are still written, but not after a change: the words would
  // land on a document they weren't read from.
  if (replaced || !same_document() || t.model->changes() != job->mark) throw UserError(kChanged);
  PdfModel& m = *t.model;
  std::vector<int> changed;
  int read = 0;
  // Counts pages where words were found; a page read without finding a line is neither in `read`
  // nor in `failed`.
  for (const Got& g : got)
    if (g.read && !g.lines.empty()) ++read;
  if (read > 0) {
    pdf::Attempt step(m);
    std::vector<std::pair<int, std::vector<std::vector<sw::Word>>>> words;
    std::vector<std::string> texts;
    for (size_t k = 0; k < n; ++k) {
      if (!got[k].read || got[k].lines.empty()) continue;
      int page = job->pages[k];
      pdf::PageShape s = m.shape(page);
      words.emplace_back(page, sw::to_page(s.shown_w(), s.shown_h(), got[k].lines));
      for (const auto& line : words.back().second)
        for (const auto& w : line) texts.push_back(w.text);
    }
    std::optional<sw::ScanFont> font;
    try {
      // One font is chosen for the texts of all pages together. Without one nothing is written,
      // and the step is rolled back below.
      font = sw::choose_font(texts);
    } catch (const std::exception& e) {
      for (const auto& [page, lines] : words)
        log::error("writing the words on page " + std::to_string(page + 1) + ":\n" + e.what());
    }
    if (font)
      for (const auto& [page, lines] : words) {
        try {
          // A page that fails is logged and left out of `changed`, while the others keep their
          // words.
          if (sw::write(m, page, lines, *font) > 0) changed.push_back(page);
        } catch (const std::exception& e) {
          log::error("writing the words on page " + std::to_string(page + 1) + ":\n" + e.what());
        }
      }
    if (!changed.empty())
      m.dirty = true;
    else
      step.roll_back();
  }
  std::string status = sw::message(static_cast<int>(changed.size()), read, static_cast<int>(n), stopped, failed);
  log::info("scan words: " + std::to_string(changed.size()) + " of " + std::to_string(n) + " pages (" + job->engine + ")");
  return editing::EditContract(bridge_)._done(std::nullopt, status, {{"changed", changed}});
}

}  // namespace vm::intake
