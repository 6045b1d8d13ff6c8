// What the program remembers about each document it has shown, keyed by the fingerprint of the
// file's contents: one small record per document (page, zoom, fit, bookmarks, spread, notes),
// its AI conversation and its translations, in the `docs` folder of the config folder.
// Nothing is stored without a key; callers give none for a password-protected document.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vm {

using json = nlohmann::json;

inline constexpr size_t MAX_DOCS = 200;
inline constexpr size_t MAX_NOTES = 20000;
inline constexpr size_t MAX_TURNS = 40;
inline constexpr size_t MAX_LANGUAGES = 4;
inline constexpr size_t MAX_TRANSLATED = 2000;

// The SHA-256 of the file's whole contents, 64 lower-case hexadecimal digits, read 1 MiB at a
// time. Throws std::filesystem::filesystem_error when the file cannot be read.
std::string fingerprint(const std::filesystem::path& file);

// Whether `key` can name a document's files: exactly 64 lower-case hexadecimal digits, so that
// nothing but a fingerprint ever becomes a file name.
bool good_memory_key(const std::string& key);

// Creates the folder and its missing parents, each readable by its owner only. Throws the
// file error on failure.
void make_private_folder(const std::filesystem::path& folder);
// Writes the bytes owner-only to "<file>.<process id>.tmp" beside the file and moves that over
// the file in one step, so that a reader never sees half a file. Throws the file error.
void replace_file(const std::filesystem::path& file, const std::string& bytes);

struct Translated {
  std::string h;  // fingerprint of the page text that was translated
  std::string t;  // the translation
};

// The store. Every read-change-write of its files runs under one lock for the whole process,
// so concurrent writers (page calls, AI jobs, translation workers) never lose each other's
// changes; files are replaced in one step through a temporary file of their own.
class DocMemory {
 public:
  explicit DocMemory(const std::filesystem::path& config_dir);
  const std::filesystem::path& dir() const { return dir_; }

  // The memory record; {} without a key, for a refused key, or when missing or unreadable.
  // Does not throw.
  json load(const std::optional<std::string>& key) const;
  // Merges the known fields of `values` (an object), stamps `seen`, writes, prunes and answers
  // the record. {} and nothing written without a key. Throws ValueError "bad document key" for
  // a refused key and the file error when the write fails (the earlier file stays whole).
  json update(const std::optional<std::string>& key, const json& values = json::object());

  // The kept turns, oldest first; empty on any problem. Does not throw.
  json load_chat(const std::optional<std::string>& key) const;
  // Keeps the last MAX_TURNS turns and stamps the record; no turns deletes the file. Throws as
  // update does.
  void save_chat(const std::optional<std::string>& key, const json& turns);
  void forget_chat(const std::optional<std::string>& key);  // does not throw

  // Page index -> translation; empty on any problem. Does not throw.
  std::map<int, Translated> load_translations(const std::optional<std::string>& key,
                                              const std::string& language) const;
  // Keeps one page's translation (nothing without a key or for a blank text). Throws as update.
  void save_translation(const std::optional<std::string>& key, const std::string& language, int page,
                        const std::string& h, const std::string& text);
  void forget_translations(const std::optional<std::string>& key);  // does not throw

  // Gives `target` the memory fields, conversation and translations of `source` (when both are
  // given and differ). Throws as update does; a failure copying translations is ignored.
  void copy(const std::optional<std::string>& source, const std::optional<std::string>& target);

 private:
  std::filesystem::path file(const std::string& key, const char* suffix) const;
  void write(const std::filesystem::path& file, const json& value);
  void forget_file(const std::optional<std::string>& key, const char* suffix);
  void prune();

  std::filesystem::path dir_;
};

}  // namespace vm
