/*
 * Keeps up to three JSON files per document in one folder, named by the document's key: the
 * record, the conversation and the translations. The loading methods turn a missing, broken or
 * refused file into an empty value; the saving ones throw on a malformed key and hold one
 * process-wide lock from the read to the write. Saving a conversation or a translation ends in
 * update, which stamps the record and prunes the oldest documents. The lock is re-entrant because
 * these methods call one another while holding it.
 */
#include "frame/docmemory.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "frame/helpers.h"
#include "frame/settings.h"

namespace vm {
namespace fs = std::filesystem;

namespace {

using ordered = nlohmann::ordered_json;

// The names update accepts and copy carries over. A new field needs an entry here and a branch in
// merge, or it is dropped in silence. "seen" is left out, so a caller can't set it and a copied
// document gets its own stamp.
const char* const FIELDS[] = {"page", "zoom", "fit", "bookmarks", "spread", "notes"};

// One lock over every read-change-write of the store, whichever DocMemory object does it.
std::recursive_mutex& store_lock() {
  static std::recursive_mutex m;
  return m;
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool hex_only(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

template <class J>
J read_json(const fs::path& file) {
  auto text = read_file(file);
  // No text gives a null value and unparsable text a discarded one, without an exception. Neither
  // counts as an object, so the callers' is_object tests cover both.
  if (!text) return J();
  return J::parse(*text, nullptr, false);
}

bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

json sorted_bookmarks(const json& list) {
  // The set sorts and drops duplicates: [7, 2, 7, -1] becomes [2, 7].
  std::set<long long> pages;
  for (const auto& v : list) {
    if (!v.is_number_integer()) continue;
    // A huge unsigned value could turn negative or wrap when made signed, so it is cut to 100000
    // first, which the range test below then refuses.
    long long p = v.is_number_unsigned() ? static_cast<long long>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 100000))
                                         : v.get<long long>();
    if (p >= 0 && p < 100000) pages.insert(p);
  }
  return json(std::vector<long long>(pages.begin(), pages.end()));
}

// Applies one value to the record as the field's type rules say; other types are ignored.
void merge(json& record, const std::string& name, const json& value) {
  if (value.is_null()) {
    // A null clears the field. For fit the null itself is kept, so the record can tell a cleared
    // fit from one never set.
    if (name == "fit")
      record["fit"] = nullptr;
    else
      record.erase(name);
    return;
  }
  if (name == "page") {
    if (value.is_number_integer()) record[name] = value;
  } else if (name == "zoom") {
    if (value.is_number()) record[name] = value;
  } else if (name == "fit") {
    if (value.is_string()) record[name] = value;
  } else if (name == "bookmarks") {
    if (value.is_array()) record[name] = sorted_bookmarks(value);
  } else if (name == "spread") {
    if (value.is_boolean()) record[name] = value;
  } else if (name == "notes") {
    if (!value.is_string()) return;
    std::string notes = first_chars(value.get<std::string>(), MAX_NOTES);
    if (blank(notes))
      record.erase(name);
    else
      record[name] = notes;
  }
}

std::string checked(const std::optional<std::string>& key) {
  // Dereferences the key unasked, so has_key must have passed before. The saving methods and copy
  // come through here, which keeps a key such as "../x" from becoming a file name.
  if (!good_memory_key(*key)) throw ValueError("bad document key");
  return *key;
}

bool has_key(const std::optional<std::string>& key) { return key && !key->empty(); }

}  // namespace

bool good_memory_key(const std::string& key) { return key.size() == 64 && hex_only(key); }

std::string fingerprint(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw fs::filesystem_error("fingerprint", file, std::error_code(errno ? errno : ENOENT, std::generic_category()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  std::vector<char> piece(1 << 20);
  // The last read usually comes up short and sets the fail bit, yet its bytes count: 2.5 MiB is
  // hashed as two full pieces and one of half a MiB. bad() afterwards tells a real read error from
  // the end of the file.
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(md.get(), piece.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw fs::filesystem_error("fingerprint", file, std::error_code(EIO, std::generic_category()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), digest, &n);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

void make_private_folder(const fs::path& folder) {
  fs::path built;
  // Works from the top down: "/a/b" is tried as "/", "/a" and "/a/b". EEXIST is no failure, which
  // also covers another process making the same folder meanwhile; a folder already there keeps its
  // mode.
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
      throw fs::filesystem_error("make folder", built, std::error_code(errno, std::generic_category()));
  }
}

void replace_file(const fs::path& file, const std::string& bytes) {
  make_private_folder(file.parent_path());
  write_private_file(file, bytes);
}

DocMemory::DocMemory(const fs::path& config_dir) : dir_(config_dir / "docs") {}

fs::path DocMemory::file(const std::string& key, const char* suffix) const { return dir_ / (key + suffix); }

void DocMemory::write(const fs::path& f, const json& value) {
  replace_file(f, value.dump(-1, ' ', true, json::error_handler_t::replace));
}

json DocMemory::load(const std::optional<std::string>& key) const {
  if (!has_key(key) || !good_memory_key(*key)) return json::object();
  json record = read_json<json>(file(*key, ".json"));
  return record.is_object() ? record : json::object();
}

json DocMemory::update(const std::optional<std::string>& key, const json& values) {
  if (!has_key(key)) return json::object();
  std::string k = checked(key);
  std::lock_guard hold(store_lock());
  // Read inside the lock, so that two calls setting page and zoom at the same time both end up in
  // the file. A broken record loads as {} and is rebuilt from the given values.
  json record = load(k);
  if (values.is_object())
    for (auto it = values.begin(); it != values.end(); ++it)
      if (std::find(std::begin(FIELDS), std::end(FIELDS), it.key()) != std::end(FIELDS)) merge(record, it.key(), it.value());
  record["seen"] = now_seconds();
  write(file(k, ".json"), record);
  prune();
  return record;
}

void DocMemory::prune() {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, std::string>> docs;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // "ab12.ask.json" ends in ".json" too, but leaves "ab12.ask" as the key, which hex_only
    // refuses. So each document counts once, by its record.
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    std::string key = name.substr(0, name.size() - 5);
    if (!hex_only(key)) continue;
    std::error_code tec;
    auto when = fs::last_write_time(it->path(), tec);
    if (!tec) docs.emplace_back(when, key);
  }
  if (ec || docs.size() <= MAX_DOCS) return;
  // Newest first, so the entries from index MAX_DOCS on are the oldest: with 203 records the last
  // three lose their files.
  std::sort(docs.begin(), docs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = MAX_DOCS; i < docs.size(); ++i)
    for (const char* suffix : {".json", ".ask.json", ".translate.json"}) fs::remove(file(docs[i].second, suffix), ec);
}

// ---- the conversation ----

json DocMemory::load_chat(const std::optional<std::string>& key) const {
  json out = json::array();
  if (!has_key(key) || !good_memory_key(*key)) return out;
  json kept = read_json<json>(file(*key, ".ask.json"));
  if (!kept.is_object() || !kept.contains("turns") || !kept["turns"].is_array()) return out;
  for (const auto& t : kept["turns"])
    if (t.is_object() && t.contains("prompt") && t["prompt"].is_string() && t.contains("answer") && t["answer"].is_string())
      out.push_back(t);
  return out;
}

void DocMemory::save_chat(const std::optional<std::string>& key, const json& turns) {
  if (!has_key(key)) return;
  std::string k = checked(key);
  std::lock_guard hold(store_lock());
  if (!turns.is_array() || turns.empty()) {
    forget_chat(k);
    return;
  }
  json kept = json::array();
  // With 45 turns this is 5, so turns 5 to 44 are kept.
  size_t from = turns.size() > MAX_TURNS ? turns.size() - MAX_TURNS : 0;
  for (size_t i = from; i < turns.size(); ++i) kept.push_back(turns[i]);
  write(file(k, ".ask.json"), json{{"turns", kept}});
  // Creates the record if there is none. Pruning finds documents by their records alone, so a
  // conversation without one would never be cleaned up.
  update(k);
}

void DocMemory::forget_file(const std::optional<std::string>& key, const char* suffix) {
  if (!has_key(key) || !good_memory_key(*key)) return;
  std::lock_guard hold(store_lock());
  std::error_code ec;
  fs::remove(file(*key, suffix), ec);
}

void DocMemory::forget_chat(const std::optional<std::string>& key) { forget_file(key, ".ask.json"); }

// ---- translations ----

std::map<int, Translated> DocMemory::load_translations(const std::optional<std::string>& key,
                                                       const std::string& language) const {
  std::map<int, Translated> out;
  if (!has_key(key) || !good_memory_key(*key)) return out;
  json kept = read_json<json>(file(*key, ".translate.json"));
  if (!kept.is_object() || !kept.contains("languages") || !kept["languages"].is_object()) return {};
  const json& languages = kept["languages"];
  if (!languages.contains(language) || !languages[language].is_object()) return {};
  const json& lang = languages[language];
  if (!lang.contains("pages") || !lang["pages"].is_object()) return {};
  for (auto it = lang["pages"].begin(); it != lang["pages"].end(); ++it) {
    const std::string& index = it.key();
    // One bad index empties the whole answer, while a page with bad contents is only skipped. Nine
    // digits at most keep stoi within int: 999999999 fits, ten digits might not.
    if (index.empty() || index.size() > 9 || !std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return {};
    const json& page = it.value();
    if (page.is_object() && page.contains("t") && page["t"].is_string() && page.contains("h") && page["h"].is_string())
      out[std::stoi(index)] = {page["h"].get<std::string>(), page["t"].get<std::string>()};
  }
  return out;
}

void DocMemory::save_translation(const std::optional<std::string>& key, const std::string& language, int page,
                                 const std::string& h, const std::string& text) {
  if (!has_key(key) || blank(text)) return;
  std::string k = checked(key);
  std::lock_guard hold(store_lock());
  // The ordered type keeps pages as they were added. Plain json sorts its keys as text, "10"
  // before "2", and the trimming below would then drop by name instead of by age.
  ordered kept = read_json<ordered>(file(k, ".translate.json"));
  ordered languages = kept.is_object() && kept.contains("languages") && kept["languages"].is_object() ? kept["languages"]
                                                                                                     : ordered::object();
  ordered lang = languages.contains(language) ? languages[language] : ordered();
  // Taken out here and put back at the end, so that among equal times the stable sort leaves the
  // language just used last, where it survives the cut.
  languages.erase(language);
  if (!lang.is_object() || !lang.contains("pages") || !lang["pages"].is_object()) lang = {{"pages", ordered::object()}};
  ordered& pages = lang["pages"];
  pages[std::to_string(page)] = {{"h", h}, {"t", text}};
  while (pages.size() > MAX_TRANSLATED) pages.erase(pages.begin());
  lang["at"] = now_seconds();
  languages[language] = lang;

  auto at = [](const ordered& l) { return l.is_object() && l.contains("at") && l["at"].is_number() ? l["at"].get<double>() : 0.0; };
  std::vector<std::pair<std::string, ordered>> order;
  for (auto it = languages.begin(); it != languages.end(); ++it) order.emplace_back(it.key(), it.value());
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) { return at(a.second) < at(b.second); });
  // The list runs from oldest to newest, so the front is cut: with five languages only order[0]
  // goes. A language without a usable time counts as 0 and goes first.
  if (order.size() > MAX_LANGUAGES) order.erase(order.begin(), order.end() - MAX_LANGUAGES);
  ordered written = ordered::object();
  for (auto& [name, value] : order) written[name] = std::move(value);

  replace_file(file(k, ".translate.json"),
               ordered{{"languages", written}}.dump(-1, ' ', true, ordered::error_handler_t::replace));
  update(k);
}

void DocMemory::forget_translations(const std::optional<std::string>& key) { forget_file(key, ".translate.json"); }

// ---- a saved copy ----

void DocMemory::copy(const std::optional<std::string>& source, const std::optional<std::string>& target) {
  if (!has_key(source) || !has_key(target) || *source == *target) return;
  std::string from = checked(source), to = checked(target);
  std::lock_guard hold(store_lock());
  json record = load(from);
  // An empty source record leaves the target's alone; otherwise only the fields the source has are
  // overwritten.
  if (!record.empty()) {
    json values = json::object();
    for (const char* f : FIELDS)
      if (record.contains(f)) values[f] = record[f];
    update(to, values);
  }
  json turns = load_chat(from);
  if (!turns.empty()) save_chat(to, turns);
  try {
    if (auto bytes = read_file(file(from, ".translate.json"))) write_private_file(file(to, ".translate.json"), *bytes);
  } catch (const std::exception&) {
  }
}

}  // namespace vm
