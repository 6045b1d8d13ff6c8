/*
 * Builds the wording of translation requests from templates and page texts, and answers the small
 * questions around them: which language was typed, whether a kept translation still fits, and what
 * a run may cost. Templates and limits are read by text_of and number_of, so the wording and sizes
 * change with the prompts, not here. neighbours cuts the page ends that page_message can set
 * before the page's own prompt, while notes_sample and clean_notes bound what goes into and comes
 * out of the notes request. Typed languages pass through language_key, then find_languages, and
 * language turns anything but a single exact match into an error for the person.
 */
#include "ai/translate_prompts.h"

#include <openssl/evp.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "ai/part_sender.h"
#include "ai/prompts.h"
#include "ai/providers.h"
#include "base/errors.h"
#include "base/text.h"

namespace vm::ai {
namespace {

std::string text_of(const char* key) { return prompt_text({"translate", key}); }

// A negative count becomes 0 before the cast; cast as it stands, -1 would turn into a huge size_t.
size_t number_of(const char* key) { return static_cast<size_t>(std::max(0L, prompt_count({"translate", key}))); }

// A missing section or list gives an empty result. An entry without a name in text is passed over,
// while a missing code or own name becomes an empty string.
std::vector<Language> read_languages(const char* key) {
  std::vector<Language> out;
  const json& p = prompts();
  auto section = p.find("translate");
  if (section == p.end() || !section->contains(key)) return out;
  for (const auto& e : section->at(key)) {
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) continue;
    Language l;
    l.name = e["name"].get<std::string>();
    l.code = e.value("code", "");
    l.own = e.value("own", "");
    if (e.contains("aliases") && e["aliases"].is_array())
      for (const auto& a : e["aliases"])
        if (a.is_string()) l.aliases.push_back(a.get<std::string>());
    out.push_back(std::move(l));
  }
  return out;
}

// Blanks next to each other give no empty word. At the last word sp is set to the size, so at ends
// one past it and the loop stops.
std::vector<std::string> words_of(const std::string& key) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= key.size()) {
    size_t sp = key.find(' ', at);
    if (sp == std::string::npos) sp = key.size();
    if (sp > at) out.push_back(key.substr(at, sp - at));
    at = sp + 1;
  }
  return out;
}

// The forms a language can be typed in, normalised by the same language_key as the typed text so
// the two compare directly. Empty and repeated forms are dropped, so a language without an own
// name adds nothing for it.
std::vector<std::string> keys_of(const Language& l) {
  std::vector<std::string> keys;
  auto add = [&](const std::string& s) {
    std::string k = language_key(s);
    if (!k.empty() && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  };
  add(l.name);
  add(l.own);
  for (const auto& a : l.aliases) add(a);
  return keys;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

std::vector<std::string> language_names() {
  std::vector<std::string> names;
  for (const auto& l : read_languages("languages")) names.push_back(l.name);
  return names;
}

// The main list comes first, and find_languages keeps this order for its exact matches.
std::vector<Language> all_languages() {
  std::vector<Language> all = read_languages("languages");
  for (auto& l : read_languages("other_languages")) all.push_back(std::move(l));
  return all;
}

std::string system_prompt(const std::string& language) { return fill(text_of("system"), {{"language", language}}); }

std::string page_prompt(int page, const std::string& name, const std::string& language, bool picture) {
  return fill(text_of(picture ? "pictures_prompt" : "prompt"),
              {{"page", std::to_string(page)}, {"name", name}, {"language", language}});
}

// Counts code points, so a cut never splits a UTF-8 character. The cut moves back to a blank only
// when that keeps more than half: with n = 10, "the quick brown fox" gives "the quick", but "a
// longestword here" gives "a longestw", since its blank at 1 would leave almost nothing.
std::string head_of(const std::string& text, size_t n) {
  std::u32string t = utf32(strip(text));
  if (t.size() <= n) return utf8(t);
  std::u32string first = t.substr(0, n);
  size_t k = first.find_last_of(U" \n");
  if (k != std::u32string::npos && k > n / 2) first = first.substr(0, k);
  return strip(utf8(first));
}

// The mirror of head_of: a broken first word is dropped only when its blank lies in the first
// half. With n = 10, "the quick brown fox" gives "brown fox"; with n = 8 the blank sits at 4, not
// below 4, and "rown fox" stays.
std::string tail_of(const std::string& text, size_t n) {
  std::u32string t = utf32(strip(text));
  if (t.size() <= n) return utf8(t);
  std::u32string last = t.substr(t.size() - n);
  size_t k = last.find_first_of(U" \n");
  if (k != std::u32string::npos && k < n / 2) last = last.substr(k + 1);
  return strip(utf8(last));
}

// i is an index from 0. The first page has no text before it and the last none after it; an empty
// string tells page_message to leave that block out.
std::pair<std::string, std::string> neighbours(const std::vector<std::string>& texts, size_t i, size_t chars) {
  if (chars == 0) chars = number_of("context_chars");
  std::string before = i > 0 && i - 1 < texts.size() ? tail_of(texts[i - 1], chars) : "";
  std::string after = i + 1 < texts.size() ? head_of(texts[i + 1], chars) : "";
  return {before, after};
}

// page is the number shown to the AI, so its neighbours are page - 1 and page + 1. Blocks with
// nothing to say are left out, and the page's own prompt is always last, after its context.
std::string page_message(int page, const std::string& name, const std::string& language, bool picture,
                         const std::string& before, const std::string& after, bool skip_start,
                         const std::string& notes) {
  std::vector<std::string> parts;
  if (!notes.empty()) parts.push_back(fill(text_of("notes_block"), {{"notes", notes}}));
  if (!before.empty())
    parts.push_back(fill(text_of("before_block"), {{"prev", std::to_string(page - 1)}, {"text", before}}));
  if (!after.empty())
    parts.push_back(fill(text_of("after_block"), {{"next", std::to_string(page + 1)}, {"text", after}}));
  // Skipping the start refers to the text before, so the flag has no effect without it. The
  // finish_end instruction has no flag and goes with any text after.
  if (!before.empty() && skip_start)
    parts.push_back(fill(text_of("skip_start"), {{"page", std::to_string(page)}, {"prev", std::to_string(page - 1)}}));
  if (!after.empty())
    parts.push_back(fill(text_of("finish_end"), {{"page", std::to_string(page)}, {"next", std::to_string(page + 1)}}));
  parts.push_back(page_prompt(page, name, language, picture));
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "\n\n") + p;
  return out;
}

std::string notes_system(const std::string& language) { return fill(text_of("notes_system"), {{"language", language}}); }

std::string notes_prompt(const std::string& name, const std::string& language) {
  return fill(text_of("notes_prompt"), {{"name", name}, {"language", language}});
}

// The result has one entry per page of texts, whatever pages holds, so an index means the same
// page in both. Indexes out of range, repeats and blank pages are skipped and don't thin out the
// share of the others.
std::vector<std::string> notes_sample(const std::vector<std::string>& texts, const std::vector<int>& pages, size_t budget) {
  if (budget == 0) budget = number_of("notes_chars");
  std::vector<std::string> out(texts.size());
  std::vector<size_t> used;
  size_t total = 0;
  for (int p : pages) {
    if (p < 0 || static_cast<size_t>(p) >= texts.size()) continue;
    size_t n = utf32(strip(texts[static_cast<size_t>(p)])).size();
    if (n == 0 || std::find(used.begin(), used.end(), static_cast<size_t>(p)) != used.end()) continue;
    used.push_back(static_cast<size_t>(p));
    total += n;
  }
  // With a single page or too little text the entries all stay empty.
  if (used.size() < 2 || total < number_of("notes_min_chars")) return out;
  // The floor of 300 can exceed the budget: 6000 over 40 pages would be 150 each, is raised to
  // 300, and allows up to 12000 in all.
  size_t share = std::max<size_t>(300, budget / used.size());
  for (size_t p : used) out[p] = head_of(texts[p], share);
  return out;
}

std::string clean_notes(const std::string& text, size_t limit) {
  if (limit == 0) limit = number_of("notes_limit");
  std::u32string t = utf32(strip(text));
  // The last line after a cut may be broken, so it goes, even when it happened to end at the
  // limit: a limit of 10 on "abcd\nefghi\nxyz" leaves "abcd". Text with no line break is cut at
  // the limit itself.
  if (t.size() > limit) {
    t = t.substr(0, limit);
    size_t nl = t.rfind(U'\n');
    if (nl != std::u32string::npos && nl > 0) t = t.substr(0, nl);
  }
  return strip(utf8(t));
}

// A count that can't be read falls back to 4 instead of stopping the translation; at_once then
// settles the number for this provider and address.
int translate_at_once(const std::string& provider, const std::string& base) {
  long wanted = 4;
  try {
    wanted = prompt_count({"translate", "at_once"});
  } catch (const std::exception&) {
    wanted = 4;
  }
  return at_once(provider, base, static_cast<int>(wanted));
}

std::string page_hash(const std::string& text) {
  std::string clean = utf8(utf32(text));
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(clean.data(), clean.size(), md, &n, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  // Two digits per byte, so the loop ends after the first 10 bytes of the SHA-256 digest.
  for (unsigned int k = 0; k < n && hex.size() < 20; ++k) {
    hex.push_back(digits[md[k] >> 4]);
    hex.push_back(digits[md[k] & 15]);
  }
  return hex.substr(0, 20);
}

// Covers only these three templates. A change to the notes or neighbour blocks leaves the version,
// and so kept_hash, as it was.
std::string prompt_version() {
  return page_hash(text_of("system") + "\n" + text_of("prompt") + "\n" + text_of("pictures_prompt")).substr(0, 8);
}

// The version goes into the hash, so new page templates stop older kept translations from
// matching. It is worked out once, at the first call, and holds until the program ends.
std::string kept_hash(const std::string& text) {
  static const std::string version = prompt_version();
  return page_hash(version + "\n" + text);
}

// Makes spellings comparable: "Português-BR" becomes "portugues br". The order matters, as NFKD
// first splits an accented letter into its base and its mark, and the loop can then drop the mark
// alone. Text with no letter or digit gives an empty key.
std::string language_key(const std::string& s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower();
  if (U_SUCCESS(status)) u = nfkd->normalize(u, status);
  std::u32string kept;
  for (int32_t k = 0; k < u.length();) {
    UChar32 c = u.char32At(k);
    k += U16_LENGTH(c);
    int8_t type = u_charType(c);
    // Dropped without a blank in its place, or an accent would break the word in two. Spacing
    // vowel signs do become blanks, but alike in typed and listed names, so they still match.
    if (type == U_NON_SPACING_MARK) continue;
    bool keep = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
    kept.push_back(keep ? static_cast<char32_t>(c) : U' ');
  }
  return squash(utf8(kept));
}

// Keeps one row of the table. diag holds the value up and to the left, which row[j - 1] has
// already overwritten, so up must be saved before row[j] changes. Two swapped letters cost 2, as
// in "germna" for "german".
size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Tries whole names first and returns at once if one fits. Otherwise it ranks suggestions, always
// with false, so a lone near match is still only a suggestion.
std::pair<bool, std::vector<std::string>> find_languages(const std::string& s, size_t limit) {
  std::u32string k32 = utf32(language_key(s));
  if (k32.size() > 40) k32 = utf32(strip(utf8(k32.substr(0, 40))));
  std::string k = utf8(k32);
  if (k.empty()) return {false, {}};
  const auto all = all_languages();
  std::vector<std::string> exact;
  for (const auto& l : all) {
    auto keys = keys_of(l);
    if (std::find(keys.begin(), keys.end(), k) != keys.end() &&
        std::find(exact.begin(), exact.end(), l.name) == exact.end())
      exact.push_back(l.name);
  }
  if (!exact.empty()) {
    // Taken before the resize: a name shared by three languages stays inexact even when limit
    // leaves one of them.
    bool one = exact.size() == 1;
    if (exact.size() > limit) exact.resize(limit);
    return {one, exact};
  }
  size_t n = k32.size();
  // Longer words may hold more mistakes: "grman" has 5 letters and allows 2, and its distance of 1
  // from "german" gives rank 2.
  size_t allowance = n <= 4 ? 1 : n <= 8 ? 2 : 3;
  std::vector<std::pair<size_t, std::string>> ranked;
  std::set<std::string> seen;
  for (const auto& l : all) {
    std::optional<size_t> best;
    // Rank 0 is a form starting with the typed text, 1 a later word starting with it, and 2 or
    // more a misspelling, so a true beginning comes before a guess. One or two letters are never
    // matched by distance, as a single change would fit too much.
    for (const auto& key : keys_of(l)) {
      auto words = words_of(key);
      std::optional<size_t> rank;
      if (starts_with(key, k)) {
        rank = 0;
      } else if (std::any_of(words.begin() + (words.empty() ? 0 : 1), words.end(),
                             [&](const std::string& w) { return starts_with(w, k); })) {
        rank = 1;
      } else if (n >= 3) {
        size_t d = edit_distance(k32, utf32(key));
        for (const auto& w : words) d = std::min(d, edit_distance(k32, utf32(w)));
        if (d <= allowance) rank = 1 + d;
      }
      if (rank && (!best || *rank < *best)) best = rank;
    }
    // A name present in both lists is suggested once, with the rank of its first entry.
    if (best && seen.insert(l.name).second) ranked.push_back({*best, l.name});
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> names;
  for (const auto& r : ranked) {
    if (names.size() >= limit) break;
    names.push_back(r.second);
  }
  return {false, names};
}

// At most the first three names are used, so they must come best first, as find_languages sorts
// them.
std::string not_a_language(const std::string& typed, const std::vector<std::string>& names) {
  std::u32string t = utf32(typed);
  if (t.size() > 40) t = t.substr(0, 40);
  if (names.empty())
    return "There's no language called \u201c" + utf8(t) +
           "\u201d that Translate knows - check the spelling, or choose one from the list.";
  if (names.size() == 1) return "Did you mean " + names[0] + "?";
  if (names.size() == 2) return "Did you mean " + names[0] + " or " + names[1] + "?";
  return "Did you mean " + names[0] + ", " + names[1] + " or " + names[2] + "?";
}

// names[0] is read only for an exact match. Text with an empty key comes back from find_languages
// with no names and gets the plain request to choose, not a complaint about spelling.
Language language(const std::string& s) {
  std::string typed = squash(s);
  auto [exact, names] = find_languages(typed);
  if (exact)
    for (const auto& l : all_languages())
      if (l.name == names[0]) return l;
  if (language_key(typed).empty()) throw UserError("Choose a language to translate into.");
  throw UserError(not_a_language(typed, names));
}

std::string language_name(const std::string& s) { return language(s).name; }

// A picture page counts as a picture whatever text it has, and a page listed twice counts twice.
// With see off, pictures are reported under read_here and add nothing to the amount sent, but
// still add to the amount that comes back.
json estimate(const std::vector<size_t>& chars, const std::vector<int>& pages, const std::vector<bool>& pics,
              bool see, const json& prices, double rate) {
  size_t counted = 0, text = 0, pictures = 0;
  for (int p : pages) {
    if (p < 0 || static_cast<size_t>(p) >= chars.size()) continue;
    auto i = static_cast<size_t>(p);
    bool picture = i < pics.size() && pics[i];
    if (chars[i] == 0 && !picture) continue;
    ++counted;
    if (picture) ++pictures;
    else text += chars[i];
  }
  double sent = static_cast<double>(text) / 3.5 + 350.0 * static_cast<double>(counted) +
                (see ? 1600.0 * static_cast<double>(pictures) : 0.0);
  double back = static_cast<double>(text) / 3.0 + 700.0 * static_cast<double>(pictures);
  json r = {{"pages", counted}, {"chars", text}, {"pictures", see ? pictures : 0}, {"read_here", see ? 0 : pictures}};
  // Prices are per million. 3500 characters on one page give 1350 sent and about 1167 back; at 3
  // in and 15 out that is 0.02155 dollars, and a rate of 0.8 makes it 0.0172. Without a price for
  // "in" there is no gbp entry at all, and a missing "out" counts as 0.
  if (prices.is_object() && prices.contains("in") && prices["in"].is_number()) {
    double in = prices["in"].get<double>();
    double out = prices.contains("out") && prices["out"].is_number() ? prices["out"].get<double>() : 0.0;
    double dollars = (sent * in + back * out) / 1e6;
    r["gbp"] = std::round(dollars * rate * 10000.0) / 10000.0;
  }
  return r;
}

int busy_wait_at(long epoch_seconds) { return static_cast<int>(PartSender::busy_wait(static_cast<double>(epoch_seconds))); }

}  // namespace vm::ai
