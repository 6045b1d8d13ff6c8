/*
 * Runs the page's calls against the open documents. A call enters through post, and tab_call pins
 * the calling thread to the tab it names; helpers then find their document through current_tab,
 * which asks that pin first, then the tab on screen, then the blank tab. The features add their
 * operations during construction, and the hooks for memory and kept changes pass the work on to
 * two of them. Closing and adopting a document hold lock_ and take tabs_lock_ inside it for the
 * list and the active id.
 */
#include "frame/bridge.h"

#include <cmath>
#include <filesystem>
#include <map>

#include "base/errors.h"
#include "frame/features.h"
#include "frame/kept_changes.h"
#include "frame/log.h"
#include "frame/reading.h"
#include "frame/recent.h"

namespace vm {
namespace fs = std::filesystem;

namespace {

std::string file_name(const std::string& p) { return fs::path(p).filename().string(); }

// Keeps the page sizes sent by _info short: 595.276 goes out as 595.28.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

// Each thread's pin, per Bridge (tests make several Bridges in one process).
thread_local std::map<const Bridge*, std::shared_ptr<Tab>> t_pins;

}  // namespace

std::string Tab::display_name() const {
  if (target) return file_name(*target);
  if (source) return file_name(*source);
  if (model && !model->path.empty()) return file_name(model->path);
  return "Untitled.pdf";
}

// Sets this thread's pin for a scope and puts the previous one back however the scope ends.
class Bridge::Pin {
 public:
  // Pins nest: the entry found here is remembered, and previous_ stays null when this thread had
  // none for the Bridge.
  Pin(const Bridge* b, std::shared_ptr<Tab> tab) : b_(b) {
    auto it = t_pins.find(b);
    if (it != t_pins.end()) previous_ = it->second;
    t_pins[b] = std::move(tab);
  }
  // Without a previous pin the entry is erased, so current_tab follows the tab on screen again. A
  // move_pin made inside the scope ends here too.
  ~Pin() {
    if (previous_)
      t_pins[b_] = previous_;
    else
      t_pins.erase(b_);
  }
  // A copy would put the previous pin back a second time, perhaps over one set since.
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

 private:
  const Bridge* b_;
  std::shared_ptr<Tab> previous_;
};

Bridge::Bridge(std::vector<std::string> start_files, Window* window)
    : _window(window), start_files_(std::move(start_files)) {
  // The blank tab takes the id "t1" and never joins tabs_, so the first adopted document is "t2".
  blank_ = new_tab();
  ops_.add("tabs", this, &Bridge::tabs, {});
  ops_.add("tab_switch", this, &Bridge::tab_switch, {"tab"});
  ops_.add("document_info", this, &Bridge::document_info, {});
  ops_.add("close_document", this, &Bridge::close_document, {});
  // kept_ and reading_ are still null while the features are built, so a feature's constructor
  // must not call the keep or memory hooks. Those hooks use both pointers unchecked, so
  // make_features has to supply both.
  features_ = make_features(*this);
  for (auto& f : features_) {
    f->add_operations(ops_);
    if (auto* k = dynamic_cast<KeptChanges*>(f.get())) kept_ = k;
    if (auto* r = dynamic_cast<Reading*>(f.get())) reading_ = r;
  }
}

// The keep timer works on the tabs and the lock over documents: it ends before they go.
Bridge::~Bridge() {
  // Set before the joins, so that a long job polling stopping() ends early instead of holding up
  // the exit.
  stopping_ = true;
  std::vector<Job> jobs;
  {
    std::lock_guard hold(jobs_lock_);
    jobs.swap(jobs_);
  }
  for (auto& j : jobs) j.thread.join();
  // Stopped after the jobs, since a job may still arm the keep timer through _kept_soon.
  if (kept_) kept_->stop();
}

// Only makes and numbers the tab; putting it into tabs_ is left to the caller.
std::shared_ptr<Tab> Bridge::new_tab() {
  auto t = std::make_shared<Tab>();
  std::lock_guard hold(tabs_lock_);
  t->id = "t" + std::to_string(next_tab_++);
  return t;
}

// ---- the page's road ----

bool Bridge::is_operation(const std::string& name) const { return name == "tab_call" || ops_.has(name); }

json Bridge::post(const std::string& name, const json& args) {
  if (name == "tab_call") {
    // Referred to, never copied: a call's arguments can be megabytes (a table of 100,000 rows).
    static const json none;
    // Missing positions read as null: for ["t2"] the name is null and tab_call answers "Unknown
    // action."
    auto arg = [&](size_t i) -> const json& { return args.is_array() && i < args.size() ? args[i] : none; };
    return tab_call(arg(0), arg(1), arg(2));
  }
  if (!ops_.has(name)) return error_result("Unknown action.");
  return ops_.call(name, args);
}

json Bridge::tab_call(const json& tab, const json& name, const json& args) {
  if (!name.is_string()) return error_result("Unknown action.");
  std::string op = name.get<std::string>();
  // A name with a leading underscore is refused even if it stands in the table, and tab_call can't
  // run itself.
  if (op.empty() || op[0] == '_' || op == "tab_call" || !ops_.has(op)) return error_result("Unknown action.");
  // A null, empty or non-string tab is no error: the operation runs on whatever current_tab finds.
  if (tab.is_string() && !tab.get<std::string>().empty()) {
    auto t = find_tab(tab.get<std::string>());
    if (!t) {
      json r = error_result("That document was closed.");
      r["closed"] = true;
      return r;
    }
    // t and the pin share ownership, so the Tab outlives a close_document on another thread,
    // though its model may be null by then.
    Pin pin(this, t);
    return ops_.call(op, args);
  }
  return ops_.call(op, args);
}

// ---- tabs ----

std::shared_ptr<Tab> Bridge::find_tab(const std::string& id) const {
  std::lock_guard hold(tabs_lock_);
  for (const auto& t : tabs_)
    if (t->id == id) return t;
  return nullptr;
}

// A copy, so that callers such as _keep_all can walk it without tabs_lock_, which must not be held
// while lock_ is taken.
std::vector<std::shared_ptr<Tab>> Bridge::open_tabs() const {
  std::lock_guard hold(tabs_lock_);
  return tabs_;
}

// A pinned tab is returned even after it has left tabs_. An active id that is no longer listed
// falls through to the blank tab.
std::shared_ptr<Tab> Bridge::current_tab() {
  if (auto it = t_pins.find(this); it != t_pins.end() && it->second) return it->second;
  std::lock_guard hold(tabs_lock_);
  if (active_)
    for (const auto& t : tabs_)
      if (t->id == *active_) return t;
  return blank_;
}

// The reference lasts only as long as another owner holds the tab: a pin, tabs_ or blank_.
Tab& Bridge::tab() { return *current_tab(); }

void Bridge::set_active(const std::string& id) {
  std::lock_guard hold(tabs_lock_);
  active_ = id;
}

// Does nothing on a thread without a pin; that thread follows active_, which both callers set
// first.
void Bridge::move_pin(const std::shared_ptr<Tab>& tab) {
  if (auto it = t_pins.find(this); it != t_pins.end()) it->second = tab;
}

json Bridge::tabs() {
  std::lock_guard hold(tabs_lock_);
  json list = json::array();
  for (const auto& t : tabs_) list.push_back({{"tab", t->id}, {"name", t->display_name()}, {"dirty", t->dirty()}});
  return {{"tabs", list}, {"active", active_ ? json(*active_) : json()}};
}

json Bridge::tab_switch(const std::string& id) {
  auto t = find_tab(id);
  if (!t) {
    json r = error_result("That document was closed.");
    r["closed"] = true;
    return r;
  }
  // Must come before the switch: _keep_now works on the current tab, which is still the one being
  // left.
  if (current_tab() != t) _keep_now();
  set_active(t->id);
  move_pin(t);
  // Holds a thread that had no pin to t, even if another call changes active_ meanwhile.
  Pin pin(this, t);
  std::lock_guard hold(lock_);
  json info = _info();
  info["memory"] = t->doc_key ? _memory_of(*t) : json::object();
  info["remembers"] = t->doc_key.has_value();
  return info;
}

json Bridge::document_info() {
  std::lock_guard hold(lock_);
  return _info();
}

json Bridge::close_document() {
  // Stores unsaved changes while the model still exists; after the reset below there is nothing
  // left to store.
  _keep_now();
  auto t = current_tab();
  {
    std::lock_guard hold(lock_);
    if (t != blank_) {
      // Emptied as well as removed from the list, because other threads may still hold this Tab;
      // they then find no model and _need_doc throws.
      t->model.reset();
      t->source.reset();
      t->target.reset();
      t->password.reset();
      t->converted = nullptr;
      t->doc_key.reset();
      t->kept_key.reset();
      t->xtables = nullptr;
      t->scanjob["stop"] = true;
      std::lock_guard tabs_hold(tabs_lock_);
      std::erase(tabs_, t);
      // Closing a tab in the background leaves the one on screen active.
      if (active_ == t->id) active_.reset();
    }
  }
  // Called outside the block above, because tabs() takes tabs_lock_, which is not re-entrant.
  return {{"ok", true}, {"tabs", tabs()["tabs"]}};
}

// ---- shared ----

PdfModel& Bridge::_need_doc() {
  // The reference ends when close_document resets the model, so hold lock_ while using it.
  Tab& t = tab();
  if (!t.model) throw ValueError("No document is open.");
  return *t.model;
}

json Bridge::_info() {
  PdfModel& m = _need_doc();
  Tab& t = tab();
  json pages = json::array();
  PdfModel::Description d = m.describe();
  for (const pdf::PageShape& s : d.shapes) {
    pages.push_back({{"w", round2(s.shown_w())}, {"h", round2(s.shown_h())}, {"rot", s.rotation}});
  }
  // An operation that answers with _info thereby gets its edit kept without arming the timer
  // itself.
  if (m.dirty) _kept_soon();
  return {
      {"tab", t.id},
      {"name", t.display_name()},
      {"path", m.path.empty() ? json() : json(m.path)},
      {"source", t.source ? json(*t.source) : json()},
      {"saved_to", t.target ? json(*t.target) : json()},
      {"pages", pages},
      {"dirty", m.dirty},
      {"can_undo", !m.undo_stack.empty()},
      {"can_redo", !m.redo_stack.empty()},
      {"signatures", d.signatures},
      {"locked", t.password.has_value() && !t.password->empty()},
      {"has_forms", d.has_forms},
      {"title", m.title()},
      {"converted", t.converted},
  };
}

std::optional<std::string> Bridge::_on_disk() {
  Tab& t = tab();
  std::error_code ec;
  if (t.target && fs::exists(*t.target, ec)) return t.target;
  // For a PDF copy, source names the file it was made from, so without a saved file there is no
  // PDF on disk to name.
  if (!t.converted.is_null()) return std::nullopt;
  return t.source;
}

int Bridge::_signature_count() { return _need_doc().signature_count(); }

// Compares canonical paths, so links and relative spellings match. A path that doesn't exist gives
// null, and the first matching tab wins.
std::shared_ptr<Tab> Bridge::_tab_for(const std::string& path) {
  std::error_code ec;
  fs::path wanted = fs::canonical(path, ec);
  if (ec) return nullptr;
  for (const auto& t : open_tabs()) {
    for (const auto& p : {t->source, t->target}) {
      if (!p) continue;
      fs::path resolved = fs::canonical(*p, ec);
      if (!ec && resolved == wanted) return t;
    }
  }
  return nullptr;
}

std::vector<std::shared_ptr<Tab>> Bridge::_unsaved_tabs() {
  std::vector<std::shared_ptr<Tab>> out;
  for (const auto& t : open_tabs())
    if (t->dirty()) out.push_back(t);
  return out;
}

void Bridge::_keep_all() {
  // _keep_now sees only the current tab, hence a pin for each in turn.
  for (const auto& t : open_tabs()) _pinned([this] { _keep_now(); }, t);
}

void Bridge::_pinned(const std::function<void()>& fn, std::shared_ptr<Tab> tab) {
  Pin pin(this, tab ? std::move(tab) : current_tab());
  fn();
}

void Bridge::_thread(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard hold(jobs_lock_);
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (*it->done) {
      // A finished thread must still be joined: destroying a joinable std::thread ends the
      // program. Finished jobs stay listed until the next _thread call or the destructor.
      it->thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  // The capture takes current_tab() on the calling thread; the new thread has no pin and would
  // find the tab on screen.
  jobs_.push_back({std::thread([this, tab = current_tab(), fn = std::move(fn), done] {
                     Pin pin(this, tab);
                     // An exception leaving a thread's function would end the whole program, so it
                     // is logged here.
                     try {
                       fn();
                     } catch (const std::exception& e) {
                       log::error(std::string("job failed: ") + e.what());
                     } catch (...) {
                       log::error("job failed");
                     }
                     *done = true;
                   }),
                   done});
}

json Bridge::_adopt(std::unique_ptr<PdfModel> model, std::optional<std::string> password,
                    std::optional<std::string> source, json converted) {
  std::lock_guard hold(lock_);
  // Runs before the new tab becomes current, so it stores the changes of the previous one.
  _keep_now();
  auto t = new_tab();
  {
    std::lock_guard tabs_hold(tabs_lock_);
    tabs_.push_back(t);
    active_ = t->id;
  }
  move_pin(t);
  Pin pin(this, t);
  // The path and page count are read before the move below leaves model null.
  std::string from = source ? *source : model->path;
  int pages = model->page_count();
  t->model = std::move(model);
  t->source = from;
  t->target.reset();
  // An empty password counts as none.
  if (password && !password->empty()) t->password = password;
  t->converted = std::move(converted);
  // From here on the hooks read the tab's model through the pin, so it has to be in place.
  // _read_opened also sets the doc_key that "remembers" reports.
  _remember(from);
  json memory = _read_opened();
  json kept = _kept_after_open();
  std::string line = "opened " + from + " (" + std::to_string(pages) + " pages)";
  if (!t->converted.is_null() && t->converted.contains("via"))
    line += " as a PDF copy via " + t->converted["via"].get<std::string>();
  log::info(line);
  json info = _info();
  info["memory"] = memory;
  info["remembers"] = t->doc_key.has_value();
  info["kept"] = kept;
  info["tabs"] = open_tabs().size();
  return info;
}

void Bridge::_remember(const std::string& path) { remember_recent(path); }

// ---- document memory and kept changes ----

DocMemory& Bridge::_memory() { return reading_->memory(); }
void Bridge::_keep_now() { kept_->keep_now(); }
void Bridge::_kept_soon() { kept_->kept_soon(); }
json Bridge::_kept_after_open() { return kept_->kept_after_open(); }
void Bridge::_kept_saved(const std::string& path) { kept_->kept_saved(path); }
json Bridge::_read_opened() { return reading_->read_opened(); }
json Bridge::_memory_of(const Tab& tab) { return _memory().load(tab.doc_key); }
void Bridge::_read_saved(const std::string& path) { reading_->read_saved(path); }
void Bridge::_bookmarks_after(const std::string& op, int i, std::optional<int> to) { reading_->bookmarks_after(op, i, to); }
json Bridge::_carry_on_card() { return reading_->carry_on_card(); }

std::vector<std::string> Bridge::start_files() const {
  std::lock_guard hold(start_lock_);
  return start_files_;
}

void Bridge::add_start_files(const std::vector<std::string>& files) {
  std::lock_guard hold(start_lock_);
  start_files_.insert(start_files_.end(), files.begin(), files.end());
}

}  // namespace vm
