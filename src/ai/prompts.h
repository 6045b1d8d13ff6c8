// prompts.json: every text the AI is told, the languages of translation and most AI limits.
// A data file beside the program, read once at start into one shared table.
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace vm::ai {

using json = nlohmann::json;

// The file could not serve: missing, no JSON, or without a key read at start. The message is
// the line the start-up prints ("prompts.json is missing", ...).
class PromptsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and checks the file; throws PromptsError.
json read_prompts(const std::filesystem::path& file);
// Reads the file into the shared table (replacing what was there). Throws PromptsError.
void load_prompts(const std::filesystem::path& file);
// The shared table. When nothing was loaded yet, loads data/prompts.json beside the program
// (throws PromptsError when that fails).
const json& prompts();

// The member at a path of keys ("extract", "system"); a missing member is the ValueError
// "prompts.json lacks extract.system." so that only the operation needing it fails.
const json& prompt(std::initializer_list<const char*> path);
std::string prompt_text(std::initializer_list<const char*> path);
long prompt_count(std::initializer_list<const char*> path);

// Fills a template: "{name}" takes its value, "{{" and "}}" stand for single braces. A
// placeholder without a value, or an unmatched brace, is a ValueError.
std::string fill(const std::string& text, const std::map<std::string, std::string>& values);

}  // namespace vm::ai
