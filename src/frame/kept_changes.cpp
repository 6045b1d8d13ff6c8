/*
 * Keeps copies of unsaved changes on disk and offers them when the same document is opened again.
 * KeptMarks stores a PDF and a JSON record under the document's key; KeptChanges decides when to
 * write them. kept_soon() sets a timer on the tab, and one background thread, run(), waits for the
 * earliest timer and calls keep_now() for that tab. kept_after_open() sets the key and the offer;
 * an open offer blocks further keeping until kept_restore(), kept_discard() or kept_saved() clears
 * it. lock_ guards the timers and stopping_, while the bridge's lock is held for work on the
 * document.
 */
#include "frame/kept_changes.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/errors.h"
#include "frame/docmemory.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "pdf/pdf_model.h"

namespace vm {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kDay = 86400.0;
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Wall-clock time, because the value is stored and compared in later runs; the timers use the
// steady Clock instead.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The key becomes a file name, so it may hold nothing but digits and a to f: no slash or dot can
// get into the path.
bool good_kept_key(const std::string& key) {
  return !key.empty() && key.size() <= 128 &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool usable(const std::optional<std::string>& key) { return key && good_kept_key(*key); }

// The whole document, cleaned of unused objects and deflated; never encrypted (nothing is kept
// for a document with a password).
std::string kept_bytes(const pdf::PdfModel& m) {
  using namespace pdf;
  Buffer buf(guarded<fz_buffer*>([](fz_context* c) { return fz_new_buffer(c, 64 * 1024); }));
  Output out(guarded<fz_output*>([&](fz_context* c) { return fz_new_output_with_buffer(c, buf.get()); }));
  pdf_write_options o = pdf_default_write_options;
  o.do_garbage = 1;
  o.do_compress = 1;
  o.do_encrypt = PDF_ENCRYPT_NONE;
  guard([&](fz_context* c) {
    pdf_write_document(c, m.doc(), out.get(), &o);
    // Closing flushes what the output still holds, so it has to happen before the buffer is read.
    fz_close_output(c, out.get());
  });
  return to_string(buf.get());
}

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

// The environment variable counts only when its whole text is a number above 0 and at most 3600:
// "5" gives 5 seconds, while "5s", "0" and "4000" fall back to KEEP_AFTER.
double keep_after() {
  if (const char* v = std::getenv("VORLANE_KEEP_AFTER")) {
    char* end = nullptr;
    double s = std::strtod(v, &end);
    if (end != v && *end == '\0' && s > 0 && s <= 3600) return s;
  }
  return KEEP_AFTER;
}

// Compares calendar days, not 24-hour spans: a time of 23:50 seen at 00:10 reads "yesterday
// 23:50".
std::string when_label(double time, double now) {
  std::time_t t = static_cast<std::time_t>(std::floor(time)), n = static_cast<std::time_t>(std::floor(now));
  std::tm at{}, today{};
  localtime_r(&t, &at);
  localtime_r(&n, &today);
  std::tm yesterday = today;
  // Day 0 is allowed here: mktime turns 0 March into the last day of February. An isdst of -1
  // makes it work out summer time for that day itself.
  yesterday.tm_mday -= 1;
  yesterday.tm_isdst = -1;
  std::mktime(&yesterday);
  auto same_day = [](const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
  };
  std::string clock = two(at.tm_hour) + ":" + two(at.tm_min);
  if (same_day(at, today)) return "today " + clock;
  if (same_day(at, yesterday)) return "yesterday " + clock;
  return std::to_string(at.tm_mday) + " " + kMonths[at.tm_mon] + " " + clock;
}

// ---- the store ----

KeptMarks::KeptMarks(const fs::path& config_dir) : dir_(config_dir / "kept") {}

// An empty key or empty bytes are ignored, but a malformed key throws.
void KeptMarks::keep(const std::string& key, const std::string& bytes, const std::string& name) {
  if (key.empty() || bytes.empty()) return;
  if (!good_kept_key(key)) throw ValueError("bad document key");
  // Static because a KeptMarks is made afresh for each use, so a mutex in the object would not be
  // shared.
  static std::mutex writing;  // two tabs of files with the same contents share a key
  std::lock_guard hold(writing);
  // The PDF goes first: for a new key, an interruption between the two writes leaves no record,
  // and info() then reports nothing.
  replace_file(dir_ / (key + ".pdf"), bytes);
  json record = {{"name", name}, {"time", now_seconds()}};
  replace_file(dir_ / (key + ".json"), record.dump(-1, ' ', true, json::error_handler_t::replace));
  prune();
}

// Null unless the record can be read, its PDF exists and it is within MAX_DAYS. Age is taken from
// the time in the record, whereas prune() goes by the file's modification time.
json KeptMarks::info(const std::optional<std::string>& key) const {
  if (!usable(key)) return nullptr;
  auto text = read_file(dir_ / (*key + ".json"));
  if (!text) return nullptr;
  json record = json::parse(*text, nullptr, false);
  if (!record.is_object() || !record.contains("time") || !record["time"].is_number()) return nullptr;
  std::error_code ec;
  if (!fs::is_regular_file(dir_ / (*key + ".pdf"), ec)) return nullptr;
  double time = record["time"].get<double>();
  if (now_seconds() - time > MAX_DAYS * kDay) return nullptr;
  std::string name = record.contains("name") && record["name"].is_string() ? record["name"].get<std::string>() : "Document.pdf";
  return {{"name", name}, {"time", time}};
}

// Opens the copy once as a trial, so that a damaged or locked file gives nullopt here, before the
// caller touches its document.
std::optional<std::string> KeptMarks::data(const std::optional<std::string>& key) const {
  if (info(key).is_null()) return std::nullopt;
  fs::path file = dir_ / (*key + ".pdf");
  try {
    pdf::PdfModel probe(file.string());
    if (probe.needs_password()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return read_file(file);
}

// Removal errors are ignored. The PDF goes first, so if the record stays behind, info() still
// finds nothing to offer.
void KeptMarks::forget(const std::optional<std::string>& key) {
  if (!usable(key)) return;
  std::error_code ec;
  fs::remove(dir_ / (*key + ".pdf"), ec);
  fs::remove(dir_ / (*key + ".json"), ec);
}

void KeptMarks::prune() {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  const auto too_old = std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::duration<double>(MAX_DAYS * kDay));
  std::vector<std::pair<fs::file_time_type, fs::path>> kept;
  // If the folder cannot be listed, ec is set and the loop is skipped.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    auto when = fs::last_write_time(it->path(), tec);
    if (tec) continue;
    const fs::path& p = it->path();
    if (p.extension() == ".json") {
      kept.emplace_back(when, p);
    } else if (p.extension() == ".tmp" && now - when > std::chrono::hours(24)) {
      fs::remove(p, tec);  // left by a write that never finished (the program was killed)
    }
  }
  // Newest first, so the index below is a record's rank: it stays if it is among the first
  // MAX_KEPT and also young enough. Its PDF is removed along with it.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i < MAX_KEPT && now - kept[i].first <= too_old) continue;
    fs::path pdf = kept[i].second;
    pdf.replace_extension(".pdf");
    std::error_code dec;
    fs::remove(kept[i].second, dec);
    fs::remove(pdf, dec);
  }
}

// ---- the feature ----

KeptChanges::~KeptChanges() { stop(); }

void KeptChanges::add_operations(Operations& ops) {
  ops.add("kept_restore", this, &KeptChanges::kept_restore, {});
  ops.add("kept_discard", this, &KeptChanges::kept_discard, {{"unsaved_too", false}});
}

// The join is done without lock_, which run() needs in order to finish. A write in progress is
// waited for, and keep_now() takes the bridge's lock, so the caller must not hold that lock.
void KeptChanges::stop() {
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Clears a timer that is still pending; a write already under way is not stopped.
void KeptChanges::cancel(Tab& tab) {
  std::lock_guard hold(lock_);
  tab.kept_timer.reset();
}

void KeptChanges::kept_soon() {
  Tab& t = bridge_.tab();
  if (!t.kept_key || t.password || t.kept_offered) return;
  std::lock_guard hold(lock_);
  // Never postponed: a page that keeps asking for the document's record must not hold a change
  // back for longer than the delay.
  if (stopping_ || t.kept_timer) return;
  // With a delay of 10 seconds, calls at second 0 and second 8 lead to one write, due at second
  // 10.
  t.kept_timer = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(keep_after()));
  // The thread is started by the first change that needs it, and serves the tabs from then on.
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake_.notify_all();
}

// Scans the open tabs for a timer that is due and otherwise sleeps until the earliest one, or
// until notified if there is none. After a write it scans again, since other timers may have run
// out meanwhile.
void KeptChanges::run() {
  std::unique_lock hold(lock_);
  while (!stopping_) {
    const auto now = Clock::now();
    // Shared ownership keeps the tab alive while lock_ is released, even if it is closed in that
    // time.
    std::shared_ptr<Tab> due;
    std::optional<Clock::time_point> next;
    for (const auto& t : bridge_.open_tabs()) {
      if (!t->kept_timer) continue;
      if (*t->kept_timer <= now) {
        due = t;
        break;
      }
      if (!next || *t->kept_timer < *next) next = t->kept_timer;
    }
    if (due) {
      // Released because keep_now() calls cancel(), which takes lock_ itself, and so that
      // kept_soon() need not wait through a whole write.
      hold.unlock();
      try {
        bridge_._pinned([this] { keep_now(); }, due);
      } catch (const std::exception& e) {
        log::error(std::string("keeping unsaved changes\n") + e.what());
      }
      hold.lock();
      continue;
    }
    if (next)
      wake_.wait_until(hold, *next);
    else
      wake_.wait(hold);
  }
}

void KeptChanges::keep_now() {
  auto t = bridge_.current_tab();
  // Cleared before the document is written: a change made afterwards can then set a new timer,
  // where kept_soon() would otherwise find the old one and return.
  cancel(*t);
  try {
    std::lock_guard hold(bridge_.lock());
    // Checked again because the document may have been saved or closed since the timer was set.
    if (!t->kept_key || t->password || t->kept_offered || !t->model || !t->model->dirty) return;
    std::string name = t->source ? fs::path(*t->source).filename().string()
                       : !t->model->path.empty() ? fs::path(t->model->path).filename().string()
                                                 : "Document.pdf";
    KeptMarks(config_dir()).keep(*t->kept_key, kept_bytes(*t->model), name);
  } catch (const std::exception& e) {
    log::error(std::string("keeping unsaved changes\n") + e.what());
  }
}

// Needs the tab's password and doc_key to be set already. A document with a password gets no key,
// so nothing is offered or kept for it.
json KeptChanges::kept_after_open() {
  Tab& t = bridge_.tab();
  t.kept_key = t.password ? std::nullopt : t.doc_key;
  json found = KeptMarks(config_dir()).info(t.kept_key);
  // While this is true neither kept_soon() nor keep_now() goes ahead, so new changes cannot
  // overwrite the offered copy, which has the same key.
  t.kept_offered = !found.is_null();
  if (found.is_null()) return nullptr;
  return {{"when", when_label(found["time"].get<double>(), now_seconds())}, {"name", found["name"]}};
}

// Saving changes the contents and with them the key, so the copy under the old key is dropped and
// a new key is taken from the saved file. If that fails the key stays empty and nothing more is
// kept for now.
void KeptChanges::kept_saved(const std::string& path) {
  Tab& t = bridge_.tab();
  KeptMarks store(config_dir());
  store.forget(t.kept_key);
  t.kept_offered = false;
  cancel(t);
  t.kept_key.reset();
  if (!t.password) {
    try {
      t.kept_key = fingerprint(path);
    } catch (const std::exception& e) {
      log::warning(std::string("fingerprint\n") + e.what());
    }
  }
  // An earlier copy stored under the new key would otherwise be offered when the saved file is
  // next opened.
  store.forget(t.kept_key);
}

json KeptChanges::kept_restore() {
  std::lock_guard hold(bridge_.lock());
  PdfModel& m = bridge_._need_doc();
  Tab& t = bridge_.tab();
  auto bytes = KeptMarks(config_dir()).data(t.kept_key);
  if (!bytes) throw UserError("Those changes aren't kept any more.");
  const bool was_dirty = m.dirty;
  // The snapshot makes the restore a step that undo can take back; was_dirty is read before it so
  // that a failure can put the flag back.
  m.snapshot();
  try {
    m.restore(*bytes);
  } catch (const std::exception& e) {
    // The document was not replaced: take the step back so that undo does not repeat it.
    m.undo_stack.pop_back();
    m.dirty = was_dirty;
    log::error(std::string("putting back unsaved changes\n") + e.what());
    throw UserError("Those changes aren't kept any more.");
  }
  // Keeping can resume from here. The stored copy is not deleted by restoring; a later save or
  // discard does that.
  t.kept_offered = false;
  json info = bridge_._info();
  info["restored"] = true;
  info["status"] = "Your unsaved changes are back. Save to keep them - Undo goes back to the file as it is.";
  return info;
}

// With unsaved_too the model is marked as unchanged, so keep_now() has nothing to write. Otherwise
// changes made while the offer was open still need keeping, and kept_soon() sets a timer for them.
json KeptChanges::kept_discard(bool unsaved_too) {
  auto t = bridge_.current_tab();
  cancel(*t);
  std::lock_guard hold(bridge_.lock());
  // Done under the bridge's lock: a keep_now() in the middle of writing finishes first, and its
  // files are then removed.
  KeptMarks(config_dir()).forget(t->kept_key);
  // Has to come before kept_soon(), which returns at once while an offer is open.
  t->kept_offered = false;
  if (t->model && unsaved_too)
    t->model->dirty = false;
  else if (t->model && t->model->dirty)
    kept_soon();
  return {{"ok", true}};
}

}  // namespace vm
