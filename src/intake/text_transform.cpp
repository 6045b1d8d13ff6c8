// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/text_transform.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <set>

#include <unicode/locid.h>
#include <unicode/rbbi.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/text.h"

namespace vm::intake {

// Keep the entries in lower case: clean_url lowercases a decoded parameter name before looking it
// up here, so an entry with a capital would never match. The whole name has to match, not a
// prefix.
const std::vector<std::string> TRACKING_PARAMS = {
    "si",       "ref",       "spm",        "_hsmi",      "gclid",      "_hsenc",     "fbclid",
    "igshid",   "mc_cid",    "mc_eid",     "feature",    "ref_src",    "utm_term",   "utm_medium",
    "utm_source", "utm_content", "utm_campaign"};

namespace {

using U32 = std::u32string;

// White space as the splitting of words counts it: Unicode's, and the four separators of
// ASCII's control block.
bool space(char32_t c) { return is_space(c) || (c >= 0x1C && c <= 0x1F); }

// The characters that end a line for text_lines. 0x1F counts as a blank in space() but ends no
// line. A "\r\n" pair matches twice here, so the caller has to step over its second half.
bool line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

icu::UnicodeString to_icu(const U32& s) {
  return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()), static_cast<int32_t>(s.size()));
}

// countChar32 gives the exact number of code points, so the buffer always fits the result. A
// failed conversion yields an empty string.
U32 from_icu(const icu::UnicodeString& u) {
  U32 out(static_cast<size_t>(u.countChar32()), U'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), status);
  out.resize(U_SUCCESS(status) ? static_cast<size_t>(n) : 0);
  return out;
}

// Full case mapping (ß to SS, İ to i̇), the same in every language.
U32 upper(const U32& s) { return from_icu(to_icu(s).toUpper(icu::Locale::getRoot())); }
U32 lower(const U32& s) { return from_icu(to_icu(s).toLower(icu::Locale::getRoot())); }
// Puts a line feed between lines and none after the last, so a mode that splits and rejoins turns
// "a\r\nb\r\n" into "a\nb".
U32 join(const std::vector<U32>& lines) {
  U32 out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += U'\n';
    out += lines[i];
  }
  return out;
}

U32 strip32(const U32& s) {
  size_t a = 0, b = s.size();
  while (a < b && space(s[a])) ++a;
  while (b > a && space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Title Case starts a word at every cased character that follows one without case (a blank, a
// digit, an apostrophe), so "they're" becomes "They'Re" and "2day" "2Day" as Python's str.title()
// has it; ICU's own word breaks would keep those whole. ICU then titles the first character of
// each piece and lowercases the rest with the whole text as context, which is what gives a
// Greek word its final sigma, and "Cased" counts circled letters too.
const icu::RuleBasedBreakIterator& title_starts() {
  // The rules are compiled once, on first use. If that throws, the static stays uninitialised and
  // the next call tries again.
  static const std::unique_ptr<icu::RuleBasedBreakIterator> rules = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    // A piece is a run of cased characters plus whatever uncased ones follow: "they're" splits
    // into "they'" and "re". The second rule takes uncased text at the start, such as the "2" of
    // "2day".
    auto it = std::make_unique<icu::RuleBasedBreakIterator>(
        icu::UnicodeString(u"$Cased = [\\p{Cased}]; $Other = [^\\p{Cased}]; $Cased+ $Other*; $Other+;"), where, status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("title case rules: ") + u_errorName(status));
    return it;
  }();
  return *rules;
}

U32 title_case(const U32& s) {
  // toTitle sets its text on the iterator it is given, so each call works on its own clone and the
  // shared one stays unchanged.
  std::unique_ptr<icu::BreakIterator> starts(title_starts().clone());
  if (!starts) throw std::bad_alloc();
  icu::UnicodeString u = to_icu(s);
  // Without this option ICU may move from the start of a piece to a later character before
  // titling.
  u.toTitle(starts.get(), icu::Locale::getRoot(), U_TITLECASE_NO_BREAK_ADJUSTMENT);
  return from_icu(u);
}

// Lowercases everything first, then raises a letter at the very start or after blanks that follow
// ".", "!" or "?". In "hi. yes" the "y" looks back over the blank to the ".", giving "Hi. Yes". A
// line break is just another blank here and starts no sentence by itself.
U32 sentence_case(const U32& s) {
  U32 out = lower(s);
  for (size_t i = 0; i < out.size(); ++i) {
    // Only a to z are raised, which is why the plain ASCII arithmetic below is enough.
    if (out[i] < 'a' || out[i] > 'z') continue;
    bool start = i == 0;
    if (!start && space(out[i - 1])) {
      size_t j = i;
      while (j > 0 && space(out[j - 1])) --j;
      start = j > 0 && (out[j - 1] == '.' || out[j - 1] == '!' || out[j - 1] == '?');
    }
    if (start) out[i] = out[i] - 'a' + 'A';
  }
  return out;
}

U32 plain_text(const U32& s) {
  U32 out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += U'\n';
    } else if (c == ' ' || c == '\t') {
      // Looks back at the input, not the output, so a mixed run of blanks and tabs leaves one
      // blank, written at its first character. Blanks beside a line break shrink to one but stay;
      // only the ends of the whole text are stripped.
      if (i == 0 || (s[i - 1] != ' ' && s[i - 1] != '\t')) out += U' ';
    } else {
      out += c;
    }
  }
  return strip32(out);
}

U32 one_line(const U32& s) {
  U32 out;
  bool gap = false;
  for (char32_t c : strip32(s)) {
    if (space(c)) {
      gap = true;
      continue;
    }
    // The blank is written only once another character follows, so a run of any length, line
    // breaks included, becomes one: "a\n\n b" gives "a b".
    if (gap) out += U' ';
    gap = false;
    out += c;
  }
  return out;
}

U32 count_words(const U32& s) {
  size_t words = 0;
  bool in = false;
  for (char32_t c : s) {
    if (space(c)) in = false;
    else if (!in) {
      in = true;
      ++words;
    }
  }
  // Characters are code points and include blanks and line breaks: "a b\n" gives 2 words, 4
  // characters, 1 lines.
  std::string r = std::to_string(words) + " words, " + std::to_string(s.size()) + " characters, " +
                  std::to_string(text_lines(s).size()) + " lines";
  return utf32(r);
}

// ---- links ----

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The schemes whose empty host is still written with "//", as URL joining does.
bool uses_host(const std::string& scheme) {
  static const std::vector<std::string> list = {"",      "ftp",   "http",    "gopher", "nntp",     "telnet",
                                                "imap",  "wais",  "file",    "mms",    "https",    "shttp",
                                                "snews", "prospero", "rtsp", "rtspu",  "rsync",    "svn",
                                                "svn+ssh", "sftp", "nfs",    "git",    "git+ssh",  "ws", "wss"};
  return std::find(list.begin(), list.end(), scheme) != list.end();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form value decoded: "+" as a blank, %XX as its byte, bytes that are no UTF-8 as U+FFFD.
std::string form_decode(const std::string& s) {
  std::string bytes;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') bytes += ' ';
    else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. An incomplete or non-hex escape falls through
      // and keeps its "%" as written.
      bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  return utf8(utf32(bytes));
}

std::string form_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so "é" becomes "%C3%A9". The bytes must be unsigned, or the shift below
  // could give a negative index.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// A line break closes its line rather than opening another: "a\n" is one line, "a\n\nb" is three
// with an empty one in the middle, and empty text has none.
std::vector<std::u32string> text_lines(const std::u32string& text) {
  std::vector<U32> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!line_break(text[i])) continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string clean_url(const std::string& line) {
  std::string url = utf8(strip32(utf32(line)));
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0 || !((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z')))
    return line;
  for (size_t i = 0; i < colon; ++i)
    if (!scheme_char(url[i])) return line;
  std::string scheme = vm::lower(url.substr(0, colon));
  std::string rest = url.substr(colon + 1), host;
  bool has_host = rest.compare(0, 2, "//") == 0;
  if (has_host) {
    size_t end = rest.find_first_of("/?#", 2);
    host = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest = end == std::string::npos ? "" : rest.substr(end);
  }
  // The fragment goes before the query is sought, so a "?" inside the fragment isn't taken for
  // one.
  size_t hash = rest.find('#');
  if (hash != std::string::npos) rest.resize(hash);
  std::string query;
  size_t q = rest.find('?');
  if (q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }
  std::string kept;
  size_t start = 0;
  // The last pair sets start to size + 1, which ends the loop. An empty query passes once with an
  // empty pair, which is skipped.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : form_decode(pair.substr(eq + 1));
    if (std::find(TRACKING_PARAMS.begin(), TRACKING_PARAMS.end(), utf8(lower(utf32(key)))) != TRACKING_PARAMS.end())
      continue;
    // Kept pairs are encoded afresh, so their spelling can change: a bare "a" comes out as "a=".
    kept += (kept.empty() ? "" : "&") + form_encode(key) + "=" + form_encode(value);
  }
  std::string out = rest;
  if (!host.empty() || (uses_host(scheme) && rest.compare(0, 2, "//") != 0)) {
    if (!out.empty() && out[0] != '/') out = "/" + out;
    out = "//" + host + out;
  }
  out = scheme + ":" + out;
  if (!kept.empty()) out += "?" + kept;
  return out;
}

std::string transform_text(const std::string& text, const std::string& mode) {
  U32 s = utf32(text);
  U32 out;
  if (mode == "Clean URL (strip tracking)") {
    std::vector<U32> lines = text_lines(s);
    for (auto& l : lines) l = utf32(clean_url(utf8(l)));
    out = join(lines);
  } else if (mode == "Plain text (strip formatting/extra spaces)") {
    out = plain_text(s);
  } else if (mode == "UPPER CASE") {
    out = upper(s);
  } else if (mode == "lower case") {
    out = lower(s);
  } else if (mode == "Title Case") {
    out = title_case(s);
  } else if (mode == "Sentence case") {
    out = sentence_case(s);
  } else if (mode == "Remove line breaks") {
    out = one_line(s);
  } else if (mode == "Remove blank lines") {
    std::vector<U32> kept;
    // Lines holding only blanks go too; the kept ones retain their indentation.
    for (auto& l : text_lines(s))
      if (!strip32(l).empty()) kept.push_back(l);
    out = join(kept);
  } else if (mode == "Sort lines") {
    std::vector<U32> lines = text_lines(s);
    std::vector<std::pair<U32, size_t>> keyed;
    // The lowercased line is only the sort key; the index leads back to the original spelling.
    // Lines "b", "A", "a" come out as "A", "a", "b", equal keys keeping their order. Keys compare
    // by code point, so "10" precedes "9".
    for (size_t i = 0; i < lines.size(); ++i) keyed.push_back({lower(lines[i]), i});
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<U32> sorted;
    for (const auto& k : keyed) sorted.push_back(lines[k.second]);
    out = join(sorted);
  } else if (mode == "Remove duplicate lines") {
    std::vector<U32> kept;
    std::set<U32> seen;
    // insert reports whether the line is new, so the first occurrence stays in place. The
    // comparison is exact: "A" and "a" both remain.
    for (auto& l : text_lines(s))
      if (seen.insert(l).second) kept.push_back(l);
    out = join(kept);
  } else if (mode == "Count words") {
    out = count_words(s);
  } else {
    // An unknown mode hands the text back untouched, without the round trip through UTF-32.
    return text;
  }
  return utf8(out);
}

}  // namespace vm::intake
