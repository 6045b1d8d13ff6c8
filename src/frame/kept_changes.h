// Unsaved changes kept in the config folder, so that closing the program, a crash or opening
// another document never loses them for good: each document's changes are stored a few seconds
// after a change (one write for a burst) and at once when the person switches tabs, opens
// another document, closes the tab or quits; opening the same file again offers them back.
// Saving forgets them. Nothing is kept for a password-protected document, since a kept copy
// could be read without the password.
//
// The keep delay is KEEP_AFTER seconds; the environment variable VORLANE_KEEP_AFTER (seconds,
// a number above 0 and at most 3600) shortens it for tests.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "frame/bridge.h"

namespace vm {

inline constexpr double KEEP_AFTER = 6.0;
inline constexpr int MAX_DAYS = 30;
inline constexpr size_t MAX_KEPT = 20;

// The keep delay in seconds: KEEP_AFTER unless VORLANE_KEEP_AFTER says otherwise.
double keep_after();

// When something was kept, in words and local time: "today 09:12", "yesterday 09:12", else
// "4 Nov 21:30". Times are seconds since 1970.
std::string when_label(double time, double now);

// The store: the `kept` folder of the config folder, per key "<key>.pdf" (the document) and
// "<key>.json" (name and time). Keys are 1 to 128 lower-case hexadecimal digits.
class KeptMarks {
 public:
  explicit KeptMarks(const std::filesystem::path& config_dir);

  // Writes both files (the PDF first) and prunes. Nothing when the key or the bytes are empty.
  // Throws ValueError "bad document key" for a refused key, the file error when a write fails.
  void keep(const std::string& key, const std::string& bytes, const std::string& name);
  // {"name", "time"} of what is kept, or null (no key, a refused key, nothing kept, no PDF,
  // older than MAX_DAYS, anything unreadable). Does not throw.
  json info(const std::optional<std::string>& key) const;
  // The kept PDF when `info` finds it and it opens as a PDF, else nullopt. Does not throw.
  std::optional<std::string> data(const std::optional<std::string>& key) const;
  // Deletes both files; every error is ignored.
  void forget(const std::optional<std::string>& key);

 private:
  void prune();
  std::filesystem::path dir_;
};

// The page operations kept_restore and kept_discard, and the keep timer: one thread for the
// whole Bridge that waits for the earliest tab deadline (Tab::kept_timer) and keeps that tab's
// changes pinned to it. Lock order: the lock over documents, then the timer's own lock (never
// held while taking the lock over documents), then the Bridge's tabs lock.
class KeptChanges : public Feature {
 public:
  explicit KeptChanges(Bridge& bridge) : Feature(bridge) {}
  ~KeptChanges() override;
  void add_operations(Operations& ops) override;

  json kept_restore();
  json kept_discard(bool unsaved_too);

  // The Bridge's hooks (see bridge.h), all on the current tab.
  void keep_now();
  void kept_soon();
  json kept_after_open();
  void kept_saved(const std::string& path);

  // Ends the timer thread; a keep that is running finishes first. Called before the Bridge goes.
  void stop();

 private:
  void cancel(Tab& tab);
  void run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::thread thread_;
  bool stopping_ = false;
};

}  // namespace vm
