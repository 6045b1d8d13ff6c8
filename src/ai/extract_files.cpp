/*
 * Writes extracted sheets as CSV, as a JSON document or as an Excel workbook, and tidies the text
 * of pages. The writers read the loosely shaped sheet JSON through small helpers that give an
 * empty text or list for a member that is missing or of another type. Amounts are handled as whole
 * hundredths, so the JSON can keep their digits exact. `write_xlsx` first gathers field values and
 * tables from the sheets, then fills a `Book` row by row and closes it. While it closes,
 * libxlsxwriter's calls into minizip land in the three zip functions here; they must come as open,
 * write, close on one thread, because they share the thread-local `fast_zip` and `pieces`.
 */
#include "ai/extract_files.h"

#include <dlfcn.h>
#include <xlsxwriter.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "ai/amounts.h"
#include "ai/extract_templates.h"
#include "base/errors.h"
#include "base/text.h"
#include "frame/brand.h"

namespace vm::ai {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCellMost = 32767;  // characters a worksheet cell holds
// Longer texts are cut to this rather than to the limit itself: 40000 characters become 32000,
// while `put_text` leaves 32500 whole.
constexpr size_t kCellCut = 32000;

// Callers can loop over the result without checking the shape first. It is a reference into `v` or
// to one shared empty array, so `v` must outlive it.
const json& list(const json& v, const char* key) {
  static const json empty = json::array();
  if (!v.is_object()) return empty;
  auto it = v.find(key);
  return it != v.end() && it->is_array() ? *it : empty;
}

// Only texts and integers come through; a fraction, a boolean, null or a nested value gives "".
std::string text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return "";
}

std::string member(const json& v, const char* key) { return v.is_object() && v.contains(key) ? text(v[key]) : ""; }

// A page number of zero or below counts as no page; a page sent as text is passed on as it stands.
std::string page_of(const json& v) {
  if (!v.is_object() || !v.contains("page")) return "";
  const json& p = v["page"];
  if (p.is_number_integer()) return p.get<long long>() > 0 ? std::to_string(p.get<long long>()) : "";
  return text(p);
}

// Nine digits at most, so that `std::stol` can't overflow even where long has 32 bits. "12" gives
// 12; "iv", an empty page or a ten-digit number gives null.
json page_json(const json& v) {
  std::string p = page_of(v);
  if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) || p.size() > 9) return nullptr;
  return std::stol(p);
}

std::string type_of(const json& c) {
  std::string t = member(c, "type");
  return t.empty() ? "text" : t;
}

// Counts code points rather than bytes, so a character of several bytes is never split and the
// result stays valid UTF-8.
std::string cut(const std::string& s, size_t chars) {
  std::u32string t = utf32(s);
  return t.size() <= chars ? s : utf8(t.substr(0, chars));
}

// A cell of a row in column j ("" when the row is short).
std::string cell_at(const json& row, size_t j) {
  const json& cells = list(row, "cells");
  return j < cells.size() ? text(cells[j]) : "";
}

std::string csv_field(std::string s) {
  // Spreadsheets take a field that begins with one of these characters for a formula, so it gets
  // an apostrophe in front. A signed amount is exempt, since the apostrophe would turn the figure
  // into text: "-480.00" stays, "-abc" becomes "'-abc".
  if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r')) {
    bool figure = (s[0] == '-' || s[0] == '+') && amount_pattern(s) && cents(s).has_value();
    if (!figure) s = "'" + s;
  }
  // Quotes are added only where a comma, a quote or a line break would otherwise end the field
  // early; quotes inside are doubled, so a "b" is written as "a ""b""".
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string csv_line(const std::vector<std::string>& cells) {
  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) out += (i ? "," : "") + csv_field(cells[i]);
  return out + "\r\n";
}

// Looks at the columns, not the rows: a table with headings and no rows still counts, and so keeps
// its heading line in the CSV and its entry in the JSON.
bool has_rows(const json& sheet) { return !list(sheet, "columns").empty(); }

// An empty value, or a figure that `nil` accepts, becomes null. A figure that can't be read as a
// number is kept as its text, so nothing the document said is lost.
json json_value(const std::string& value, const std::string& type) {
  if (value.empty()) return nullptr;
  if (type == "money" || type == "number") {
    if (nil(value)) return nullptr;
    json n = _number(value, type);
    if (!n.is_null()) return n;
  }
  return value;
}

// Hundredths as a JSON number that reads back exactly: a whole number, or a fraction when the
// nearest double prints as the amount's own digits; else the digits themselves, kept as an
// exact number (see `json_document`).
json exact(Cents c, bool whole) {
  // 48000 gives the integer 480 when `whole` is set; otherwise it goes on and gives 480.0.
  if (whole && c % 100 == 0) return c / 100;
  const bool negative = c < 0;
  // The sign is taken off in unsigned arithmetic because the lowest signed value has no positive
  // counterpart, and negating it directly would overflow.
  const std::uint64_t m = negative ? 0 - static_cast<std::uint64_t>(c) : static_cast<std::uint64_t>(c);
  // One decimal is always written and the second only when it isn't zero, to match how the library
  // prints a double: 48050 gives "480.5", 48005 gives "480.05", 48000 gives "480.0".
  std::string digits = (negative ? "-" : "") + std::to_string(m / 100) + "." + std::to_string(m % 100 / 10);
  if (m % 10) digits += std::to_string(m % 10);
  const double d = static_cast<double>(c) / 100.0;
  // The comparison fails when the double can't hold the digits, and also when the library would
  // print a large value with an exponent. Both then take the binary form below.
  if (json(d).dump() == digits) return d;
  return json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), kExactNumber);
}

json hundredths(Cents c) { return exact(c, true); }

}  // namespace

// The type decides how a whole amount looks: 480 is written 480.0 for "money" and 480 for
// "number". Another type or an unreadable value gives null.
json _number(const std::string& value, const std::string& type) {
  if (type != "money" && type != "number") return nullptr;
  auto c = cents(value);
  if (!c) return nullptr;
  return exact(*c, type == "number");
}

namespace {

// Stands in for the library's own indented dump, which would print an exact number's binary value
// as an object of bytes. Objects and arrays are laid out here with two spaces a level; the other
// values, and the keys, go through `dump` for their escapes.
void write_json(std::string& out, const ordered_json& v, int depth) {
  const std::string inner(static_cast<size_t>(2 * (depth + 1)), ' '), outer(static_cast<size_t>(2 * depth), ' ');
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out += (first ? "" : ",\n") + inner + ordered_json(it.key()).dump() + ": ";
      write_json(out, it.value(), depth + 1);
      first = false;
    }
    out += "\n" + outer + "}";
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < v.size(); ++i) {
      out += (i ? ",\n" : "") + inner;
      write_json(out, v[i], depth + 1);
    }
    out += "\n" + outer + "]";
  } else if (v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kExactNumber) {
    // The bytes are the digits made by `exact`, so they go out unquoted as a JSON number.
    out.append(v.get_binary().begin(), v.get_binary().end());
  } else {
    out += v.dump();
  }
}

}  // namespace

std::string json_document(const ordered_json& doc) {
  std::string out;
  write_json(out, doc, 0);
  return out + "\n";
}

namespace {

struct Ymd {
  int year, month, day;
};

// Accepts just the form 2024-02-29 and only days that exist: 2024-02-29 passes, while 2023-02-29
// and 1900-02-29 don't, 1900 being divisible by 100 but not by 400. A year before 1900 is refused
// too, which leaves such a date as text in the workbook.
std::optional<Ymd> ymd(const std::string& value) {
  if (value.size() != 10 || value[4] != '-' || value[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (value[i] < '0' || value[i] > '9') return std::nullopt;
  auto digits = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (value[i] - '0');
    return v;
  };
  int y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is tested before it is used as an index into `days`; with the order changed, month 0
  // or 13 would read outside the array.
  if (y < 1900 || m < 1 || m > 12 || d < 1 || d > days[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  return Ymd{y, m, d};
}

}  // namespace

json _date(const std::string& value) {
  auto d = ymd(value);
  if (!d) return nullptr;
  return {{"year", d->year}, {"month", d->month}, {"day", d->day}};
}

// Works in three passes whose order matters: line ends become "\n", then blanks at line ends go,
// then runs of line ends are cut to two. Blanks must go before the counting, or a line holding
// only spaces would break up a run. "a \r\n \r\n\r\nb" becomes "a\n\n\nb" and then "a\n\nb".
std::string page_text(const std::string& raw) {
  std::string s;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      s += '\n';
      // The pair "\r\n" is one line end; without the skip it would count as two and leave a blank
      // line after each line.
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      s += raw[i];
    }
  }
  std::string lines;
  size_t start = 0;
  // The bound includes the size so that the piece after the last line end is handled too, even an
  // empty one; `start` then passes the size and the loop ends.
  while (start <= s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    std::string line = s.substr(start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    lines += line;
    // A line end is added only where the text had one, so the last line doesn't gain one.
    if (end < s.size()) lines += '\n';
    start = end + 1;
  }
  std::string out;
  int feeds = 0;
  for (char c : lines) {
    if (c == '\n') {
      // Two line ends in a row leave one blank line; further ones are dropped until another
      // character resets the count.
      if (++feeds > 2) continue;
    } else {
      feeds = 0;
    }
    out += c;
  }
  return strip(out);
}

// Writes either a table or a list of fields. When the sheet has columns its fields aren't written.
std::string to_csv(const json& sheet) {
  std::string out;
  if (has_rows(sheet)) {
    const json& cols = list(sheet, "columns");
    std::vector<std::string> head;
    for (const auto& c : cols) head.push_back(member(c, "label"));
    head.push_back("Page");
    out += csv_line(head);
    for (const auto& r : list(sheet, "rows")) {
      std::vector<std::string> cells;
      // Goes by the columns, not by the row's cells: a short row is filled with empty fields and
      // surplus cells are dropped, which keeps "Page" under its heading.
      for (size_t j = 0; j < cols.size(); ++j) cells.push_back(cell_at(r, j));
      cells.push_back(page_of(r));
      out += csv_line(cells);
    }
    return out;
  }
  const json& fields = list(sheet, "fields");
  // One field with a section or a unit is enough to give both columns to the whole list, since
  // each line must have the same number of fields.
  bool sectioned = std::any_of(fields.begin(), fields.end(),
                               [](const json& f) { return !member(f, "section").empty() || !member(f, "unit").empty(); });
  out += csv_line(sectioned ? std::vector<std::string>{"Section", "Field", "Value", "Unit", "Page"}
                            : std::vector<std::string>{"Field", "Value", "Page"});
  for (const auto& f : fields) {
    if (sectioned)
      out += csv_line({member(f, "section"), member(f, "label"), member(f, "value"), member(f, "unit"), page_of(f)});
    else
      out += csv_line({member(f, "label"), member(f, "value"), page_of(f)});
  }
  return out;
}

ordered_json to_json(const json& sheets, const std::string& document, int pages, const std::string& when,
                     const json& text_pages) {
  ordered_json out = ordered_json::object();
  out["document"] = document;
  out["pages"] = pages;
  out["extracted"] = when;
  out["made_with"] = brand().name;
  std::string first_kind = sheets.is_array() && !sheets.empty() ? member(sheets[0], "kind") : "";
  // The first sheet alone decides the document's kind; a kind other than those named here passes
  // through unchanged.
  out["kind"] = first_kind == "found" || first_kind == "found_values" ? "everything" : first_kind == "table" ? "tables" : first_kind;
  if (sheets.is_array())
    for (const auto& s : sheets)
      if (!member(s, "document_type").empty()) {
        out["document_type"] = member(s, "document_type");
        break;
      }
  ordered_json values = ordered_json::object();
  // One set serves the fields of all sheets, because they land in the same `values` object, where
  // a repeated key would replace the earlier value.
  std::set<std::string> taken;
  ordered_json tables = ordered_json::array(), checks = ordered_json::array(), doubts = ordered_json::array();
  if (sheets.is_array())
    for (const auto& s : sheets) {
      for (const auto& f : list(s, "fields")) {
        std::string key = member(f, "key");
        std::string k = slug(key.empty() ? member(f, "label") : key, taken, static_cast<int>(taken.size()) + 1);
        std::string value = member(f, "value"), type = type_of(f);
        ordered_json v = ordered_json::object();
        v["label"] = member(f, "label");
        if (!member(f, "section").empty()) v["section"] = member(f, "section");
        v["value"] = json_value(value, type);
        // A text value keeps its wording in "value", and an amount read from it is added beside
        // it. The plain reading is tried first and the scaled one only when that fails. Money and
        // number fields need none of this, as their "value" is already the figure.
        if (type == "text") {
          if (auto a = amount(value)) v["amount"] = hundredths(*a);
          else if (json sc = scaled_amount(value); !sc.is_null()) v["amount"] = sc;
        }
        if (!member(f, "unit").empty()) v["unit"] = member(f, "unit");
        v["page"] = page_json(f);
        values[k] = v;
      }
      if (has_rows(s)) {
        const json& cols = list(s, "columns");
        // A fresh set for each table: column keys need to differ only within one table, where they
        // name the members of a row.
        std::set<std::string> keys;
        ordered_json t = ordered_json::object();
        std::string name = member(s, "name");
        t["name"] = name.empty() ? "Table" : name;
        if (!member(s, "note").empty()) t["note"] = member(s, "note");
        ordered_json columns = ordered_json::array();
        std::vector<std::string> col_keys;
        for (size_t j = 0; j < cols.size(); ++j) {
          std::string base = member(cols[j], "key");
          if (base.empty()) base = member(cols[j], "label");
          // With neither key nor label the column is named by its place, counted from 1, so the
          // third is "column 3".
          if (base.empty()) base = "column " + std::to_string(j + 1);
          col_keys.push_back(slug(base, keys, static_cast<int>(j) + 1));
          columns.push_back({{"key", col_keys.back()}, {"label", member(cols[j], "label")}});
        }
        t["columns"] = columns;
        ordered_json rows = ordered_json::array();
        for (const auto& r : list(s, "rows")) {
          ordered_json row = ordered_json::object();
          // Each column gets a member in each row, null where the cell is empty or missing, so the
          // rows of a table have the same shape.
          for (size_t j = 0; j < cols.size(); ++j) row[col_keys[j]] = json_value(cell_at(r, j), type_of(cols[j]));
          row["page"] = page_json(r);
          rows.push_back(row);
        }
        t["rows"] = rows;
        if (!list(s, "footnotes").empty()) {
          ordered_json notes = ordered_json::array();
          for (const auto& n : list(s, "footnotes")) notes.push_back({{"mark", member(n, "mark")}, {"text", member(n, "text")}});
          t["footnotes"] = notes;
        }
        tables.push_back(t);
      }
      // Missed items and checks go into one list but differ in defaults: a missed item without a
      // level is a "warn" and carries its page, a check without one is "ok" and names the sheet it
      // is about.
      for (const auto& m : list(s, "missed")) {
        std::string level = member(m, "level");
        checks.push_back({{"level", level.empty() ? "warn" : level}, {"text", member(m, "text")}, {"about", ""}, {"page", page_json(m)}});
      }
      for (const auto& c : list(s, "checks")) {
        std::string level = member(c, "level");
        checks.push_back({{"level", level.empty() ? "ok" : level}, {"text", member(c, "text")}, {"about", member(s, "name")}});
      }
      for (const auto& d : list(s, "doubts")) {
        std::string t = text(d);
        // The search covers the doubts of the sheets before as well, so a doubt that several
        // sheets repeat is listed once, at its first place.
        if (std::find(doubts.begin(), doubts.end(), t) == doubts.end()) doubts.push_back(t);
      }
    }
  out["values"] = values;
  out["tables"] = tables;
  out["checks"] = checks;
  out["doubts"] = doubts;
  if (text_pages.is_array() && !text_pages.empty()) {
    ordered_json t = ordered_json::array();
    for (const auto& p : text_pages) t.push_back({{"page", p.value("page", 0)}, {"text", member(p, "text")}});
    out["text"] = t;
  }
  return out;
}

// ---- the workbook ----

namespace {

// libxlsxwriter zips every part at zlib's default level, which costs about as much as all the
// rest of writing a large table; the fastest level gives files a quarter larger. The library
// has no setting for it, so its call into minizip passes through here, and only a workbook
// being closed on this thread (`FastZip`) changes the level.
thread_local bool fast_zip = false;

// Sets the flag for a scope, so that it is cleared also when closing throws. The destructor clears
// it rather than restoring the former value, so scopes must not be nested.
struct FastZip {
  FastZip() { fast_zip = true; }
  ~FastZip() { fast_zip = false; }
};

// minizip's calls this file needs, found past our own (its header isn't installed).
using ZipWrite = int (*)(void*, const void*, unsigned);
using ZipCloseRaw = int (*)(void*, std::uint64_t, unsigned long);
// Returned in minizip's own manner, where 0 is success, so libxlsxwriter handles it like a failure
// of minizip.
constexpr int kZipInternalError = -104;

// A worksheet's part, tens of megabytes for a large table, deflated in pieces on several
// threads into one stream, as pigz does: each piece primed with the 32 KB before it and ended
// on a byte (a sync flush), the last one finished. minizip takes the stream as it stands (a part
// opened raw) and its length and CRC when the part closes. Readers see one ordinary deflated part.
class PieceDeflater {
 public:
  // The vector gets its full size before the first `deflateInit2` and must not grow later: zlib's
  // state keeps a pointer to its `z_stream`, which a moved piece would break. The count is clamped
  // from below because `hardware_concurrency` may return 0. Negative window bits ask for raw
  // deflate data, as a zip part carries no zlib header.
  PieceDeflater(void* zip, int level, ZipWrite write) : zip_(zip), write_(write) {
    const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMostPieces);
    pieces_.resize(n);
    for (auto& p : pieces_) {
      p.in.reserve(kPiece);
      if (deflateInit2(&p.z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
      p.started = true;
      // Room for a whole piece even if it doesn't compress, and a few bytes more for the marker a
      // sync flush adds; one `deflate` call must be able to finish the piece.
      p.out.resize(deflateBound(&p.z, kPiece) + 16);
    }
  }
  ~PieceDeflater() {
    for (auto& p : pieces_) {
      // A running task still uses the piece's stream and buffers, so it must end before they are
      // freed. This matters when a part is dropped without `finish`.
      if (p.done.valid()) p.done.wait();
      if (p.started) deflateEnd(&p.z);
    }
  }
  void* zip() const { return zip_; }
  // Copies the data into the current piece and gives the piece out once it is full; a long write
  // can fill several. A failed piece is noticed only when it is taken out, so the error may come
  // from a later call or from `finish`, and once set it stays.
  int add(const void* data, unsigned len) {
    auto bytes = static_cast<const unsigned char*>(data);
    while (len > 0 && error_ == 0) {
      Piece& p = pieces_[fill_];
      const size_t take = std::min<size_t>(len, kPiece - p.in.size());
      p.in.insert(p.in.end(), bytes, bytes + take);
      bytes += take;
      len -= static_cast<unsigned>(take);
      if (p.in.size() == kPiece) launch(false);
    }
    return error_;
  }
  // Ends the stream; the part's length and CRC for minizip's raw close.
  int finish(std::uint64_t& length, unsigned long& crc) {
    // Launched even when the current piece is empty, as after exactly 512 KB of input: the stream
    // still needs its final block.
    if (error_ == 0) launch(true);
    // `fill_` now stands at the oldest slot, so going round from it keeps the order: with four
    // slots and the last launch in slot 2, it visits 3, 0, 1, 2. It runs after an error too, so no
    // task is left working.
    for (size_t i = 0; i < pieces_.size(); ++i) take_out(pieces_[(fill_ + i) % pieces_.size()]);
    length = length_;
    crc = crc_;
    return error_;
  }

 private:
  // 32 KB is as far back as a deflate reference can reach, so a longer primer would gain nothing.
  // Four pieces of 256 KB keep at most 1 MB of input in memory, however large the part.
  static constexpr size_t kPiece = 256 << 10, kMostPieces = 4, kWindow = 32 << 10;
  // While its task runs, a piece belongs to that task; `ok`, `out_size` and `crc` may be read only
  // after `done` has been waited for.
  struct Piece {
    std::vector<unsigned char> in, primer, out;
    z_stream z{};
    bool started = false, last = false, ok = false;
    size_t out_size = 0;
    uLong crc = 0;
    std::future<void> done;
  };

  // Runs on another thread and touches nothing but its own piece. The reset keeps the level and
  // the memory from `deflateInit2`, so a slot is used again without new allocation.
  static void deflate_piece(Piece& p) {
    p.ok = deflateReset(&p.z) == Z_OK &&
           (p.primer.empty() || deflateSetDictionary(&p.z, p.primer.data(), static_cast<uInt>(p.primer.size())) == Z_OK);
    p.z.next_in = p.in.data();
    p.z.avail_in = static_cast<uInt>(p.in.size());
    p.z.next_out = p.out.data();
    p.z.avail_out = static_cast<uInt>(p.out.size());
    if (p.ok) {
      // A sync flush ends on a whole byte without marking the end of the stream, so the next
      // piece's bytes can follow directly. Only the last piece may use Z_FINISH; in an earlier one
      // it would make readers stop there.
      const int rc = deflate(&p.z, p.last ? Z_FINISH : Z_SYNC_FLUSH);
      p.ok = p.last ? rc == Z_STREAM_END : rc == Z_OK && p.z.avail_in == 0;
    }
    p.out_size = p.out.size() - p.z.avail_out;
    // Taken over the bytes before compression, which is what a zip entry records.
    p.crc = crc32_z(0, p.in.data(), p.in.size());
  }

  void launch(bool last) {
    Piece& p = pieces_[fill_];
    p.last = last;
    // The order matters: the primer is the tail of the piece before, so it is copied before
    // `window_` is replaced by this piece's tail. The first piece finds the window empty and gets
    // no dictionary.
    p.primer.assign(window_.begin(), window_.end());
    window_.assign(p.in.end() - static_cast<std::ptrdiff_t>(std::min(kWindow, p.in.size())), p.in.end());
    try {
      p.done = std::async(std::launch::async, deflate_piece, std::ref(p));
    } catch (const std::system_error&) {
      deflate_piece(p);  // no thread to spare
    }
    // The next slot in the ring holds the oldest piece given out. Waiting for it here empties it
    // for `add`, limits the work under way and keeps the output in the order of the input.
    fill_ = (fill_ + 1) % pieces_.size();
    take_out(pieces_[fill_]);
  }

  // Waits for a piece given out before and writes what it made: pieces go out in their order.
  void take_out(Piece& p) {
    if (!p.done.valid()) return;
    // `get` also leaves the future invalid, so a second call for this slot does nothing until it
    // is launched again.
    p.done.get();
    if (error_ == 0 && !p.ok) error_ = kZipInternalError;
    if (error_ == 0 && p.out_size > 0) error_ = write_(zip_, p.out.data(), static_cast<unsigned>(p.out_size));
    // Joins the checksum so far with the piece's own; it needs the length of the second part
    // before compression, so `in` is cleared only afterwards.
    crc_ = crc32_combine(crc_, p.crc, static_cast<z_off_t>(p.in.size()));
    length_ += p.in.size();
    p.in.clear();
  }

  // Not owned. The zip functions compare it with the file they are given to tell whether a call
  // belongs to this part.
  void* zip_;
  ZipWrite write_;
  std::vector<Piece> pieces_;
  std::vector<unsigned char> window_;
  size_t fill_ = 0;
  int error_ = 0;
  std::uint64_t length_ = 0;
  unsigned long crc_ = 0;
};

// The worksheet part being deflated in pieces on this thread, or null while minizip does its own
// work. Opening a part sets it, writes go to it, and closing the part clears it.
thread_local std::unique_ptr<PieceDeflater> pieces;

// RTLD_NEXT looks behind the object this code is in, so it finds minizip's function and not the
// one of the same name here. The result is null when there is none.
template <typename F>
F next_zip(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

}  // namespace vm::ai

// Exported so that the dynamic linker binds libxlsxwriter's call to this function; the name and
// parameters must match minizip's exactly. Outside a `FastZip` scope, and for parts that are only
// stored, the call goes on unchanged. Inside one, the level becomes 1 and worksheet parts are
// handed to a `PieceDeflater`.
extern "C" __attribute__((visibility("default"))) int zipOpenNewFileInZip4_64(
    void* file, const char* filename, const void* zipfi, const void* extrafield_local, unsigned size_extrafield_local,
    const void* extrafield_global, unsigned size_extrafield_global, const char* comment, int method, int level, int raw,
    int window_bits, int mem_level, int strategy, const char* password, unsigned long crc_for_crypting,
    unsigned long version_made_by, unsigned long flag_base, int zip64) {
  using Open = int (*)(void*, const char*, const void*, const void*, unsigned, const void*, unsigned, const char*, int, int, int,
                       int, int, int, const char*, unsigned long, unsigned long, unsigned long, int);
  static const Open next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "zipOpenNewFileInZip4_64"));
  if (!next) return vm::ai::kZipInternalError;
  using vm::ai::pieces;
  // A part left open after a failure must not receive the writes meant for the new one.
  pieces.reset();
  if (!vm::ai::fast_zip || level == 0)
    return next(file, filename, zipfi, extrafield_local, size_extrafield_local, extrafield_global, size_extrafield_global,
                comment, method, level, raw, window_bits, mem_level, strategy, password, crc_for_crypting, version_made_by,
                flag_base, zip64);
  level = 1;
  // The deflater is given minizip's own write function; through this file's `zipWriteInFileInZip`
  // its compressed bytes would come straight back to it as input.
  static const auto write = vm::ai::next_zip<vm::ai::ZipWrite>("zipWriteInFileInZip");
  static const auto close_raw = vm::ai::next_zip<vm::ai::ZipCloseRaw>("zipCloseFileInZipRaw64");
  // Tests for the beginning of the name, so "xl/worksheets/sheet1.xml" matches and "xl/styles.xml"
  // doesn't.
  const bool sheet = filename && std::string_view(filename).rfind("xl/worksheets/", 0) == 0;
  // Both functions must have been found before the part is opened raw, since there is no way to
  // finish such a part without them. Data already compressed, or to be encrypted, is left to
  // minizip.
  if (sheet && write && close_raw && method == 8 /* Z_DEFLATED */ && !raw && !password) {
    try {
      // Made before the part is opened: if it throws, nothing has been written to the zip yet and
      // the ordinary call below can still open the part.
      auto deflater = std::make_unique<vm::ai::PieceDeflater>(file, level, write);
      // The 1 after `level` is `raw`: minizip then stores the bytes as they come, while the entry
      // is still marked as deflated.
      const int rc = next(file, filename, zipfi, extrafield_local, size_extrafield_local, extrafield_global,
                          size_extrafield_global, comment, method, level, 1, window_bits, mem_level, strategy, password,
                          crc_for_crypting, version_made_by, flag_base, zip64);
      // Kept only if the part did open; otherwise later writes would go to a part that doesn't
      // exist.
      if (rc == 0) pieces = std::move(deflater);
      return rc;
    } catch (const std::exception&) {
      // No memory or threads for the pieces: the part is deflated as minizip does it.
    }
  }
  return next(file, filename, zipfi, extrafield_local, size_extrafield_local, extrafield_global, size_extrafield_global, comment,
              method, level, raw, window_bits, mem_level, strategy, password, crc_for_crypting, version_made_by, flag_base, zip64);
}

extern "C" __attribute__((visibility("default"))) int zipWriteInFileInZip(void* file, const void* buf, unsigned len) {
  using vm::ai::pieces;
  // The file is compared as well, so writes to another zip on the same thread still reach minizip.
  if (pieces && pieces->zip() == file) return pieces->add(buf, len);
  static const auto next = vm::ai::next_zip<vm::ai::ZipWrite>("zipWriteInFileInZip");
  return next ? next(file, buf, len) : vm::ai::kZipInternalError;
}

extern "C" __attribute__((visibility("default"))) int zipCloseFileInZip(void* file) {
  using vm::ai::pieces;
  if (pieces && pieces->zip() == file) {
    std::uint64_t length = 0;
    unsigned long crc = 0;
    // Must come before the raw close, since it writes the last compressed bytes. It also supplies
    // the length and CRC of the original data, which minizip can't know, having seen only the
    // compressed stream.
    const int rc = pieces->finish(length, crc);
    pieces.reset();
    static const auto close_raw = vm::ai::next_zip<vm::ai::ZipCloseRaw>("zipCloseFileInZipRaw64");
    // Called without a null check because `pieces` is set only when this function was found at
    // opening. The part is closed even after an error, and the earlier error is the one returned.
    const int closed = close_raw(file, length, crc);
    return rc != 0 ? rc : closed;
  }
  static const auto next = vm::ai::next_zip<int (*)(void*)>("zipCloseFileInZip");
  return next ? next(file) : vm::ai::kZipInternalError;
}

namespace vm::ai {

namespace {

// Hands out sheet names that Excel accepts: at most 31 characters, none of the forbidden ones, and
// different from each other without regard to case.
struct Names {
  std::vector<std::string> used;
  std::string take(const std::string& wanted) {
    std::u32string t = utf32(wanted);
    for (auto& c : t)
      if (c == U'[' || c == U']' || c == U':' || c == U'*' || c == U'?' || c == U'/' || c == U'\\') c = U' ';
    // Cut before `strip`, so a space that the cut leaves at the end goes too.
    if (t.size() > 31) t.resize(31);
    std::string name = strip(utf8(t));
    // Excel refuses a name that begins or ends with an apostrophe.
    while (!name.empty() && (name.front() == '\'' || name.back() == '\'')) {
      if (name.front() == '\'') name.erase(0, 1);
      if (!name.empty() && name.back() == '\'') name.pop_back();
      // Stripping can bring another apostrophe to the edge, as in "' 'a", so the loop looks again.
      name = strip(name);
    }
    if (name.empty()) name = "Sheet";
    std::string out = name;
    // 28 characters, a space and two digits make 31. After "Data", the name "data" becomes "data
    // 2".
    for (int n = 2; is_used(out); ++n) out = utf8(utf32(name).substr(0, 28)) + " " + std::to_string(n);
    used.push_back(out);
    return out;
  }
  bool is_used(const std::string& name) const {
    auto low = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    if (low(name) == "history") return true;  // reserved by Excel
    return std::any_of(used.begin(), used.end(), [&](const std::string& u) { return low(u) == low(name); });
  }
};

size_t chars(const std::string& s) { return utf32(s).size(); }

// Owns the workbook and its formats. `close` is the normal end and reports errors; the destructor
// takes over when an exception leaves the book open.
class Book {
 public:
  explicit Book(const std::string& path) : path_(path) {
    fs::path folder = fs::path(path).parent_path();
    // Checked up front so that a missing folder is told apart from a file that can't be written,
    // which shows only in `close`. An empty parent means the current folder.
    if (!folder.empty() && !fs::is_directory(folder)) throw FileMissing(path);
    // Rows go out as they are written rather than into a tree of cells, texts as inline strings.
    lxw_workbook_options options = {LXW_TRUE, nullptr, LXW_FALSE};
    book_ = workbook_new_opt(path.c_str(), &options);
    if (!book_) throw std::bad_alloc();
    bold_ = workbook_add_format(book_);
    format_set_bold(bold_);
    money_ = workbook_add_format(book_);
    format_set_num_format(money_, "#,##0.00");
    date_ = workbook_add_format(book_);
    format_set_num_format(date_, "yyyy-mm-dd");
    top_ = workbook_add_format(book_);
    format_set_align(top_, LXW_ALIGN_VERTICAL_TOP);
    wrap_ = workbook_add_format(book_);
    format_set_text_wrap(wrap_);
    format_set_align(wrap_, LXW_ALIGN_VERTICAL_TOP);
  }
  ~Book() {
    FastZip fast;
    // An error is dropped here, since a destructor that runs during another exception must not
    // throw.
    if (book_) workbook_close(book_);
  }
  lxw_worksheet* sheet(const std::string& name) {
    lxw_worksheet* ws = workbook_add_worksheet(book_, name.c_str());
    // Rows go into the library's scratch file through stdio's buffer of a page, which made a
    // large table thousands of writes; nothing has been written to it yet.
    if (ws && ws->optimize_tmpfile) {
      buffers_.push_back(std::make_unique<char[]>(kRowsBuffer));
      std::setvbuf(ws->optimize_tmpfile, buffers_.back().get(), _IOFBF, kRowsBuffer);
    }
    return ws;
  }
  void close() {
    FastZip fast;
    lxw_error e = workbook_close(book_);
    // The workbook is freed whether or not closing succeeded, so the pointer is cleared before the
    // throws below; otherwise the destructor would close it again.
    book_ = nullptr;
    if (e == LXW_ERROR_CREATING_XLSX_FILE || e == LXW_ERROR_CREATING_TMPFILE) throw AccessDenied(path_);
    if (e != LXW_NO_ERROR) throw std::runtime_error(std::string("workbook: ") + lxw_strerror(e));
  }
  // They belong to the workbook and are gone once it is closed.
  lxw_format *bold_, *money_, *date_, *top_, *wrap_;

 private:
  static constexpr size_t kRowsBuffer = 1 << 20;
  std::string path_;
  // Kept as long as the book: the library closes its scratch files only when the workbook closes.
  std::vector<std::unique_ptr<char[]>> buffers_;
  lxw_workbook* book_ = nullptr;
};

void put_text(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const std::string& s, lxw_format* f = nullptr) {
  // A UTF-8 text has no more characters than bytes.
  if (s.size() > kCellMost && chars(s) > kCellMost) {
    // The library refuses a text over the limit, and the cell would stay empty.
    worksheet_write_string(ws, r, c, cut(s, kCellCut).c_str(), f);
    return;
  }
  worksheet_write_string(ws, r, c, s.c_str(), f);
}

enum class Kind { text, money, number, date };

Kind kind_of(const std::string& type) {
  if (type == "money") return Kind::money;
  if (type == "number") return Kind::number;
  if (type == "date") return Kind::date;
  return Kind::text;
}

// A value converted for its type: a number, a date, an empty cell (a dash of a figure column)
// or the text; `_number` and `_date` without building their records.
void put_value(Book& b, lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const std::string& value, Kind kind, bool dash_empty) {
  // No cell is written at all, so it counts as blank in Excel.
  if (value.empty()) return;
  if (kind == Kind::money || kind == Kind::number) {
    // Asked for in tables, where a dash in a column of figures means nothing there; in the list of
    // details the dash stays visible.
    if (dash_empty && nil(value)) return;
    lxw_format* f = kind == Kind::money ? b.money_ : nullptr;
    if (auto n = cents(value)) {
      double v = kind == Kind::number && *n % 100 == 0 ? static_cast<double>(*n / 100) : static_cast<double>(*n) / 100.0;
      worksheet_write_number(ws, r, c, v, f);
      return;
    }
    // A figure that can't be read stays in the sheet as text.
    put_text(ws, r, c, value, f);
    return;
  }
  if (kind == Kind::date) {
    if (auto d = ymd(value)) {
      lxw_datetime when = {d->year, d->month, d->day, 0, 0, 0};
      worksheet_write_datetime(ws, r, c, &when, b.date_);
      return;
    }
  }
  put_text(ws, r, c, value);
}

void put_page(lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const json& v, lxw_format* f = nullptr) {
  if (v.is_object()) {
    auto it = v.find("page");
    // The usual page, a number as the page sends it: what `page_json` gives without the texts.
    if (it != v.end() && it->is_number_integer() && it->get<long long>() < 1000000000) {
      // Page zero or below leaves the cell empty. The bound of 1000000000 matches the nine digits
      // `page_json` accepts; a larger number goes on below and ends up as text.
      if (it->get<long long>() > 0) worksheet_write_number(ws, r, c, static_cast<double>(it->get<long long>()), f);
      return;
    }
  }
  json p = page_json(v);
  if (p.is_number()) worksheet_write_number(ws, r, c, p.get<double>(), f);
  else if (!page_of(v).empty()) put_text(ws, r, c, page_of(v), f);
}

// A row's cell j as `cell_at` reads it, without a copy when it is a text.
const std::string& cell_ref(const json& cells, size_t j, std::string& spare) {
  // The result points into the row or at `spare`, so it holds only until the next call with the
  // same `spare`.
  if (j < cells.size() && cells[j].is_string()) return cells[j].get_ref<const std::string&>();
  spare = j < cells.size() ? text(cells[j]) : "";
  return spare;
}

// A found table's column of text whose cells all read as amounts is one of figures: money when
// some cell is written with hundredths, else numbers. A code with a leading zero stays text.
Kind figures_kind(const json& rows, size_t j) {
  size_t counted = 0;
  bool hundredths = false;
  std::string spare;
  for (const auto& row : rows) {
    const std::string c = strip(cell_ref(list(row, "cells"), j, spare));
    // Empty cells and dashes have no say, so a column with gaps can still be one of figures.
    if (c.empty() || nil(c)) continue;
    ++counted;
    if (!cents(c)) return Kind::text;
    // "007" makes the column text, as a number would lose the zeros; "0.50" passes because its
    // second character is no digit.
    if (c.size() >= 2 && c[0] == '0' && c[1] >= '0' && c[1] <= '9') return Kind::text;
    // Looks for a point or comma followed by exactly two digits: "1,234.50" and "12,50" have
    // hundredths, "1,234" doesn't, its comma being followed by three.
    for (size_t i = 0; i + 2 < c.size(); ++i)
      if ((c[i] == '.' || c[i] == ',') && std::isdigit(static_cast<unsigned char>(c[i + 1])) &&
          std::isdigit(static_cast<unsigned char>(c[i + 2])) &&
          (i + 3 == c.size() || !std::isdigit(static_cast<unsigned char>(c[i + 3]))))
        hundredths = true;
  }
  // Nothing but gaps gives no ground for a type.
  if (counted == 0) return Kind::text;
  return hundredths ? Kind::money : Kind::number;
}

}  // namespace

// Goes over the sheets once to collect details and tables, then writes the details, a worksheet
// for each table and the page text. Tables take their names in the first pass, so a table called
// "Details" keeps that name and the list of details becomes "Details 2".
void write_xlsx(const std::string& path, const json& sheets, const json& text_pages) {
  Book book(path);
  Names names;
  struct Detail {
    std::string label, value, type, section, unit;
    json page;
  };
  std::vector<Detail> details;
  // Pointers into `sheets`, which isn't changed while they are used.
  std::vector<std::pair<const json*, std::string>> tables;
  if (sheets.is_array())
    for (const auto& s : sheets) {
      // A table without rows gets no worksheet, though its fields, missed items and checks still
      // reach the details.
      if (has_rows(s) && !list(s, "rows").empty()) {
        std::string n = member(s, "name");
        tables.emplace_back(&s, names.take(n.empty() ? "Data" : n));
      }
      for (const auto& f : list(s, "fields"))
        details.push_back({member(f, "label"), member(f, "value"), type_of(f), member(f, "section"), member(f, "unit"),
                           f.value("page", json())});
      for (const auto& m : list(s, "missed")) details.push_back({"Check", member(m, "text"), "text", "", "", m.value("page", json())});
      for (const auto& c : list(s, "checks")) details.push_back({"Check", member(c, "text"), "text", "", "", nullptr});
    }
  // With neither details nor tables the sheet is written with its headings alone, so the workbook
  // isn't left without a sheet.
  if (!details.empty() || tables.empty()) {
    lxw_worksheet* ws = book.sheet(names.take("Details"));
    bool sectioned = std::any_of(details.begin(), details.end(), [](const Detail& d) { return !d.section.empty() || !d.unit.empty(); });
    std::vector<std::string> head = sectioned ? std::vector<std::string>{"Section", "Field", "Value", "Unit", "Page"}
                                              : std::vector<std::string>{"Field", "Value", "Page"};
    for (size_t j = 0; j < head.size(); ++j) put_text(ws, 0, static_cast<lxw_col_t>(j), head[j], book.bold_);
    lxw_row_t r = 1;
    for (const auto& d : details) {
      lxw_col_t c = 0;
      if (sectioned) put_text(ws, r, c++, d.section);
      put_text(ws, r, c++, d.label);
      put_value(book, ws, r, c++, d.value, kind_of(d.type), false);
      if (sectioned) put_text(ws, r, c++, d.unit);
      put_page(ws, r, c, {{"page", d.page}});
      ++r;
    }
    if (sectioned) {
      const double widths[] = {22, 30, 50, 16, 8};
      for (lxw_col_t c = 0; c < 5; ++c) worksheet_set_column(ws, c, c, widths[c], nullptr);
    } else {
      worksheet_set_column(ws, 0, 0, 28, nullptr);
      worksheet_set_column(ws, 1, 1, 60, nullptr);
    }
  }
  for (const auto& [sheet, name] : tables) {
    const json& s = *sheet;
    lxw_worksheet* ws = book.sheet(name);
    const json& cols = list(s, "columns");
    const json& rows = list(s, "rows");
    const lxw_col_t page_col = static_cast<lxw_col_t>(cols.size());
    for (size_t j = 0; j < cols.size(); ++j) put_text(ws, 0, static_cast<lxw_col_t>(j), member(cols[j], "label"), book.bold_);
    put_text(ws, 0, page_col, "Page", book.bold_);
    std::vector<Kind> kinds;
    const std::string sheet_kind = member(s, "kind");
    // In these kinds a text column may turn out to hold figures, so its cells are examined; in
    // other kinds the column's own type stands.
    const bool found = sheet_kind == "table" || sheet_kind == "found" || sheet_kind == "found_values";
    for (size_t j = 0; j < cols.size(); ++j) {
      Kind k = kind_of(type_of(cols[j]));
      if (k == Kind::text && found) k = figures_kind(rows, j);
      kinds.push_back(k);
    }
    // Rows must be written from the top down: in the library's constant-memory mode, set in
    // `Book`, a row goes to the scratch file when a later one is begun and can't be changed after
    // that.
    lxw_row_t r = 1;
    std::string spare;
    for (const auto& row : rows) {
      const json& cells = list(row, "cells");
      for (size_t j = 0; j < cols.size(); ++j) put_value(book, ws, r, static_cast<lxw_col_t>(j), cell_ref(cells, j, spare), kinds[j], true);
      put_page(ws, r, page_col, row);
      ++r;
    }
    for (size_t j = 0; j < cols.size(); ++j) {
      size_t w = chars(member(cols[j], "label"));
      // The first 500 rows are taken as a sample, to spare large tables a second full pass. A
      // longest text of 20 characters gives a width of 22, 3 gives 9 and 100 gives 60.
      for (size_t i = 0; i < rows.size() && i < 500; ++i) w = std::max(w, chars(cell_at(rows[i], j)));
      double width = std::clamp(static_cast<double>(w + 2), 9.0, 60.0);
      worksheet_set_column(ws, static_cast<lxw_col_t>(j), static_cast<lxw_col_t>(j), width, nullptr);
    }
    worksheet_freeze_panes(ws, 1, 0);
    // Rows count from 0 with the headings first, so the last data row has the number
    // `rows.size()`. The filter ends there and leaves out the footnotes.
    worksheet_autofilter(ws, 0, 0, static_cast<lxw_row_t>(rows.size()), page_col);
    const json& notes = list(s, "footnotes");
    if (!notes.empty()) {
      // Leaves one row empty, so Excel doesn't take the footnotes for part of the table.
      ++r;
      for (const auto& n : notes) put_text(ws, r++, 0, strip(member(n, "mark") + " " + member(n, "text")));
    }
  }
  if (text_pages.is_array() && !text_pages.empty()) {
    lxw_worksheet* ws = book.sheet(names.take("Text"));
    put_text(ws, 0, 0, "Page", book.bold_);
    put_text(ws, 0, 1, "Text", book.bold_);
    lxw_row_t r = 1;
    for (const auto& p : text_pages) {
      worksheet_write_number(ws, r, 0, p.value("page", 0), book.top_);
      put_text(ws, r, 1, cut(member(p, "text"), kCellCut), book.wrap_);
      ++r;
    }
    worksheet_set_column(ws, 0, 0, 6, nullptr);
    worksheet_set_column(ws, 1, 1, 120, nullptr);
    worksheet_freeze_panes(ws, 1, 0);
  }
  // Closed here and not left to the destructor, so that a failure to write the file reaches the
  // caller.
  book.close();
}

}  // namespace vm::ai
