// Translation's rules that keep no state: what one page's request says (the instructions, notes
// shared by every page, the neighbours' ends so a sentence broken across a page comes out whole),
// the notes request's sample and the cut of its answer, the fingerprints that tie a kept
// translation to a page's words and to the instructions, the lookup that knows a typed language
// despite typing mistakes, and the rough estimate. Every text the AI reads comes from the
// "translate" section of prompts.json.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vm::ai {

using json = nlohmann::json;

struct Language {
  std::string name, code, own;
  std::vector<std::string> aliases;
};

// The main languages, in the file's order, and those followed by the others.
std::vector<std::string> language_names();
std::vector<Language> all_languages();

std::string system_prompt(const std::string& language);
std::string page_prompt(int page, const std::string& name, const std::string& language, bool picture = false);
// The end of the page before and the start of the page after, `chars` long (context_chars when 0).
std::pair<std::string, std::string> neighbours(const std::vector<std::string>& texts, size_t i, size_t chars = 0);
std::string page_message(int page, const std::string& name, const std::string& language, bool picture = false,
                         const std::string& before = "", const std::string& after = "", bool skip_start = false,
                         const std::string& notes = "");
std::string notes_system(const std::string& language);
std::string notes_prompt(const std::string& name, const std::string& language);
// One text per page of the document, empty where nothing is sent (budget: notes_chars when 0).
std::vector<std::string> notes_sample(const std::vector<std::string>& texts, const std::vector<int>& pages,
                                      size_t budget = 0);
std::string clean_notes(const std::string& text, size_t limit = 0);
int translate_at_once(const std::string& provider, const std::string& base);

// About the first or last n characters, cut at a word.
std::string head_of(const std::string& text, size_t n);
std::string tail_of(const std::string& text, size_t n);

std::string page_hash(const std::string& text);  // 20 lower-case hex digits
std::string prompt_version();                    // 8 hex digits of the three page templates
std::string kept_hash(const std::string& text);

std::string language_key(const std::string& s);
// (exact, names): exact when exactly one language has the typed text among its names.
std::pair<bool, std::vector<std::string>> find_languages(const std::string& s, size_t limit = 8);
// The language entry; UserError with the sentence for the person otherwise.
Language language(const std::string& s);
std::string not_a_language(const std::string& typed, const std::vector<std::string>& names);
std::string language_name(const std::string& s);

// chars: characters per page; pics: whether each page goes as a picture.
json estimate(const std::vector<size_t>& chars, const std::vector<int>& pages, const std::vector<bool>& pics,
              bool see, const json& prices, double rate);
// Seconds from `epoch_seconds` until two seconds past the next full minute.
int busy_wait_at(long epoch_seconds);

// Levenshtein distance over code points.
size_t edit_distance(const std::u32string& a, const std::u32string& b);

}  // namespace vm::ai
