// The Bridge: the page's one object. Its operations (the table) are the page's API; its tabs
// hold the open documents; a call runs pinned to the tab it names, so that the per-tab state it
// reads and writes is that tab's whichever tab is on screen meanwhile.
//
// Lock order: the lock over documents (`lock()`, re-entrant) may be held while taking the
// small tabs lock; never the other way round. The window's thread never takes `lock()`.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/operations.h"
#include "frame/window.h"
#include "pdf/pdf_model.h"

namespace vm {

using json = nlohmann::json;
using pdf::PdfModel;

// One open document and what belongs to it.
struct Tab {
  std::string id;                      // "t<n>", never reused
  std::unique_ptr<PdfModel> model;     // null after closing
  std::optional<std::string> source;   // the file opened (or the file behind a PDF copy)
  std::optional<std::string> target;   // last saved file
  std::optional<std::string> password; // null when none
  json converted;                      // PDF copy record (from, kind, via, text_only) or null
  std::optional<std::string> doc_key;  // the document's fingerprint, key of its memory
  std::optional<std::string> kept_key; // key of its stored unsaved changes
  // When the pending keep of its unsaved changes runs; guarded by the keep timer's lock.
  std::optional<std::chrono::steady_clock::time_point> kept_timer;
  bool kept_offered = false;
  std::set<int> garbled_pages;
  json xtables;
  json ai_chat = json::array();
  json ai_turns = json::array();
  json ai_chat_doc;
  json scanjob = {{"running", false}};

  // The name shown for the tab: last saved file, else source, else model path, else Untitled.pdf.
  std::string display_name() const;
  bool dirty() const { return model && model->dirty; }
};

class Bridge;
class DocMemory;
class KeptChanges;
class Reading;

// A page-facing feature: registers its operations and reaches everything else through the Bridge.
class Feature {
 public:
  explicit Feature(Bridge& bridge) : bridge_(bridge) {}
  virtual ~Feature() = default;
  virtual void add_operations(Operations& ops) = 0;

 protected:
  Bridge& bridge_;
};

class Bridge {
 public:
  explicit Bridge(std::vector<std::string> start_files = {}, Window* window = nullptr);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // ---- the page's road ----
  // Whether the page may call `name` (the table, and the entry tab_call).
  bool is_operation(const std::string& name) const;
  // A call by name with a JSON array of arguments, as the window and the developer server get
  // it. The name must be an operation (is_operation). Never throws.
  json post(const std::string& name, const json& args);
  // The entry: runs `name` pinned to `tab`. Not wrapped itself; every operation it runs is.
  json tab_call(const json& tab, const json& name, const json& args);

  // ---- tab operations ----
  json tabs();
  json tab_switch(const std::string& tab);
  json document_info();
  json close_document();

  // ---- shared, for the features ----
  std::recursive_mutex& lock() { return lock_; }
  // The current tab: pinned to this thread, else on screen, else the blank tab.
  Tab& tab();
  std::shared_ptr<Tab> current_tab();
  PdfModel& _need_doc();  // ValueError "No document is open."
  json _info();           // the current tab's DocumentInfo
  std::optional<std::string> _on_disk();
  int _signature_count();
  std::shared_ptr<Tab> _tab_for(const std::string& path);
  std::vector<std::shared_ptr<Tab>> _unsaved_tabs();
  std::vector<std::shared_ptr<Tab>> open_tabs() const;
  void _keep_all();
  json _adopt(std::unique_ptr<PdfModel> model, std::optional<std::string> password,
              std::optional<std::string> source, json converted);
  // Runs fn with this thread pinned to `tab` (null: the current tab), restoring the pin after.
  void _pinned(const std::function<void()>& fn, std::shared_ptr<Tab> tab = nullptr);
  // Starts fn on a job thread pinned to the current tab as it is now. The Bridge waits for its
  // job threads when it ends; a long job checks `stopping()` between its steps.
  void _thread(std::function<void()> fn);
  bool stopping() const { return stopping_; }

  // The feature of that type among this Bridge's features, or null.
  template <class F>
  F* feature() const {
    for (const auto& f : features_)
      if (auto* it = dynamic_cast<F*>(f.get())) return it;
    return nullptr;
  }

  // Document memory (reading.h, docmemory.h) and kept unsaved changes (kept_changes.h), all on
  // the current tab. None of the keeping hooks throws: their failures are logged.
  DocMemory& _memory();            // the one memory store
  void _keep_now();                // stores the unsaved changes now (nothing when none)
  void _kept_soon();               // arms the keep timer; an armed one is never postponed
  json _kept_after_open();         // sets the kept key; the offer {when, name} or null
  json _read_opened();             // sets the memory key; the memory ({} when none)
  json _memory_of(const Tab& tab); // that tab's memory ({} when none)
  void _read_saved(const std::string& path);     // the saved file gets the memory (logged on failure)
  void _kept_saved(const std::string& path);     // kept changes follow the save to its key
  // Moves remembered bookmarks with their pages; throws when the memory cannot be written.
  void _bookmarks_after(const std::string& op, int i, std::optional<int> to = std::nullopt);
  json _carry_on_card();           // the home screen's carry-on-reading card, or null

  void _remember(const std::string& path);  // recent list

  Window* _window = nullptr;
  std::vector<std::string> start_files() const;
  void add_start_files(const std::vector<std::string>& files);
  std::unique_ptr<PdfModel> _pending;  // the locked document waiting for unlock (under lock())

 private:
  class Pin;
  std::shared_ptr<Tab> find_tab(const std::string& id) const;
  void set_active(const std::string& id);
  void move_pin(const std::shared_ptr<Tab>& tab);
  std::shared_ptr<Tab> new_tab();

  Operations ops_;
  std::vector<std::unique_ptr<Feature>> features_;
  KeptChanges* kept_ = nullptr;  // among features_
  Reading* reading_ = nullptr;   // among features_
  std::recursive_mutex lock_;
  mutable std::mutex tabs_lock_;
  std::vector<std::shared_ptr<Tab>> tabs_;
  std::optional<std::string> active_;
  std::shared_ptr<Tab> blank_;
  int next_tab_ = 1;
  mutable std::mutex start_lock_;
  std::vector<std::string> start_files_;
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex jobs_lock_;
  std::vector<Job> jobs_;
  std::atomic<bool> stopping_ = false;
};

}  // namespace vm
