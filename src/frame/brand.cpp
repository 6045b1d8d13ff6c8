// The brand record. Self-contained apart from nlohmann_json, so that the build's brand tool can
// use it; exe_stem() lives in helpers.cpp beside file_stem.
#include "frame/brand.h"
#include "frame/helpers.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

namespace vm {

namespace {

using json = nlohmann::json;

constexpr const char* kKeys[] = {"name",    "ai_name",   "version",
                                 "tagline", "publisher", "update_url"};

const std::string* field(const Brand& b, std::string_view key) {
  if (key == "name") return &b.name;
  if (key == "ai_name") return &b.ai_name;
  if (key == "version") return &b.version;
  if (key == "tagline") return &b.tagline;
  if (key == "publisher") return &b.publisher;
  if (key == "update_url") return &b.update_url;
  return nullptr;
}

std::string* field(Brand& b, std::string_view key) {
  return const_cast<std::string*>(field(static_cast<const Brand&>(b), key));
}


// A value as text: strings as they are, numbers and true/false as JSON writes them; null,
// lists and mappings count as blank.
std::string as_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number() || v.is_boolean()) return v.dump();
  return {};
}

// The file as a JSON object, or nullopt when it is missing, unreadable, not UTF-8 JSON, or
// JSON that is no object.
std::optional<json> read_object(const std::filesystem::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    json doc = json::parse(text);  // rejects malformed UTF-8 inside strings
    if (!doc.is_object()) return std::nullopt;
    return doc;
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<std::string> key_list(const json& v) {
  std::vector<std::string> keys;
  if (!v.is_array()) return keys;
  for (const auto& k : v)
    if (k.is_string() && !trim(k.get<std::string>()).empty()) keys.push_back(trim(k.get<std::string>()));
  return keys;
}

std::vector<std::string> key_words(const std::string& text) {
  std::vector<std::string> keys;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ' || c == ',' || c == '\t' || c == '\n') {
      if (!word.empty()) keys.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  return keys;
}

void keep_https_only(Brand& b) {
  if (b.update_url.rfind("https://", 0) != 0) b.update_url.clear();
}

bool version_ok(const std::string& v) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return false;
    ++parts;
    if (i == v.size()) return parts <= 4;
    if (v[i] != '.') return false;
    ++i;
  }
}

Brand& current() {
  static Brand b;
  return b;
}

}  // namespace

Brand load_brand(const std::vector<std::filesystem::path>& candidates) {
  Brand b;
  for (const auto& file : candidates) {
    std::optional<json> doc = read_object(file);
    if (!doc) continue;
    for (const char* key : kKeys) {
      auto found = doc->find(key);
      if (found == doc->end()) continue;
      std::string value = trim(as_text(*found));
      if (!value.empty()) *field(b, key) = std::move(value);
    }
    if (auto keys = doc->find("update_keys"); keys != doc->end()) b.update_keys = key_list(*keys);
    break;  // later candidates are never read once one was taken
  }
  keep_https_only(b);
  return b;
}

std::optional<std::string> brand_value(const Brand& brand, const std::string& key) {
  const std::string* f = field(brand, key);
  if (!f) return std::nullopt;
  return *f;
}

Brand brand_for_build(const std::filesystem::path& file) {
  Brand b = load_brand({file});
  for (const char* key : kKeys) {
    std::string var = "BRAND_";
    for (const char* c = key; *c; ++c)
      var.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
    if (const char* env = std::getenv(var.c_str())) {
      std::string value = trim(env);
      if (!value.empty()) *field(b, key) = std::move(value);
    }
  }
  if (const char* env = std::getenv("BRAND_UPDATE_KEYS"); env && !trim(env).empty()) b.update_keys = key_words(env);
  keep_https_only(b);
  if (!version_ok(b.version))
    throw std::invalid_argument("brand version must look like 1.2.3, not '" + b.version + "'");
  return b;
}

const Brand& brand() { return current(); }

void set_brand(Brand b) { current() = std::move(b); }

}  // namespace vm
