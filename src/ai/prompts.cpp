/*
 * Loads one JSON file of texts and limits into a table shared by the whole process and hands out
 * its members by a path of keys. read_prompts checks a file without touching the table,
 * load_prompts swaps the result in, and prompts loads on first use when no earlier call did.
 * prompt_text and prompt_count add a type check on top of prompt, and fill turns a template into
 * finished text. One mutex guards the swap and the loaded flag, but not the reading done later
 * through a returned reference.
 */
#include "ai/prompts.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/errors.h"
#include "frame/paths.h"

namespace vm::ai {

namespace {

std::mutex g_lock;
json g_prompts;  // null until loaded
bool g_loaded = false;

// Keys every start needs; the rest fail only the operation that reads them.
const char* const kTop[] = {"system", "modes", "card", "pictures_ack", "stop_words", "max_images",
                            "image_edge", "max_chars", "answer_tokens", "history_messages",
                            "extract", "translate"};
const char* const kExtract[] = {"system", "pages_note", "pages_per_part", "chars_per_part",
                                "answer_tokens", "own_rows_default"};
const char* const kTranslate[] = {"notes_system", "notes_prompt", "notes_block", "before_block",
                                  "after_block", "skip_start", "finish_end", "context_chars",
                                  "notes_min_chars", "notes_chars", "notes_limit", "notes_tokens",
                                  "answer_tokens"};
const char* const kCounts[] = {"max_images", "image_edge", "max_chars", "answer_tokens",
                               "history_messages"};

std::string joined(std::initializer_list<const char*> path) {
  std::string out;
  for (const char* p : path) out += (out.empty() ? "" : ".") + std::string(p);
  return out;
}

}  // namespace

json read_prompts(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw PromptsError("prompts.json is missing");
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into a PromptsError.
  json p = json::parse(text.str(), nullptr, false);
  if (p.is_discarded() || !p.is_object()) throw PromptsError("prompts.json is not valid JSON");
  auto need = [](const json& where, const char* section, const char* key) {
    if (!where.contains(key))
      throw PromptsError(std::string("prompts.json lacks ") + (section ? std::string(section) + "." : "") + key);
  };
  for (const char* k : kTop) need(p, nullptr, k);
  if (!p["extract"].is_object()) throw PromptsError("prompts.json lacks extract");
  if (!p["translate"].is_object()) throw PromptsError("prompts.json lacks translate");
  for (const char* k : kExtract) need(p["extract"], "extract", k);
  for (const char* k : kTranslate) need(p["translate"], "translate", k);
  // Zero and negative values are refused for these keys; a number such as translate.notes_tokens
  // gets only a type check, when prompt_count reads it.
  for (const char* k : kCounts)
    if (!p[k].is_number_integer() || p[k].get<long>() <= 0)
      throw PromptsError(std::string("prompts.json: ") + k + " must be a positive whole number");
  if (!p["stop_words"].is_string()) throw PromptsError("prompts.json: stop_words must be text");
  return p;
}

void load_prompts(const std::filesystem::path& file) {
  // Parsed before the lock is taken, so a failed read throws with the old table still in place.
  json p = read_prompts(file);
  std::lock_guard hold(g_lock);
  g_prompts = std::move(p);
  g_loaded = true;
}

const json& prompts() {
  {
    // The lock ends with this block because load_prompts takes the same non-recursive mutex and
    // would deadlock under it. The returned reference points into the shared table, so a later
    // load_prompts changes what its holder sees.
    std::lock_guard hold(g_lock);
    if (g_loaded) return g_prompts;
  }
  load_prompts(data_dir() / "prompts.json");
  std::lock_guard hold(g_lock);
  return g_prompts;
}

const json& prompt(std::initializer_list<const char*> path) {
  const json* node = &prompts();
  for (const char* key : path) {
    if (!node->is_object() || !node->contains(key))
      throw ValueError("prompts.json lacks " + joined(path) + ".");
    node = &(*node)[key];
  }
  return *node;
}

std::string prompt_text(std::initializer_list<const char*> path) {
  const json& v = prompt(path);
  if (!v.is_string()) throw ValueError("prompts.json: " + joined(path) + " must be text.");
  return v.get<std::string>();
}

long prompt_count(std::initializer_list<const char*> path) {
  const json& v = prompt(path);
  if (!v.is_number_integer()) throw ValueError("prompts.json: " + joined(path) + " must be a whole number.");
  return v.get<long>();
}

// One pass over the template: inserted values are not scanned again, so braces inside a value stay
// as they are. With b set to "{x}", the template "{{a}} {b}" becomes "{a} {x}".
std::string fill(const std::string& text, const std::map<std::string, std::string>& values) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '{' && i + 1 < text.size() && text[i + 1] == '{') {
      out += '{';
      ++i;
    } else if (c == '}' && i + 1 < text.size() && text[i + 1] == '}') {
      out += '}';
      ++i;
    } else if (c == '{') {
      size_t end = text.find('}', i + 1);
      if (end == std::string::npos) throw ValueError("prompts.json: a template has an unmatched brace.");
      auto it = values.find(text.substr(i + 1, end - i - 1));
      if (it == values.end())
        throw ValueError("prompts.json: a template asks for {" + text.substr(i + 1, end - i - 1) + "}, which it can't have.");
      out += it->second;
      i = end;
    } else if (c == '}') {
      throw ValueError("prompts.json: a template has an unmatched brace.");
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vm::ai
