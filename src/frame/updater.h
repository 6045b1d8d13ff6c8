// The self-install of a newer version: fetching it in the background, checking it, and the
// helper that puts it in place once the program has quit.
//
// A copy installs itself only when it runs from a per-user install, <root>/<version>/ with
// <root>/current a link to that folder. An update is a "<stem>-<version>.tar.gz" with one top
// folder; it counts only when an Ed25519 signature by one of the brand's keys covers its
// version, SHA-256 and size (the statement), its bytes match, and its members are plain files
// and folders of the same app at that version. Nothing downloaded runs before both checks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vm::update {

using json = nlohmann::json;
namespace fs = std::filesystem;

inline constexpr uint64_t MAX_BYTES = 900000000;        // the largest download accepted
inline constexpr uint64_t MAX_UNPACKED = 2000000000;    // the most an update may unpack to
inline constexpr size_t CHUNK = 1048576;                // read size of downloads and hashes
inline constexpr double DOWNLOAD_TIMEOUT = 30;          // seconds, connecting and each read
inline constexpr int MAX_REDIRECTS = 5;
inline constexpr int QUIT_WAIT_MS = 60000;              // how long the helper waits for the app

// The update check's comparison: tuples padded with zeros to four numbers; where all compared
// numbers agree the longer tuple is the greater. -1, 0 or 1.
int compare_check(const std::string& a, const std::string& b);
// The updater's comparison: trailing zeros dropped, a shorter tuple before a longer one that
// starts the same way. Both give the same order for versions of at most four numbers.
int compare_versions(const std::string& a, const std::string& b);
// Whether a version text (trimmed) may name files: [vV]*\d{1,9}(\.\d{1,9}){0,3}.
bool version_names_path(const std::string& version);

// Whether an address may be fetched or offered: https, or http to this computer (127.0.0.1,
// ::1, localhost), judged on the scheme and host as libcurl's URL parser reads them.
bool address_ok(const std::string& url);
// `reference` resolved against `base` (a relative link on the manifest's page); "" when either
// doesn't parse.
std::string resolve(const std::string& base, const std::string& reference);

// The updates folder, updates/ in the config folder.
fs::path updates_dir();
// The folder of the running program.
fs::path running_app();
// (true, "") when the copy in `app` can replace itself, else (false, the reason).
std::pair<bool, std::string> can_install(const fs::path& app, const std::vector<std::string>& keys);

// What an update's signature covers.
std::string statement(const std::string& stem, const std::string& version, const std::string& sha256, uint64_t size);
// Whether `signature` (base64) is an Ed25519 signature of `text` by one of `keys` (base64).
bool signature_ok(const std::string& text, const std::string& signature, const std::vector<std::string>& keys);

// Unpacks the tar.gz into `into` (made afresh), its one top folder left out. Only regular files
// and folders with relative names inside that folder, MAX_UNPACKED at most; modes kept. Throws
// std::runtime_error with the reason; `into` is gone again after a failure.
void unpack(const fs::path& archive, const fs::path& into, const std::atomic<bool>* stop = nullptr);

// The SHA-256 of a file in lower-case hexadecimal, read in CHUNK pieces; "" when unreadable.
std::string file_sha256(const fs::path& file);

struct UpdaterSetup {
  std::string current;             // the running version
  std::optional<fs::path> app;     // the running copy's folder; none: a development run
  fs::path folder;                 // the updates folder
  std::vector<std::string> keys;   // the brand's update keys
  std::string name;                // the brand's name: an update must carry the same
  std::string stem;                // the file stem of updates and their statements
  std::string program;             // the program's file name inside a copy
  fs::path helper;                 // the program that installs (this program's own file)
};

// This run's setup from the brand and the running program.
UpdaterSetup default_setup();

class Updater {
 public:
  explicit Updater(UpdaterSetup setup);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  const UpdaterSetup& setup() const { return setup_; }
  // A copy of the state record.
  json status() const;
  std::pair<bool, std::string> possible() const;
  // Starts or joins the download of info's version (`version`, `file`, `sha256`, `size`,
  // `signature`); the state record, or {state: "unavailable", why}.
  json start(const json& info);
  // A copy of the ready record, or null.
  json ready() const;
  // Restores a ready update an earlier run left, or clears what it left.
  void startup();
  // Starts the installer helper once, waiting for process `pid` (this one unless given); true
  // when it started.
  bool install_on_exit(bool relaunch = true, pid_t pid = 0);
  // Waits for the download thread (tests).
  void join();

 private:
  void fetch(std::string version, std::string address, std::string sha256, uint64_t size, std::string signature);
  void download(const std::string& version, std::string address, const std::string& sha256, uint64_t size,
                const fs::path& target);
  void set_state(json state);
  void tidy(const std::optional<std::string>& keep);
  // The ready record in ready.json when it is whole and its statement verifies; null otherwise.
  json read_ready() const;
  fs::path target_for(const std::string& version) const;

  UpdaterSetup setup_;
  mutable std::mutex lock_;
  json state_ = {{"state", "idle"}};
  json ready_;
  std::thread thread_;
  std::atomic<bool> running_ = false;
  std::atomic<bool> stopping_ = false;
  bool spawned_ = false;
};

// The helper's own run (`<program> --install-update <updates folder>`): waits for the app whose
// pidfd it holds as descriptor 3, puts the ready version in place beside the running one,
// switches `current` to it and starts it. Its lines go to standard output (install.log).
int install_main(const fs::path& folder);

}  // namespace vm::update
