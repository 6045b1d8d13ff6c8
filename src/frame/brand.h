// The product's identity, from brand.json beside the program, with built-in defaults.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vm {

struct Brand {
  std::string name = "Velmorant";
  std::string ai_name = "Tavisk AI";
  std::string version = "0.1.0";
  std::string tagline = "PDF and document helper";
  std::string publisher = "Velmorant";
  std::string update_url;  // kept only when it is an https:// address
  // Ed25519 public keys (base64 of the 32 raw bytes) that updates must be signed with; several
  // while a key is being replaced. Only the brand file sets them, never a setting.
  std::vector<std::string> update_keys;
};

// The defaults overlaid by the first candidate file that reads as a JSON object; blank values
// are ignored, values are trimmed. Missing or malformed candidates are skipped. Does not throw.
Brand load_brand(const std::vector<std::filesystem::path>& candidates);

// The value of a brand key ("name", "ai_name", ...), or nullopt for an unknown key.
std::optional<std::string> brand_value(const Brand& brand, const std::string& key);

// The brand record for a build: the file (defaults where missing) overlaid by the environment's
// BRAND_NAME, BRAND_AI_NAME, ... when not blank (BRAND_UPDATE_KEYS: keys parted by blanks or
// commas). Throws std::invalid_argument
// "brand version must look like 1.2.3, not '<version>'" for a version that is not 1 to 4
// whole numbers joined by dots.
Brand brand_for_build(const std::filesystem::path& file);

// The identity of this run, fixed at start (set_brand) and never changed afterwards.
const Brand& brand();
void set_brand(Brand b);
// file_stem(brand().name): the name as it may stand in file names.
std::string exe_stem();

}  // namespace vm
