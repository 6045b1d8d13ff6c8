/*
 * Turns the service's answers to an everything-in-it request into results with templates made up
 * from what was found. Each raw answer goes through normalise_all, which drops empty entries and
 * makes every table rectangular; merge_all then joins the cleaned parts, continuing tables that
 * run over from one part to the next, and expand_all builds a template for the loose values and
 * one for each table. The order matters: the later steps read columns and cells directly and rely
 * on the shape the first one gives. known_tables uses the same merge to list the names and
 * headings found so far.
 */
#include "ai/everything.h"

#include <glib.h>

#include <algorithm>
#include <set>

#include "ai/amounts.h"
#include "ai/extract_templates.h"
#include "ai/prompts.h"
#include "base/text.h"

namespace vm::ai {

namespace {

// Returns a reference into `v`, or to a shared empty list when the key is missing or no list, so
// callers can loop without checks. `v` must outlive the result: don't pass a temporary.
const json& list(const json& v, const char* key) {
  static const json empty = json::array();
  if (!v.is_object()) return empty;
  auto it = v.find(key);
  return it != v.end() && it->is_array() ? *it : empty;
}

json at(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? json() : *it;
}

std::vector<std::string> texts(const json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& x : v) out.push_back(value_text(x));
  return out;
}

// Keeps only a-z and 0-9 after lowercasing, so "Table 1." and "table-1" both become "table1" and
// count as the same table.
std::string name_key(const std::string& name) {
  gchar* low = g_utf8_strdown(name.c_str(), static_cast<gssize>(name.size()));
  std::string out;
  for (const char* p = low; p && *p; ++p)
    if ((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9')) out += *p;
  g_free(low);
  return out;
}

// Also true for a list without entries.
bool all_empty(const json& cols) {
  return std::all_of(cols.begin(), cols.end(), [](const json& c) { return c.get<std::string>().empty(); });
}

std::string lower(const std::string& s) {
  gchar* low = g_utf8_strdown(s.c_str(), static_cast<gssize>(s.size()));
  std::string out = low ? low : "";
  g_free(low);
  return out;
}

}  // namespace

// Takes a row's footnote marks off its cells, so "480 (4)" with the mark "(4)" becomes the plain
// figure "480". Only marks listed for that row are removed; other brackets and signs stay.
std::vector<std::string> unmark(std::vector<std::string> cells, const std::string& marks) {
  // A mark is one to three word characters in brackets, or an unbroken run of signs, so "(a) **"
  // yields "(a)" and "**".
  static const Regex mark(U"\\(\\w{1,3}\\)|[*†‡§¶#¹²³⁴⁵⁶⁷⁸⁹⁰]+");
  static const Regex word(U"\\w");
  std::vector<std::u32string> found;
  for (const auto& m : mark.all(utf32(marks))) found.push_back(*m.groups.at(0));
  for (auto& cell : cells) {
    std::u32string c = utf32(cell);
    // Repeats until nothing changes, because one mark can hide another. With the marks "(a)" and
    // "*", "12 (a)*" loses the star in the first pass and "(a)" in the second. Each change
    // shortens the cell, so the loop ends.
    for (bool changed = true; changed;) {
      changed = false;
      for (const auto& m : found) {
        // A cell that is nothing but the mark is kept, since removing it would empty the cell.
        if (c == m) continue;
        if (c.size() > m.size() && c.compare(c.size() - m.size(), m.size(), m) == 0) {
          std::u32string before = c.substr(0, c.size() - m.size());
          // The mark goes only if a letter, digit or underscore remains; "-*" keeps its star.
          if (word.search(before)) {
            while (!before.empty() && g_unichar_isspace(before.back())) before.pop_back();
            c = before;
            changed = true;
          }
        }
        if (c != m && c.size() > m.size() && c.compare(0, m.size(), m) == 0) {
          std::u32string after = c.substr(m.size());
          if (word.search(after)) {
            size_t k = 0;
            while (k < after.size() && g_unichar_isspace(after[k])) ++k;
            c = after.substr(k);
            changed = true;
          }
        }
      }
    }
    cell = utf8(c);
  }
  return cells;
}

// Accepts an answer of any shape: wrong types count as missing, and the four top-level keys are
// always present in the result.
json normalise_all(const json& ans, const std::vector<int>& pages) {
  json out = {{"document_type", value_text(at(ans, "document_type"))},
              {"values", json::array()},
              {"tables", json::array()},
              {"doubts", json::array()}};
  for (const auto& v : list(ans, "values")) {
    if (!v.is_object()) continue;
    std::string value = value_text(at(v, "value"));
    // A label without a value is dropped; a value without a label stays.
    if (value.empty()) continue;
    out["values"].push_back({{"section", value_text(at(v, "section"))},
                             {"label", value_text(at(v, "label"))},
                             {"value", value},
                             {"unit", value_text(at(v, "unit"))},
                             {"page", _page(at(v, "page"), pages)}});
  }
  for (const auto& t : list(ans, "tables")) {
    if (!t.is_object()) continue;
    std::vector<std::string> columns = texts(at(t, "columns"));
    json rows = json::array();
    size_t width = columns.size();
    for (const auto& r : list(t, "rows")) {
      if (!r.is_object()) continue;
      std::vector<std::string> cells = texts(at(r, "cells"));
      std::string marks = value_text(at(r, "marks"));
      if (!marks.empty()) cells = unmark(cells, marks);
      // Blank rows are skipped before the width is measured, so a long row of empty cells can't
      // widen the table.
      if (std::all_of(cells.begin(), cells.end(), [](const std::string& c) { return c.empty(); })) continue;
      width = std::max(width, cells.size());
      rows.push_back({{"cells", cells}, {"marks", marks}, {"page", _page(at(r, "page"), pages)}});
    }
    // Headings and rows are brought to the widest length seen. Three headings and one row of four
    // cells give four columns, the last with an empty heading, and shorter rows are filled with
    // "". expand_all depends on this when it reads a cell for every heading.
    columns.resize(width);
    json kept = json::array();
    bool headed = std::any_of(columns.begin(), columns.end(), [](const std::string& c) { return !c.empty(); });
    for (auto& r : rows) {
      auto cells = r["cells"].get<std::vector<std::string>>();
      cells.resize(width);
      // A row repeating the headings is no data. Comparing after the padding also catches a repeat
      // that was shorter than the table; a table without headings skips the test.
      if (headed && cells == columns) continue;
      r["cells"] = cells;
      kept.push_back(r);
    }
    json notes = json::array();
    for (const auto& f : list(t, "footnotes")) {
      if (!f.is_object()) continue;
      std::string text = value_text(at(f, "text"));
      if (!text.empty()) notes.push_back({{"mark", value_text(at(f, "mark"))}, {"text", text}});
    }
    // A table left without rows is dropped together with its note and footnotes.
    if (kept.empty()) continue;
    std::string name = value_text(at(t, "name"));
    out["tables"].push_back({{"name", name.empty() ? "Table" : name},
                             {"note", value_text(at(t, "note"))},
                             {"columns", columns},
                             {"rows", kept},
                             {"footnotes", notes}});
  }
  for (const auto& d : list(ans, "doubts")) {
    std::string s = value_text(d);
    if (!s.empty()) out["doubts"].push_back(s);
  }
  return out;
}

json merge_all(const std::vector<json>& parts) {
  json out = {{"document_type", ""}, {"values", json::array()}, {"tables", json::array()}, {"doubts", json::array()}};
  // Section and label are compared in lower case but the value exactly. Unit and page aren't part
  // of the key, so the same figure found on two pages is kept once, with the first page.
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const auto& p : parts) {
    if (out["document_type"].get<std::string>().empty()) out["document_type"] = p.value("document_type", "");
    for (const auto& v : list(p, "values")) {
      auto k = std::make_tuple(lower(v.value("section", "")), lower(v.value("label", "")), v.value("value", ""));
      if (!seen.insert(k).second) continue;
      out["values"].push_back(v);
    }
    for (const auto& t : list(p, "tables")) {
      json* into = nullptr;
      const json& rows = list(t, "rows");
      // Searched from the newest table backwards, so rows continue the latest match. The name and
      // number of columns must agree, and the headings must be equal or all empty in the new
      // piece, as when a table continues without repeating them.
      for (auto it = out["tables"].rbegin(); it != out["tables"].rend(); ++it) {
        json& old = *it;
        if (name_key(old.value("name", "")) != name_key(t.value("name", ""))) continue;
        if (old["columns"].size() != t["columns"].size()) continue;
        if (old["columns"] != t["columns"] && !all_empty(t["columns"])) continue;
        into = &old;
        break;
      }
      if (into && !rows.empty() && !(*into)["rows"].empty()) {
        std::string a = rows[0]["cells"].empty() ? "" : rows[0]["cells"][0].get<std::string>();
        const json& first = (*into)["rows"][0]["cells"];
        std::string b = first.empty() ? "" : first[0].get<std::string>();
        // If both pieces start with the same non-empty first cell, say "Revenue", the new one is
        // taken as another table of the same layout and kept apart, not as a continuation.
        if (!a.empty() && a == b) into = nullptr;
      }
      if (!into) {
        out["tables"].push_back(t);
        continue;
      }
      for (size_t i = 0; i < rows.size(); ++i) {
        // Only the first row can be a heading carried over from the previous piece; a later row
        // equal to the headings is kept.
        if (i == 0 && rows[i]["cells"] == (*into)["columns"]) continue;
        (*into)["rows"].push_back(rows[i]);
      }
      // The first non-empty note wins, while footnotes are added unless an identical one, mark and
      // text, is already there.
      if ((*into).value("note", "").empty()) (*into)["note"] = t.value("note", "");
      for (const auto& f : list(t, "footnotes"))
        if (std::find((*into)["footnotes"].begin(), (*into)["footnotes"].end(), f) == (*into)["footnotes"].end())
          (*into)["footnotes"].push_back(f);
    }
    for (const auto& d : list(p, "doubts"))
      if (std::find(out["doubts"].begin(), out["doubts"].end(), d) == out["doubts"].end()) out["doubts"].push_back(d);
  }
  json kept = json::array();
  for (auto& t : out["tables"])
    if (!t["rows"].empty()) kept.push_back(std::move(t));
  out["tables"] = kept;
  return out;
}

// Goes through merge_all so that a table spread over several parts is listed once, without its
// rows.
json known_tables(const std::vector<json>& parts) {
  json out = json::array();
  if (parts.empty()) return out;
  const json joined = merge_all(parts);
  for (const auto& t : joined["tables"]) out.push_back({{"name", t["name"]}, {"columns", t["columns"]}});
  return out;
}

// Values come first as one result with fields and no rows, then one result per table with rows and
// no fields. Without values and tables the list is empty.
json expand_all(const json& res) {
  json out = json::array();
  const json& values = list(res, "values");
  if (!values.empty()) {
    std::set<std::string> taken;
    json fields = json::array(), got = json::object();
    int n = 0;
    for (const auto& v : values) {
      ++n;
      std::string label = v.value("label", ""), section = v.value("section", "");
      // The key is made from the label, else the section, else "value"; `taken` carries the keys
      // used so far through the loop, and `n` is the value's position counted from 1.
      std::string key = slug(!label.empty() ? label : !section.empty() ? section : "value", taken, n);
      fields.push_back({{"key", key},
                        {"label", label.empty() ? "Value" : label},
                        {"section", section},
                        {"unit", v.value("unit", "")},
                        {"type", "text"},
                        {"merge", "first"}});
      got[key] = {{"value", v.value("value", "")}, {"page", v.value("page", 0)}};
    }
    json t = {{"id", "found_values"},
              {"label", prompt_text({"extract", "all", "values_label"})},
              {"fields", fields},
              {"rows", nullptr}};
    out.push_back({{"template", t}, {"fields", got}, {"rows", json::array()}, {"doubts", json::array()}});
  }
  for (const auto& tab : list(res, "tables")) {
    std::set<std::string> taken;
    json cols = json::array();
    const json& headings = tab["columns"];
    const json& rows = tab["rows"];
    for (size_t j = 0; j < headings.size(); ++j) {
      std::string h = headings[j].get<std::string>();
      // An empty first heading gives the key source "label" and stays blank on display, as such a
      // column usually names the rows. A later one is numbered from 1: at j = 2 both key source
      // and label say column 3.
      std::string key = slug(!h.empty() ? h : j == 0 ? "label" : "column " + std::to_string(j + 1), taken, static_cast<int>(j) + 1);
      std::vector<std::string> cells;
      for (const auto& r : rows) cells.push_back(r["cells"][j].get<std::string>());
      cols.push_back({{"key", key},
                      {"label", !h.empty() ? h : j == 0 ? "" : "Column " + std::to_string(j + 1)},
                      {"type", _numeric(cells, h) ? "number" : "text"}});
    }
    // The footnote column is added only if at least one row has marks, and after the heading
    // columns, so cols[j] still belongs to headings[j] when the rows are filled below.
    bool marked = std::any_of(rows.begin(), rows.end(), [](const json& r) { return !r.value("marks", "").empty(); });
    std::string marks_key;
    if (marked) {
      std::string label = prompt_text({"extract", "all", "footnote_label"});
      marks_key = slug(label, taken, static_cast<int>(headings.size()) + 1);
      cols.push_back({{"key", marks_key}, {"label", label}, {"type", "text"}});
    }
    json out_rows = json::array();
    for (const auto& r : rows) {
      json cells = json::object();
      for (size_t j = 0; j < headings.size(); ++j) cells[cols[j]["key"].get<std::string>()] = r["cells"][j];
      if (marked) cells[marks_key] = r.value("marks", "");
      out_rows.push_back({{"cells", cells}, {"page", r.value("page", 0)}});
    }
    std::string name = tab.value("name", "Table");
    json t = {{"id", "found"},
              {"label", name},
              {"note", tab.value("note", "")},
              {"fields", json::array()},
              {"rows", {{"label", name}, {"one", "row"}, {"columns", cols}}},
              {"footnotes", tab.value("footnotes", json::array())}};
    out.push_back({{"template", t}, {"fields", json::object()}, {"rows", out_rows}, {"doubts", json::array()}});
  }
  if (!out.empty()) {
    // Doubts concern the whole answer, so they go on the first result only and aren't shown once
    // per table; the document type is copied to each.
    out[0]["doubts"] = res.value("doubts", json::array());
    for (auto& r : out) r["document_type"] = res.value("document_type", "");
  }
  return out;
}

}  // namespace vm::ai
