/*
 * Turns an AI answer about a letter into a card of fixed shape, checks parts of it against the
 * letter's pages, and writes its deadline as a calendar file. parse gets the JSON object out of
 * the answer, normalise clips the texts and drops impossible pages and dates, and checked looks up
 * the amount, deadline and references in the page texts. Those searches work only because value
 * and page both go through words() first. calendar_file then takes the card and refuses one
 * without a real date.
 */
#include "ai/letter_card.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <optional>
#include <set>

namespace vm::ai::letter_card {

namespace {

const char* const MONTHS[] = {"January", "February", "March",     "April",   "May",      "June",
                              "July",    "August",   "September", "October", "November", "December"};

// Splits UTF-8 into whole code points, so that lengths count characters and not bytes. moveIndex32
// steps over both halves of a surrogate pair at once.
std::u32string decode(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  std::u32string out;
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) out += static_cast<char32_t>(u.char32At(i));
  return out;
}

std::string encode(const std::u32string& s) {
  icu::UnicodeString u;
  for (char32_t c : s) u.append(static_cast<UChar32>(c));
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Takes in Unicode white space such as the no-break space, which is common in text copied from
// documents.
bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_digit(char32_t c) { return u_isdigit(static_cast<UChar32>(c)); }

// Anything but a string, null included, reads as empty, so a field of the wrong type is treated as
// missing.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }

// Runs of white space made one space and trimmed; longer than n characters: its first n - 1,
// trailing spaces removed, and "…".
std::string clip(const std::string& text, size_t n) {
  std::u32string out;
  for (char32_t c : decode(text)) {
    if (is_space(c)) {
      if (!out.empty() && out.back() != U' ') out += U' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == U' ') out.pop_back();
  if (out.size() <= n) return encode(out);
  // The ellipsis takes the last place: with n = 60, a text of 61 characters keeps 59 and ends at
  // 60. n must be at least 1, or n - 1 wraps round.
  out.resize(n - 1);
  while (!out.empty() && out.back() == U' ') out.pop_back();
  return encode(out + U"\u2026");
}

// Reads a 1-based page number given as 3, 3.0 or "3". Returns 0, meaning no known page, for
// anything else or for a number outside 1 to count.
int page_of(const json& v, int count) {
  long n = 0;
  if (v.is_number_integer()) {
    n = v.get<long>();
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    // The size is checked before the cast, which is undefined for values that don't fit. NaN fails
    // the first test and infinity the second.
    if (std::floor(d) != d || std::fabs(d) > 1e9) return 0;
    n = static_cast<long>(d);
  } else if (v.is_string()) {
    std::string s = v.get<std::string>();
    // At most nine digits always fit a long, so stol can't throw. A sign, a blank or a decimal
    // point gives 0.
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return 0;
    n = std::stol(s);
  } else {
    return 0;
  }
  return n >= 1 && n <= count ? static_cast<int>(n) : 0;
}

// Makes a {text, page} record from whatever the answer holds; a member that isn't an object gives
// an empty one. `limit` must be a key of LIMITS(), since at() throws for others.
json item(const json& member, const char* limit, int count) {
  std::string text;
  int page = 0;
  if (member.is_object()) {
    text = clip(text_of(member.value("text", json())), LIMITS().at(limit));
    page = page_of(member.value("page", json()), count);
  }
  // A page means nothing without a text to find on it.
  if (text.empty()) page = 0;
  return {{"text", text}, {"page", page}};
}

// Sets `page` and `found` of the record from where the value (or else one of `also`) is printed.
void checked(json& record, const std::string& value, const std::vector<std::string>& reduced,
             const std::vector<std::string>& also = {}) {
  std::vector<int> on;
  on = found_on(value, reduced);
  // The other forms are tried in order only while nothing has matched, so the first one found
  // decides the pages.
  for (size_t k = 0; on.empty() && k < also.size(); ++k) on = found_on(also[k], reduced);
  if (on.empty()) {
    bool unreadable = false;
    // A page that reduced to nothing may be a scan holding the value, so the answer is null for
    // "can't tell". False is kept for when every page had words to search. The given page is left
    // alone in both cases.
    for (const auto& p : reduced) unreadable = unreadable || p.empty();
    record["found"] = unreadable ? json(nullptr) : json(false);
    return;
  }
  record["found"] = true;
  // The given page stands if the value is printed there; otherwise the first match replaces it.
  // With matches on 2 and 5, a given 5 stays, while 3 or 0 becomes 2.
  int given = record["page"].get<int>();
  bool there = false;
  for (int p : on) there = there || p == given;
  if (!there) record["page"] = on.front();
}

// The month must be 1 to 12, as it indexes the table. 2000 is a leap year and 1900 isn't.
int days_in(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

struct Ymd {
  int y, m, d;
};

// Accepts exactly YYYY-MM-DD and only days that exist: 2024-02-29 passes, 2023-02-29 doesn't. The
// digits are checked before stoi so that it can't throw, and the month before days_in uses it.
std::optional<Ymd> read_date(const std::string& iso) {
  if (iso.size() != 10 || iso[4] != '-' || iso[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (iso[i] < '0' || iso[i] > '9') return std::nullopt;
  Ymd d{std::stoi(iso.substr(0, 4)), std::stoi(iso.substr(5, 2)), std::stoi(iso.substr(8, 2))};
  if (d.m < 1 || d.m > 12 || d.d < 1 || d.d > days_in(d.y, d.m)) return std::nullopt;
  return d;
}

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Escapes a text value for iCalendar, where a bare semicolon or comma would act as a separator.
// Other control characters, tabs included, are dropped; bytes of UTF-8 letters pass unchanged.
std::string escaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') out += "\\\\";
    else if (c == ';') out += "\\;";
    else if (c == ',') out += "\\,";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') {
      // A line break of either kind is one escaped break; a bare CR must not end the line.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      continue;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// RFC 5545 lines: at most 75 octets, continued after a CRLF and a blank, never inside a letter.
std::string folded(const std::string& line) {
  std::string out;
  size_t start = 0, room = 75;
  while (line.size() - start > room) {
    size_t cut = start + room;
    while (cut > start && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    out += line.substr(start, cut - start) + "\r\n ";
    start = cut;
    // The blank that opens a continued line counts towards its 75 octets, leaving 74 for text.
    room = 74;
  }
  return out + line.substr(start) + "\r\n";
}

}  // namespace

// Limits in characters for clip(). "ask", "label" and "value" apply to each entry of their list,
// not to the list as a whole.
const std::map<std::string, size_t>& LIMITS() {
  static const std::map<std::string, size_t> limits = {
      {"from", 120}, {"about", 240}, {"ask", 200},     {"deadline", 80}, {"amount", 60},
      {"label", 60}, {"value", 60},  {"contact", 200}, {"next_step", 240}};
  return limits;
}

// The empty card as JSON text. Its keys are the ones normalise reads, so a key renamed here must
// be renamed there too.
std::string card_shape() {
  return R"({"from": {"text": "", "page": 0}, "about": {"text": "", "page": 0}, "asks": [{"text": "", "page": 0}], )"
         R"("deadline": {"date": "YYYY-MM-DD", "text": "", "page": 0}, "amount": {"text": "", "page": 0}, )"
         R"("references": [{"label": "", "value": "", "page": 0}], "contact": {"text": "", "page": 0}, )"
         R"("next_step": {"text": "", "page": 0}})";
}

// Tries the trimmed answer as it stands, then the stretch from its first "{" to its last "}",
// which gets past a sentence or code fence around the object. An array holding one object, such as
// [{"a":1}], yields that object by the second way. Throws NotJson if neither gives an object.
json parse(const std::string& answer) {
  size_t a = answer.find_first_not_of(" \t\r\n");
  std::string text = a == std::string::npos ? "" : answer.substr(a, answer.find_last_not_of(" \t\r\n") - a + 1);
  json whole = json::parse(text, nullptr, false);
  if (!whole.is_discarded() && whole.is_object()) return whole;
  size_t open = text.find('{'), close = text.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    json inner = json::parse(text.substr(open, close - open + 1), nullptr, false);
    if (!inner.is_discarded() && inner.is_object()) return inner;
  }
  throw NotJson();
}

// Reduces text to lower-case words with single spaces, so that layout and punctuation can't hide a
// match: "Ref: £1,234.50." becomes "ref £1234.50". If the normaliser fails, the text goes on
// without that step.
std::string words(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  if (U_SUCCESS(status)) {
    icu::UnicodeString n = nfkc->normalize(u, status);
    if (U_SUCCESS(status)) u = n;
  }
  // The root locale keeps lower-casing the same on every computer; under Turkish rules, "I" would
  // become a different letter.
  u.toLower(icu::Locale::getRoot());
  std::string lowered;
  u.toUTF8String(lowered);
  const std::u32string s = decode(lowered);

  std::u32string t;
  for (size_t i = 0; i < s.size(); ++i) {
    // Drops a comma only between a digit and exactly three digits, so "1,234,567" becomes
    // "1234567". In "12,34" or "1,2345" the comma stays for now and becomes a space below.
    if (s[i] == U',' && i > 0 && is_digit(s[i - 1]) && i + 3 < s.size() && is_digit(s[i + 1]) &&
        is_digit(s[i + 2]) && is_digit(s[i + 3]) && !(i + 4 < s.size() && is_digit(s[i + 4])))
      continue;
    t += s[i];
  }
  std::u32string out;
  for (size_t i = 0; i < t.size(); ++i) {
    char32_t c = t[i];
    bool keep;
    if (c == U'.') {
      // A dot counts only between two digits: kept in "12.50", lost at the end of a sentence.
      keep = i > 0 && is_digit(t[i - 1]) && i + 1 < t.size() && is_digit(t[i + 1]);
    } else {
      int8_t kind = u_charType(static_cast<UChar32>(c));
      bool letter = U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK;
      bool mark = U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK;
      // Marks are kept because an accent with no combined form would otherwise split its word in
      // two. Currency signs are kept so that an amount isn't matched by the bare number.
      keep = letter || mark || kind == U_DECIMAL_DIGIT_NUMBER || c == U'£' || c == U'$' || c == U'€';
    }
    if (!keep) c = U' ';
    if (c == U' ' && (out.empty() || out.back() == U' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == U' ') out.pop_back();
  return encode(out);
}

// Gives the 1-based pages holding the value as whole words; the pages must already have been
// through words(). The spaces put round both sides stop "£12" from matching inside "£120". A value
// that reduces to nothing is found nowhere, rather than everywhere.
std::vector<int> found_on(const std::string& value, const std::vector<std::string>& reduced_pages) {
  std::string needle = words(value);
  std::vector<int> out;
  if (needle.empty()) return out;
  needle = " " + needle + " ";
  for (size_t i = 0; i < reduced_pages.size(); ++i)
    if ((" " + reduced_pages[i] + " ").find(needle) != std::string::npos) out.push_back(static_cast<int>(i) + 1);
  return out;
}

bool real_date(const std::string& iso) { return read_date(iso).has_value(); }

// Lists the ways a letter may print the date, for checked to try in this order. Throws
// invalid_argument for anything read_date refuses.
std::vector<std::string> date_forms(const std::string& iso) {
  auto d = read_date(iso);
  if (!d) throw std::invalid_argument("not a date: " + iso);
  const std::string day = std::to_string(d->d);
  // 11, 12 and 13 take "th" and must be tested before the last digit, which would give "11st"; 21
  // does become "21st".
  const char* ending = (d->d % 100 >= 11 && d->d % 100 <= 13) ? "th"
                       : d->d % 10 == 1                       ? "st"
                       : d->d % 10 == 2                       ? "nd"
                       : d->d % 10 == 3                       ? "rd"
                                                              : "th";
  const std::string full = MONTHS[d->m - 1];
  const std::string year = std::to_string(d->y);
  std::vector<std::string> out;
  for (const std::string& dd : {day, day + ending})
    for (const std::string& mm : {full, full.substr(0, 3)}) {
      // For 2024-03-05 this gives "5 March 2024", "March 5 2024" and "5 March", then the same with
      // "Mar" and "5th". No form with a comma is needed, as words() turns "March 5, 2024" into the
      // second one.
      out.push_back(dd + " " + mm + " " + year);
      out.push_back(mm + " " + dd + " " + year);
      out.push_back(dd + " " + mm);
    }
  // Numeric dates are day first, with and without leading zeros. The slash forms also match dates
  // printed with hyphens, since words() makes both into spaces; dots need their own forms because
  // it keeps them between digits.
  out.push_back(two(d->d) + "/" + two(d->m) + "/" + year);
  out.push_back(day + "/" + std::to_string(d->m) + "/" + year);
  out.push_back(two(d->d) + "." + two(d->m) + "." + year);
  out.push_back(day + "." + std::to_string(d->m) + "." + year);
  out.push_back(iso);
  return out;
}

// Builds the card with all its keys whatever the answer holds; an answer that isn't an object
// gives an empty card. `pages` holds one text per page in order, as its positions become the page
// numbers.
json normalise(const json& given, const std::vector<std::string>& pages) {
  const json ans = given.is_object() ? given : json::object();
  const int count = static_cast<int>(pages.size());
  std::vector<std::string> reduced;
  for (const auto& p : pages) reduced.push_back(words(p));
  // The contains test is needed because [] on a const object requires the key to exist.
  auto member = [&](const char* key) { return ans.contains(key) ? ans[key] : json(); };

  json card = json::object();
  // These four are free wording, so they aren't searched for in the pages and get no `found`.
  for (const char* key : {"from", "about", "contact", "next_step"}) card[key] = item(member(key), key, count);

  json asks = json::array();
  std::set<std::string> taken;
  if (member("asks").is_array())
    for (const auto& a : member("asks")) {
      json one = item(a, "ask", count);
      std::string text = one["text"];
      // Repeats are compared after clipping, so two long asks that differ only beyond the limit
      // count as one, and the first is kept.
      if (text.empty() || !taken.insert(text).second) continue;
      if (asks.size() < MAX_ASKS) asks.push_back(one);
    }
  card["asks"] = asks;

  json amount = item(member("amount"), "amount", count);
  // An empty amount is not checked and so has no `found` key at all; an empty deadline is the
  // same.
  if (!amount["text"].get<std::string>().empty()) checked(amount, amount["text"], reduced);
  card["amount"] = amount;

  json deadline = {{"date", ""}, {"text", ""}, {"page", 0}};
  if (const json d = member("deadline"); d.is_object()) {
    std::string own = clip(text_of(d.value("text", json())), LIMITS().at("deadline"));
    std::string raw = text_of(d.value("date", json()));
    size_t a = raw.find_first_not_of(" \t\r\n");
    std::string date = a == std::string::npos ? "" : raw.substr(a, raw.find_last_not_of(" \t\r\n") - a + 1);
    auto ymd = read_date(date);
    // A date that doesn't exist is dropped, but the deadline's own wording is kept.
    if (!ymd) date.clear();
    std::string text = own;
    if (text.empty() && ymd) text = std::to_string(ymd->d) + " " + MONTHS[ymd->m - 1] + " " + std::to_string(ymd->y);
    deadline = {{"date", date}, {"text", text}, {"page", text.empty() ? 0 : page_of(d.value("page", json()), count)}};
    // The answer's own wording is searched for, not the text made from the date. When it is empty
    // or isn't printed as given, the date's usual forms are tried instead.
    if (!text.empty()) checked(deadline, own, reduced, ymd ? date_forms(date) : std::vector<std::string>{});
  }
  card["deadline"] = deadline;

  json refs = json::array();
  taken.clear();
  if (member("references").is_array())
    for (const auto& r : member("references")) {
      // value() throws on anything that isn't an object, so stray strings or numbers in the list
      // are passed over.
      if (!r.is_object()) continue;
      std::string value = clip(text_of(r.value("value", json())), LIMITS().at("value"));
      if (value.empty() || !taken.insert(value).second) continue;
      std::string label = clip(text_of(r.value("label", json())), LIMITS().at("label"));
      json one = {{"label", label.empty() ? "Reference" : label}, {"value", value},
                  {"page", page_of(r.value("page", json()), count)}};
      checked(one, value, reduced);
      if (refs.size() < MAX_REFS) refs.push_back(one);
    }
  card["references"] = refs;

  // A contact or a next step alone still leaves the card empty.
  card["empty"] = card["from"]["text"] == "" && card["about"]["text"] == "" && asks.empty() &&
                  amount["text"] == "" && deadline["text"] == "" && refs.empty();
  return card;
}

std::string calendar_file(const json& card, const std::string& name) {
  const json deadline = card.is_object() ? card.value("deadline", json()) : json();
  const std::string date = deadline.is_object() ? text_of(deadline.value("date", json())) : "";
  // Past this point the card is known to be an object, since a real date can't come from anything
  // else, so the value() calls below don't throw for its type.
  if (!real_date(date)) throw std::invalid_argument("no deadline date");
  auto text = [&](const char* key) {
    const json m = card.value(key, json());
    return m.is_object() ? text_of(m.value("text", json())) : std::string();
  };
  const json asks = card.value("asks", json::array());
  std::string first_ask = asks.is_array() && !asks.empty() && asks[0].is_object() ? text_of(asks[0].value("text", json())) : "";
  // The title uses the first ask, else what the letter is about, else the document's name.
  std::string title = "Deadline: " + (!first_ask.empty() ? first_ask : !text("about").empty() ? text("about") : name);

  std::vector<std::string> notes;
  if (!text("from").empty()) notes.push_back("From " + text("from"));
  if (!text("amount").empty()) notes.push_back("Amount: " + text("amount"));
  const json refs = card.value("references", json::array());
  if (refs.is_array())
    for (const auto& r : refs)
      if (r.is_object() && !text_of(r.value("value", json())).empty())
        notes.push_back(text_of(r.value("label", json())) + ": " + text_of(r.value("value", json())));
  notes.push_back("Document: " + name);
  std::string description;
  for (const auto& n : notes) description += (description.empty() ? "" : "\n") + n;

  const long number = static_cast<long>(std::hash<std::string>{}(title) % 100000000ULL);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char today[16];
  std::strftime(today, sizeof today, "%Y%m%d", &local);
  std::string compact = date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2);
  // Clipped before escaping, so the limit counts the characters shown and can't cut an escape in
  // half.
  const std::string summary = escaped(clip(title, 120));

  std::string out;
  // VALUE=DATE makes an all-day event, and -P2D sets its reminder two days before. The alarm must
  // stay between the event's BEGIN and END to belong to it. folded() adds the line ends, so the
  // entries carry none.
  for (const std::string& line :
       {std::string("BEGIN:VCALENDAR"), std::string("VERSION:2.0"), std::string("PRODID:-//Velmorant//Letter card//EN"),
        std::string("BEGIN:VEVENT"), "UID:" + date + "-" + std::to_string(number) + "@velmorant",
        "DTSTAMP:" + std::string(today) + "T000000Z", "DTSTART;VALUE=DATE:" + compact, "SUMMARY:" + summary,
        "DESCRIPTION:" + escaped(description), std::string("BEGIN:VALARM"), std::string("TRIGGER:-P2D"),
        std::string("ACTION:DISPLAY"), "DESCRIPTION:" + summary, std::string("END:VALARM"), std::string("END:VEVENT"),
        std::string("END:VCALENDAR")})
    out += folded(line);
  return out;
}

}  // namespace vm::ai::letter_card
