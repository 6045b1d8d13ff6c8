#include "ai/my_details.h"

#include <algorithm>

#include <glib.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "ai/keyring.h"
#include "base/errors.h"
#include "base/text.h"
#include "frame/helpers.h"
#include "frame/log.h"

namespace vm::ai {

const std::array<DetailField, 18> FIELDS = {{
    {"title", "Title (Mr, Mrs, Ms, Dr\u2026)", "Name", false},
    {"first_name", "First name", "Name", false},
    {"middle_name", "Middle name(s)", "Name", false},
    {"last_name", "Surname", "Name", false},
    {"date_of_birth", "Date of birth", "Name", true},
    {"email", "Email", "Contact", false},
    {"phone", "Phone", "Contact", false},
    {"mobile", "Mobile", "Contact", false},
    {"address_line1", "Address line 1", "Address", false},
    {"address_line2", "Address line 2", "Address", false},
    {"town", "Town or city", "Address", false},
    {"county", "County / state", "Address", false},
    {"postcode", "Postcode", "Address", false},
    {"country", "Country", "Address", false},
    {"ni_number", "National Insurance number", "Numbers", true},
    {"nhs_number", "NHS number", "Numbers", true},
    {"employer", "Employer", "Work", false},
    {"job_title", "Job title", "Work", false},
}};

const std::vector<std::pair<std::string, std::string>>& DESCRIBE() {
  static const auto list = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : FIELDS) out.emplace_back(f.key, f.label);
    out.emplace_back("full_name", "Full name");
    out.emplace_back("address", "Full address");
    out.emplace_back("today", "Today's date");
    return out;
  }();
  return list;
}

std::string describe(const std::string& key) {
  for (const auto& [k, label] : DESCRIBE())
    if (k == key) return label;
  return "";
}

namespace {

struct Rule {
  const char* key;
  std::unique_ptr<Regex> re;
};

const std::vector<Rule>& rules() {
  static const auto list = [] {
    const std::pair<const char*, const char32_t*> table[] = {
        {"ni_number", U"national insurance|\\bni (no|number)\\b|\\bnino\\b"},
        {"nhs_number", U"\\bnhs (no|number)\\b"},
        {"date_of_birth", U"date of birth|\\bdob\\b|\\bd o b\\b|birth ?date|\\bborn\\b"},
        {"email", U"\\be ?mail\\b"},
        {"mobile", U"\\bmobile\\b|\\bcell\\b"},
        {"phone", U"\\b(tele)?phone\\b|\\btel\\b|contact (no|number)|daytime number"},
        {"postcode", U"post ?code|postal code|\\bzip\\b"},
        {"address_line2", U"address (line )?2\\b"},
        {"address_line1", U"address (line )?1\\b|\\bstreet\\b|house (name|number)"},
        {"address", U"^(home |your |current |postal )?address$"},
        {"town", U"\\btown\\b|\\bcity\\b"},
        {"county", U"\\bcounty\\b|\\bstate\\b|\\bprovince\\b"},
        {"country", U"\\bcountry\\b"},
        {"first_name", U"first name|forename|given name|christian name"},
        {"middle_name", U"middle name"},
        {"last_name", U"surname|last name|family name"},
        {"full_name", U"full name|^(your |applicant'?s? |print |printed )?name( in full)?$|name of applicant|print name"},
        {"title", U"^title$|mr ?/ ?mrs|salutation"},
        {"employer", U"\\bemployer\\b|company name|name of employer"},
        {"job_title", U"occupation|job title|\\bposition\\b"},
        {"today", U"^date$|date signed|today'?s date|^dated?$"},
    };
    std::vector<Rule> out;
    for (const auto& [key, pattern] : table) out.push_back({key, std::make_unique<Regex>(pattern, true)});
    return out;
  }();
  return list;
}

const Regex& skip() {
  static const Regex re(U"signature|signed by|office use|official use|reference|\\bref\\b|\\bpolicy\\b|\\baccount\\b|for staff",
                        true);
  return re;
}

std::string lower(const std::string& s) {
  gchar* valid = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
  gchar* low = g_utf8_strdown(valid, -1);
  std::string out(low);
  g_free(low);
  g_free(valid);
  return out;
}

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }

std::string detail(const json& details, const char* key) {
  return details.is_object() && details.contains(key) ? trim(text_of(details[key])) : "";
}

std::string joined(const std::vector<std::string>& parts, const char* between) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += between;
    out += p;
  }
  return out;
}

std::string digits(int value, int width) {
  std::string s = std::to_string(value);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return s;
}

std::mutex g_store_lock;
std::shared_ptr<DetailsStore> g_store;

}  // namespace

std::shared_ptr<DetailsStore> details_store() {
  std::lock_guard hold(g_store_lock);
  if (!g_store) g_store = keyring_details_store();
  return g_store;
}

void use_details_store(std::shared_ptr<DetailsStore> store) {
  std::lock_guard hold(g_store_lock);
  g_store = std::move(store);
}

json empty_details() {
  json d = json::object();
  for (const auto& f : FIELDS) d[f.key] = "";
  d["custom"] = json::array();
  return d;
}

json load_details() {
  std::optional<std::string> text = details_store()->read();
  json out = empty_details();
  if (!text) return out;
  try {
    json saved = json::parse(*text);
    if (!saved.is_object()) throw std::runtime_error("not an object");
    for (const auto& f : FIELDS) out[f.key] = text_of(saved.value(f.key, json("")));
    if (saved.contains("custom") && saved["custom"].is_array())
      for (const auto& c : saved["custom"])
        if (c.is_object()) out["custom"].push_back({{"label", text_of(c.value("label", json("")))}, {"value", text_of(c.value("value", json("")))}});
  } catch (const std::exception& e) {
    log::error(std::string("could not read my details: ") + e.what());
    return empty_details();
  }
  return out;
}

void save_details(const json& record) {
  // Compact separators as written elsewhere: ", " and ": ", non-ASCII escaped.
  std::string text = record.dump(-1, ' ', true);
  details_store()->write(text);
}

std::string _norm(const std::string& label) {
  std::u32string s = utf32(lower(label)), out;
  bool blank = false;
  for (char32_t c : s) {
    bool sep = c == U'_' || c == U'-' || c == 0x2013 || c == 0x2014 || c == U'.' || c == U':' || c == U'*' || c == U'(' ||
               c == U')' || c == U'[' || c == U']' || is_space(c);
    if (sep) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += U' ';
    blank = false;
    out += c;
  }
  return utf8(out);
}

std::optional<std::string> match_label(const std::string& label) {
  std::u32string n = utf32(_norm(label));
  if (n.empty() || skip().found(n)) return std::nullopt;
  for (const Rule& r : rules())
    if (r.re->found(n)) return std::string(r.key);
  return std::nullopt;
}

bool _us_dates_from(const std::string& names) {
  return names.find("United States") != std::string::npos || names.find("en_US") != std::string::npos;
}

bool _us_dates() {
  static const bool us = [] {
    const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    std::string locale;
    for (const char* n : names) {
      const char* v = std::getenv(n);
      if (v && *v) {
        locale = v;
        break;
      }
    }
    const char* lang = std::getenv("LANG");
    return _us_dates_from(locale + " " + (lang ? lang : ""));
  }();
  return us;
}

bool iso_date(const std::string& t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  for (size_t k : {0, 1, 2, 3, 5, 6, 8, 9})
    if (t[k] < '0' || t[k] > '9') return false;
  int y = std::stoi(t.substr(0, 4)), m = std::stoi(t.substr(5, 2)), d = std::stoi(t.substr(8, 2));
  if (m < 1 || m > 12 || d < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int most = days[m - 1] + (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0) ? 1 : 0);
  return d <= most;
}

namespace {

// The order a label spells a date in ("Date (MM/DD/YYYY)", "DOB (MMDDYYYY)", "YYYY-MM-DD"): the
// letters d, m and y in the order they first come, and the digits of the year; nothing when the
// label spells no day and month. Only words made of runs of two or more of those letters count,
// so "my" or "address" spell nothing.
struct DateOrder {
  std::string order;
  int year_digits = 4;
};

std::optional<DateOrder> label_order(const std::string& norm) {
  std::string spelled;
  size_t at = 0;
  while (at < norm.size()) {
    // Words of letters: "mm/dd/yyyy" is three.
    size_t end = at;
    while (end < norm.size() && norm[end] >= 'a' && norm[end] <= 'z') ++end;
    const std::string word = norm.substr(at, end - at);
    at = end + 1;
    bool letters = word.size() >= 2 && word.find_first_not_of("dmy") == std::string::npos;
    for (size_t k = 0; letters && k < word.size();) {
      size_t run = word.find_first_not_of(word[k], k);
      if (run == std::string::npos) run = word.size();
      letters = run - k >= 2;
      k = run;
    }
    if (letters) spelled += word;
  }
  if (spelled.find('d') == std::string::npos || spelled.find('m') == std::string::npos) return std::nullopt;
  DateOrder o;
  for (char c : spelled)
    if (o.order.find(c) == std::string::npos) o.order += c;
  if (o.order.find('y') == std::string::npos) o.order += 'y';
  if (std::count(spelled.begin(), spelled.end(), 'y') == 2) o.year_digits = 2;
  return o;
}

}  // namespace

std::string format_date(const std::string& iso, const std::string& label, int maxlen, std::optional<bool> us_order) {
  if (!iso_date(iso)) return iso;
  const std::string y = iso.substr(0, 4), m = iso.substr(5, 2), d = iso.substr(8, 2);
  // The label's own order decides; without one, the PC's way of writing dates.
  DateOrder o = label_order(_norm(label)).value_or(DateOrder{us_order.value_or(_us_dates()) ? "mdy" : "dmy", 4});
  auto written = [&](int year_digits, const std::string& between) {
    std::string out;
    for (char part : o.order) {
      if (!out.empty()) out += between;
      out += part == 'd' ? d : part == 'm' ? m : y.substr(4 - static_cast<size_t>(year_digits));
    }
    return out;
  };
  if (maxlen > 0 && maxlen < 10) {
    // A box too short for separators: all digits, and never a cut-off date.
    if (maxlen >= 8) return written(o.year_digits, "");
    if (maxlen >= 6) return written(2, "");
    return "";
  }
  return written(o.year_digits, o.order == "ymd" ? "-" : "/");
}

std::string value_for(const std::string& key, const json& details, const std::string& label, int maxlen,
                      std::optional<bool> us) {
  std::string out;
  if (key == "full_name") {
    out = joined({detail(details, "first_name"), detail(details, "middle_name"), detail(details, "last_name")}, " ");
  } else if (key == "address") {
    out = joined({detail(details, "address_line1"), detail(details, "address_line2"), detail(details, "town"),
                  detail(details, "county"), detail(details, "postcode")},
                 ", ");
  } else if (key == "today") {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string iso = digits(local.tm_year + 1900, 4) + "-" + digits(local.tm_mon + 1, 2) + "-" + digits(local.tm_mday, 2);
    return format_date(iso, label, maxlen, us);
  } else if (key == "date_of_birth") {
    std::string saved = detail(details, "date_of_birth");
    if (iso_date(saved)) return format_date(saved, label, maxlen, us);
    out = saved;
  } else if (key == "ni_number") {
    for (char c : detail(details, "ni_number")) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
  } else {
    out = detail(details, key.c_str());
  }
  if (maxlen > 0) out = first_chars(out, static_cast<size_t>(maxlen));
  return out;
}

}  // namespace vm::ai
