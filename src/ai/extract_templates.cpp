/*
 * Turns a choice of what to extract into a complete template record, and drives everything else
 * from it. Control runs from template_for to schema and prompt, then for each part's reply through
 * parse_answer and normalise, and last through merge. The template's keys tie these steps
 * together: the same key names a field in the schema, in the request and in the tidied result.
 * Pages are 0-based in the part lists but 1-based in answers, with 0 for an unknown page.
 */
#include "ai/extract_templates.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

#include "ai/prompts.h"
#include "ai/providers.h"
#include "base/errors.h"
#include "base/text.h"

namespace vm::ai {

namespace {

std::string cut(const std::string& text, size_t chars) {
  // Counts characters, not bytes, so a UTF-8 sequence is never split in the middle.
  std::u32string t = utf32(text);
  return t.size() <= chars ? text : utf8(t.substr(0, chars));
}

std::string plural(const std::string& one) {
  // "invoice" becomes "Invoices". A text that already ends in s gets no second one, but its other
  // letters are lowered: "Bank Details" becomes "Bank details".
  std::u32string t = utf32(one);
  if (t.empty()) return one;
  auto upper = [](char32_t c) { return static_cast<char32_t>(g_unichar_toupper(c)); };
  auto lower = [](char32_t c) { return static_cast<char32_t>(g_unichar_tolower(c)); };
  if (t.back() != U's') {
    t[0] = upper(t[0]);
    return utf8(t) + "s";
  }
  std::u32string out(1, upper(t[0]));
  for (size_t i = 1; i < t.size(); ++i) out += lower(t[i]);
  return utf8(out);
}

// Every name in `order` is required and no other is allowed, so a reply that follows the schema
// has a fixed set of members. A value that wasn't found has to be sent as something, such as an
// empty string.
ordered_json closed(ordered_json properties, const std::vector<std::string>& order) {
  ordered_json required = ordered_json::array();
  for (const auto& k : order) required.push_back(k);
  return {{"type", "object"}, {"additionalProperties", false}, {"required", required}, {"properties", std::move(properties)}};
}

ordered_json closed(const std::vector<std::pair<std::string, ordered_json>>& members) {
  ordered_json props = ordered_json::object();
  std::vector<std::string> order;
  for (const auto& [k, v] : members) {
    props[k] = v;
    order.push_back(k);
  }
  return closed(std::move(props), order);
}

ordered_json str(const std::string& description = "") {
  ordered_json s = {{"type", "string"}};
  if (!description.empty()) s["description"] = description;
  return s;
}
ordered_json integer() { return {{"type", "integer"}}; }
ordered_json array_of(ordered_json items) { return {{"type", "array"}, {"items", std::move(items)}}; }

bool has_fields(const json& t) { return t.contains("fields") && t["fields"].is_array() && !t["fields"].empty(); }
bool has_rows(const json& t) { return t.contains("rows") && t["rows"].is_object(); }

}  // namespace

// Any run of bytes other than a-z and 0-9 becomes one underscore, written only when a later letter
// or digit arrives: "Policy No. 2" gives "policy_no_2". Bytes of accented letters count as breaks
// too. The cut to 40 comes before the numbering, so a suffix such as "_2" survives and the result
// can be longer than 40.
std::string slug(const std::string& label, std::set<std::string>& taken, int n) {
  gchar* low = g_utf8_strdown(label.c_str(), static_cast<gssize>(label.size()));
  std::string lower = low ? low : "";
  g_free(low);
  std::string key;
  bool gap = false;
  for (char c : lower) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      gap = true;
      continue;
    }
    if (gap && !key.empty()) key += '_';
    gap = false;
    key += c;
  }
  if (key.size() > 40) key.resize(40);
  if (key.empty()) key = "f" + std::to_string(n);
  std::string out = key;
  for (int k = 2; taken.count(out); ++k) out = key + "_" + std::to_string(k);
  taken.insert(out);
  return out;
}

json template_for(const std::string& tid, const json& own) {
  json t;
  if (tid == "all") {
    t = {{"id", "all"}, {"label", prompt_text({"extract", "all", "label"})}, {"fields", json::array()}, {"rows", nullptr}};
  } else if (tid != "own") {
    // This one-argument prompt() is not the one defined below, which needs at least three. An
    // unknown id leaves t null, which the next check turns into an error.
    for (const auto& x : prompt({"extract", "templates"}))
      if (x.value("id", "") == tid) t = x;
    if (t.is_null()) throw UserError("Choose what to pull out.");
  } else {
    std::vector<std::string> names;
    const json labels = own.is_object() && own.contains("labels") && own["labels"].is_array() ? own["labels"] : json::array();
    for (const auto& l : labels) {
      // Squashing and cutting come before the duplicate test, so two labels that differ only after
      // character 80 count as one. Blank labels are skipped and don't use up the limit of 30.
      std::string name = cut(squash(l.is_string() ? l.get<std::string>() : value_text(l)), 80);
      if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
      names.push_back(name);
      if (names.size() == 30) break;
    }
    if (names.empty()) throw UserError("Type the names of what to pull out, one on each line.");
    std::set<std::string> taken;
    json cols = json::array();
    for (size_t i = 0; i < names.size(); ++i)
      cols.push_back({{"key", slug(names[i], taken, static_cast<int>(i) + 1)}, {"label", names[i]}});
    std::string one = own.is_object() && own.contains("one") && own["one"].is_string() ? own["one"].get<std::string>() : "";
    one = cut(squash(one), 40);
    if (one.empty()) one = prompt_text({"extract", "own_rows_default"});
    bool list = own.is_object() && own.value("list", false) == true;
    t = {{"id", "own"}, {"label", "Your own fields"}, {"fields", json::array()}, {"rows", nullptr}};
    if (list)
      t["rows"] = {{"label", plural(one)}, {"one", one}, {"columns", cols}, {"hint", "One row for each " + one + ", in the order printed."}};
    else
      t["fields"] = cols;
  }
  // From here on, `fields` is a list and `rows` is null or an object with a `columns` list.
  // normalise and merge index these members on a const json, where operator[] on an absent key is
  // undefined, so they rely on this step.
  if (!t.contains("fields") || !t["fields"].is_array()) t["fields"] = json::array();
  if (!t.contains("rows") || !t["rows"].is_object()) t["rows"] = nullptr;
  for (auto& f : t["fields"]) {
    if (!f.contains("type")) f["type"] = "text";
    if (!f.contains("merge")) f["merge"] = "first";
  }
  if (t["rows"].is_object()) {
    if (!t["rows"].contains("columns") || !t["rows"]["columns"].is_array()) t["rows"]["columns"] = json::array();
    for (auto& c : t["rows"]["columns"])
      if (!c.contains("type")) c["type"] = "text";
  }
  return t;
}

// Members come in the order fields, rows, doubts. Each single value carries its own page, while a
// row has one page for all its columns, added last. An empty side of the template leaves no
// member, but `doubts` is there for every template.
ordered_json schema(const json& t) {
  if (t.value("id", "") == "all") return schema_all();
  std::vector<std::pair<std::string, ordered_json>> top;
  if (has_fields(t)) {
    std::vector<std::pair<std::string, ordered_json>> fields;
    for (const auto& f : t["fields"])
      fields.emplace_back(f.value("key", ""), closed({{"value", str(f.value("label", ""))}, {"page", integer()}}));
    top.emplace_back("fields", closed(fields));
  }
  if (has_rows(t)) {
    std::vector<std::pair<std::string, ordered_json>> cols;
    for (const auto& c : t["rows"]["columns"]) cols.emplace_back(c.value("key", ""), str(c.value("label", "")));
    cols.emplace_back("page", integer());
    top.emplace_back("rows", array_of(closed(cols)));
  }
  top.emplace_back("doubts", array_of(str()));
  return closed(top);
}

// Column names aren't known in advance here, so a table brings its own and a row holds a plain
// list of cells, where schema() has one named member per column.
ordered_json schema_all() {
  ordered_json value = closed({{"section", str()}, {"label", str()}, {"value", str()}, {"unit", str()}, {"page", integer()}});
  ordered_json row = closed({{"cells", array_of(str())}, {"marks", str()}, {"page", integer()}});
  ordered_json note = closed({{"mark", str()}, {"text", str()}});
  ordered_json table = closed({{"name", str()},
                               {"note", str()},
                               {"columns", array_of(str())},
                               {"rows", array_of(row)},
                               {"footnotes", array_of(note)}});
  return closed({{"document_type", str()},
                 {"values", array_of(value)},
                 {"tables", array_of(table)},
                 {"doubts", array_of(str())}});
}

// Walks the value by itself because dump() without indent puts no space after commas and colons.
// Names still go through dump() to be quoted and escaped: {"a":[1,2]} comes out as {"a": [1, 2]}.
std::string one_line(const ordered_json& v) {
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out += (first ? "" : ", ") + ordered_json(it.key()).dump() + ": " + one_line(it.value());
      first = false;
    }
    return out + "}";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + one_line(v[i]);
    return out + "]";
  }
  return v.dump();
}

std::string example(const json& t) {
  // Mirrors the members and order of schema(), so the two must be changed together.
  ordered_json out = ordered_json::object();
  if (has_fields(t)) {
    ordered_json fields = ordered_json::object();
    for (const auto& f : t["fields"])
      fields[f.value("key", "")] = {{"value", "<" + f.value("label", "") + ">"}, {"page", 1}};
    out["fields"] = fields;
  }
  if (has_rows(t)) {
    ordered_json row = ordered_json::object();
    for (const auto& c : t["rows"]["columns"]) row[c.value("key", "")] = "<" + c.value("label", "") + ">";
    row["page"] = 1;
    out["rows"] = ordered_json::array({row});
  }
  out["doubts"] = ordered_json::array();
  return one_line(out);
}

std::string prompt(const json& t, const std::vector<int>& pages, int count, bool shape_in_prompt, const json& known,
                   bool again) {
  std::vector<std::string> lines;
  const bool all = t.value("id", "") == "all";
  if (all) {
    lines.push_back(prompt_text({"extract", "all", "prompt"}));
    if (known.is_array() && !known.empty()) {
      lines.push_back("");
      lines.push_back(prompt_text({"extract", "all", "known"}));
      // The 20 latest entries are listed, which bounds the message: of 25 known ones, 5 to 24 are
      // kept.
      size_t from = known.size() > 20 ? known.size() - 20 : 0;
      for (size_t i = from; i < known.size(); ++i) {
        std::string cols;
        for (const auto& c : known[i].value("columns", json::array())) {
          std::string s = c.is_string() ? c.get<std::string>() : "";
          std::string esc;
          for (char ch : s) {
            if (ch == '\\' || ch == '"') esc += '\\';
            esc += ch;
          }
          cols += (cols.empty() ? "\"" : ", \"") + esc + "\"";
        }
        lines.push_back("- " + known[i].value("name", "") + ": [" + cols + "]");
      }
    }
    if (again) {
      lines.push_back("");
      lines.push_back(prompt_text({"extract", "all", "again"}));
    }
  } else {
    lines.push_back("Pull out: " + t.value("label", "") + ".");
    if (has_fields(t)) {
      lines.push_back("");
      lines.push_back("Single values (fields):");
      for (const auto& f : t["fields"]) lines.push_back("- " + f.value("key", "") + ": " + f.value("label", ""));
    }
    if (has_rows(t)) {
      lines.push_back("");
      lines.push_back(t["rows"].value("label", "") + " (rows): " + t["rows"].value("hint", ""));
      lines.push_back("Columns:");
      for (const auto& c : t["rows"]["columns"]) lines.push_back("- " + c.value("key", "") + ": " + c.value("label", ""));
    }
  }
  // The note is added only when the part leaves pages of the document out.
  if (count > static_cast<int>(pages.size())) {
    lines.push_back("");
    lines.push_back(fill(prompt_text({"extract", "pages_note"}),
                         {{"pages", page_ranges(pages)}, {"count", std::to_string(count)}}));
  }
  if (shape_in_prompt) {
    lines.push_back("");
    lines.push_back("Answer with only a JSON object (no other words) in exactly this shape:");
    lines.push_back(all ? prompt_text({"extract", "all", "example"}) : example(t));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

json parse_answer(const std::string& text) {
  std::string s = strip(text);
  json v = json::parse(s, nullptr, false);
  if (!v.is_discarded() && v.is_object()) return v;
  // Parsing runs with exceptions off, so failure shows as a discarded value. This second try takes
  // the text from the first { to the last }, which drops words or a fence around it. An array
  // holding a single object yields that object, while two objects side by side fail to parse and
  // end in the throw.
  size_t a = s.find('{'), b = s.rfind('}');
  if (a != std::string::npos && b != std::string::npos && a < b) {
    v = json::parse(s.substr(a, b - a + 1), nullptr, false);
    if (!v.is_discarded() && v.is_object()) return v;
  }
  throw ValueError("not JSON");
}

std::string value_text(const json& v) {
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 2.0 is written as "2" and 2.5 stays "2.5". The bound of 1e18 keeps the cast inside the range
    // of long long.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e18) return std::to_string(static_cast<long long>(d));
    return v.dump();
  }
  if (v.is_string()) return squash(v.get<std::string>());
  return squash(v.dump());
}

// The answer's number is 1-based and `pages` is 0-based, hence n - 1. For pages {4, 5}, an answer
// of 6 or "6" gives 6 and an answer of 9 gives 0. When the part has one page, a non-zero number
// that doesn't fit still means that page: for {4}, 9 gives 5.
int _page(const json& v, const std::vector<int>& pages) {
  long n = 0;
  bool read = false;
  if (v.is_number_integer() || v.is_number_unsigned()) {
    n = v.get<long>();
    read = true;
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::fabs(d) < 1e9) {
      n = static_cast<long>(d);
      read = true;
    }
  } else if (v.is_string()) {
    std::string s = v.get<std::string>();
    // At most nine digits, so stol can't overflow; text such as "p. 3" is left unread.
    if (!s.empty() && s.size() < 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      n = std::stol(s);
      read = true;
    }
  }
  if (!read) return 0;
  if (std::find(pages.begin(), pages.end(), n - 1) != pages.end()) return static_cast<int>(n);
  if (pages.size() == 1 && n != 0) return pages[0] + 1;
  return 0;
}

json normalise(const json& t, const json& ans, const std::vector<int>& pages) {
  json out = {{"fields", json::object()}, {"rows", json::array()}, {"doubts", json::array()}};
  const json fields = ans.is_object() && ans.contains("fields") && ans["fields"].is_object() ? ans["fields"] : json::object();
  // Runs over the template and not over the answer, so each field gets an entry, with "" and 0
  // when the answer lacks it, and names the template doesn't know are dropped.
  for (const auto& f : t["fields"]) {
    const std::string key = f.value("key", "");
    std::string value;
    int page = 0;
    auto it = fields.find(key);
    if (it != fields.end()) {
      if (it->is_object()) {
        value = value_text(it->value("value", json()));
        if (!value.empty()) page = _page(it->value("page", json()), pages);
      } else {
        // A bare value in place of {value, page} is accepted too. Its page can be told only when
        // the part has a single page.
        value = value_text(*it);
        if (!value.empty() && pages.size() == 1) page = pages[0] + 1;
      }
    }
    out["fields"][key] = {{"value", value}, {"page", page}};
  }
  if (has_rows(t) && ans.is_object() && ans.contains("rows") && ans["rows"].is_array()) {
    for (const auto& r : ans["rows"]) {
      if (!r.is_object()) continue;
      json cells = json::object();
      bool any = false;
      for (const auto& c : t["rows"]["columns"]) {
        std::string v = value_text(r.value(c.value("key", ""), json()));
        any = any || !v.empty();
        cells[c.value("key", "")] = v;
      }
      // A row whose template columns are all empty is dropped; a page number alone doesn't keep
      // it.
      if (any) out["rows"].push_back({{"cells", cells}, {"page", _page(r.value("page", json()), pages)}});
    }
  }
  if (ans.is_object() && ans.contains("doubts") && ans["doubts"].is_array())
    for (const auto& d : ans["doubts"]) {
      std::string s = value_text(d);
      if (!s.empty()) out["doubts"].push_back(s);
    }
  return out;
}

json merge(const json& t, const std::vector<json>& parts) {
  json out = {{"fields", json::object()}, {"rows", json::array()}, {"doubts", json::array()}};
  for (const auto& f : t["fields"]) {
    const std::string key = f.value("key", "");
    json chosen = {{"value", ""}, {"page", 0}};
    // With values "", "12" and "15" from three parts, "first" stops at "12" while "last" runs on
    // to "15". An empty value never replaces one already found, and the page moves along with its
    // value. The result depends on `parts` being in page order.
    bool last = f.value("merge", "first") == "last";
    for (const auto& p : parts) {
      const json fields = p.value("fields", json::object());
      const json e = fields.is_object() ? fields.value(key, json()) : json();
      if (!e.is_object() || e.value("value", "").empty()) continue;
      chosen = e;
      if (!last) break;
    }
    out["fields"][key] = chosen;
  }
  for (const auto& p : parts) {
    // Equal rows are all kept, while a doubt equal to an earlier one is left out.
    for (const auto& r : p.value("rows", json::array())) out["rows"].push_back(r);
    for (const auto& d : p.value("doubts", json::array()))
      if (std::find(out["doubts"].begin(), out["doubts"].end(), d) == out["doubts"].end()) out["doubts"].push_back(d);
  }
  return out;
}

}  // namespace vm::ai
