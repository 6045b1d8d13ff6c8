// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/xlsx.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <map>
#include <system_error>
#include <stdexcept>

#include "base/errors.h"
#include "intake/package.h"

namespace vm::intake {
namespace {

// Turns an Excel package into sheets of typed cell text. The workbook part gives the date system
// and the sheet order, the relationships lead from each sheet to its own part, and shared strings
// and styles are loaded before the first sheet because cells refer to both by index. read_cells
// does this walk and yields sparse cells, read_xlsx_cells wraps it and sorts its failures into the
// exceptions callers expect, and read_xlsx spreads the sparse cells out into rows. No state is
// kept between calls.
constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRels = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Text of an <si> or <is>: its own <t> and those of its rich-text runs, phonetic runs left out.
std::string rich_text(const pugi::xml_node& node) {
  // Pieces are joined in document order with nothing between them, so runs holding "Ab" and "c"
  // give "Abc". Spaces between words have to be in the runs themselves.
  std::string out;
  for (pugi::xml_node c : node.children()) {
    std::string n = local_name(c);
    if (n == "t") out += c.text().get();
    else if (n == "r")
      for (pugi::xml_node t : c.children())
        if (std::string(local_name(t)) == "t") out += t.text().get();
  }
  return out;
}

// Whether a number format shows a date or time: the built-in ones, or a code with date letters
// outside quotes, brackets and escapes.
bool date_format(int id, const std::string& code) {
  if ((id >= 14 && id <= 22) || (id >= 45 && id <= 47) || (id >= 27 && id <= 36) || (id >= 50 && id <= 58))
    return true;
  // A custom id with no code on record counts as a plain number.
  if (code.empty()) return false;
  bool quoted = false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (quoted) {
      if (c == '"') quoted = false;
      continue;
    }
    // Quoted text is passed over up to its closing quote. A backslash, underscore or asterisk
    // takes the character after it along, so that a letter used as literal, padding or fill isn't
    // read as a date letter.
    if (c == '"') quoted = true;
    else if (c == '\\' || c == '_' || c == '*') ++i;
    else if (c == '[') {
      size_t end = code.find(']', i);
      if (end == std::string::npos) break;
      std::string inside = code.substr(i + 1, end - i - 1);
      // [h], [mm] and [ss] are elapsed-time formats.
      if (!inside.empty() && std::strchr("hHmMsS", inside[0])) return true;
      // Jumping to the closing bracket hides what is inside from the letter test below. In
      // "[Red]0.00" the "d" of the colour would otherwise make the format a date.
      i = end;
    } else if (std::strchr("yYdDhHsS", c) || ((c == 'm' || c == 'M'))) {
      return true;
    }
  }
  return false;
}

int column_of(const std::string& ref) {
  // The letters are a base-26 number whose digits run from 1 to 26, turned into an index from 0 at
  // the end. "AB12" gives A = 1, then 1 * 26 + 2 = 28, so 27. A reference without leading letters
  // gives -1, which the caller has to catch before using it as an index.
  int col = 0;
  for (char c : ref) {
    if (!std::isalpha(static_cast<unsigned char>(c))) break;
    col = col * 26 + (std::toupper(static_cast<unsigned char>(c)) - 'A' + 1);
  }
  return col - 1;
}

std::string resolve(const std::string& base_dir, const std::string& target) {
  // A target with a leading slash counts from the package root, and part names in the package
  // carry no such slash.
  if (!target.empty() && target[0] == '/') return target.substr(1);
  // base_dir has to end in a slash, since nothing is put between the two. "xl/" with
  // "worksheets/sheet1.xml" stays under xl, while "../custom/a.xml" drops the "xl" step and gives
  // "custom/a.xml".
  std::string path = base_dir + target;
  // Collapse "../" steps.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      // A step up from the package root is dropped, so the result can't begin with "..".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

}  // namespace

std::string excel_date(double serial, bool date1904) {
  // Day 60 of the 1900 system is the 29 February 1900 that never was; later days count from 1899-12-30.
  double days = std::floor(serial);
  // Seconds are rounded because a fraction of a day is rarely exact in binary. Rounding can reach
  // a full 86400, and the carry below then moves to the next day, so that no time prints as
  // 24:00:00.
  long long secs = std::llround((serial - days) * 86400.0);
  if (secs >= 86400) {
    secs -= 86400;
    days += 1;
  }
  long long z;  // days since 1970-01-01
  // The offsets turn a serial into days from 1970-01-01. In the 1904 system serial 0 is
  // 1904-01-01. In the 1900 system serial 59 uses the first offset and 60 the second, so both land
  // on 1900-02-28, and 61 is 1900-03-01.
  if (date1904) z = static_cast<long long>(days) - 24107;
  else if (days < 60) z = static_cast<long long>(days) - 25568;
  else z = static_cast<long long>(days) - 25569;
  // Civil date from days (Howard Hinnant's algorithm).
  z += 719468;
  // An era is 400 years or 146097 days, and years here begin on 1 March so that a leap day comes
  // last. Serial 45292 gives 19723 days from 1970, 739191 after the shift, era 5, day 8706 of the
  // era, year 23 of it, day 306 of that year: 2024-01-01.
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the calendar year is one
  // higher.
  if (m <= 2) ++y;
  char out[128];
  if (serial >= 0 && serial < 1) {
    std::snprintf(out, sizeof out, "%02lld:%02lld:%02lld", secs / 3600, secs / 60 % 60, secs % 60);
    return out;
  }
  std::snprintf(out, sizeof out, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", y, m, d, secs / 3600, secs / 60 % 60,
                secs % 60);
  return out;
}

namespace {

std::vector<SparseSheet> read_cells(const std::filesystem::path& file, size_t max_rows, size_t max_cols) {
  Package pkg(file);
  pugi::xml_document wb = pkg.xml("xl/workbook.xml");
  // Nodes are only handles into their document, so `wb` has to live as long as `workbook` is used.
  pugi::xml_node workbook = wb.document_element();
  bool date1904 = false;
  for (pugi::xml_node c : workbook.children())
    if (is(c, kMain, "workbookPr")) {
      std::string v = c.attribute("date1904").value();
      date1904 = v == "1" || v == "true";
    }

  std::map<std::string, std::string> targets;
  if (pkg.has("xl/_rels/workbook.xml.rels")) {
    pugi::xml_document rels = pkg.xml("xl/_rels/workbook.xml.rels");
    for (pugi::xml_node r : rels.document_element().children())
      if (std::string(local_name(r)) == "Relationship")
        targets[r.attribute("Id").value()] = resolve("xl/", r.attribute("Target").value());
  }

  std::vector<std::string> shared;
  // Shared strings are optional: a workbook without this part can still hold numbers or inline
  // text. Each item is pushed even when its text is empty, since cells name strings by position.
  if (pkg.has("xl/sharedStrings.xml")) {
    pugi::xml_document ss = pkg.xml("xl/sharedStrings.xml");
    for (pugi::xml_node si : ss.document_element().children())
      if (is(si, kMain, "si")) shared.push_back(rich_text(si));
  }

  std::vector<bool> style_is_date;
  if (pkg.has("xl/styles.xml")) {
    pugi::xml_document st = pkg.xml("xl/styles.xml");
    // Format codes are gathered and looked up in one pass, which relies on numFmts standing before
    // cellXfs, the order the spreadsheet schema sets.
    std::map<int, std::string> codes;
    for (pugi::xml_node sec : st.document_element().children()) {
      if (is(sec, kMain, "numFmts"))
        for (pugi::xml_node f : sec.children())
          codes[f.attribute("numFmtId").as_int()] = f.attribute("formatCode").value();
      if (is(sec, kMain, "cellXfs"))
        for (pugi::xml_node xf : sec.children()) {
          int id = xf.attribute("numFmtId").as_int();
          auto it = codes.find(id);
          // One flag for each cell format, in order, because a cell's `s` attribute is an index
          // into this list and not a number format id.
          style_is_date.push_back(date_format(id, it == codes.end() ? "" : it->second));
        }
    }
  }

  std::vector<SparseSheet> out;
  for (pugi::xml_node sheets : workbook.children()) {
    if (!is(sheets, kMain, "sheets")) continue;
    for (pugi::xml_node s : sheets.children()) {
      if (!is(s, kMain, "sheet")) continue;
      std::string id;
      // The relationship id is found by the local name "id" behind a prefix, whatever the prefix
      // is called. The unprefixed sheetId has no colon and so isn't mistaken for it.
      for (pugi::xml_attribute a : s.attributes()) {
        std::string n = a.name();
        size_t colon = n.find(':');
        if (colon != std::string::npos && n.substr(colon + 1) == "id") id = a.value();
      }
      auto target = targets.find(id);
      // A sheet that can't be located fails the whole workbook; read_xlsx_cells reports this as
      // UnreadableWorkbook.
      if (target == targets.end()) throw std::runtime_error("sheet " + id + " has no part");
      pugi::xml_document ws = pkg.xml(target->second);
      SparseSheet sheet;
      sheet.name = s.attribute("name").value();
      size_t last_row = 0;  // counted from 1
      std::vector<SheetCell> row_cells;
      for (pugi::xml_node data : ws.document_element().children()) {
        if (!is(data, kMain, "sheetData")) continue;
        for (pugi::xml_node row : data.children()) {
          if (!is(row, kMain, "row")) continue;
          size_t r = row.attribute("r") ? row.attribute("r").as_uint() : last_row + 1;
          // Row numbers are made to rise strictly: a row numbered 0, repeated or out of order is
          // placed right after the one before. The order of `cells` and the final value of
          // `sheet.rows` depend on it.
          if (r == 0 || r <= last_row) r = last_row + 1;
          if (r > max_rows) {
            sheet.more = true;
            break;
          }
          last_row = r;
          row_cells.clear();
          int next = 0;
          for (pugi::xml_node c : row.children()) {
            if (!is(c, kMain, "c")) continue;
            int col = c.attribute("r") ? column_of(c.attribute("r").value()) : next;
            // A cell without a usable reference takes the column after its predecessor. `next`
            // moves on before the width test, so dropped cells still count for the position of
            // later ones.
            if (col < 0) col = next;
            next = col + 1;
            if (static_cast<size_t>(col) >= max_cols) continue;
            std::string type = c.attribute("t").value();
            std::string v = c.child("v") ? c.child("v").text().get() : "";
            // The direct lookup misses a value element written with a namespace prefix; comparing
            // local names finds it too.
            for (pugi::xml_node k : c.children())
              if (std::string(local_name(k)) == "v") v = k.text().get();
            std::string text;
            CellKind kind = CellKind::Text;
            if (type == "s") {
              size_t i = static_cast<size_t>(std::strtoul(v.c_str(), nullptr, 10));
              // An index past the table gives an empty cell rather than an error.
              text = v.empty() || i >= shared.size() ? "" : shared[i];
            } else if (type == "inlineStr") {
              for (pugi::xml_node k : c.children())
                if (std::string(local_name(k)) == "is") text = rich_text(k);
            } else if (type == "b") {
              text = v == "1" ? "TRUE" : v.empty() ? "" : "FALSE";
              kind = CellKind::Bool;
            } else if (type == "e") {
              text = v;
              kind = CellKind::Error;
            } else if (type == "str") {
              text = v;
            } else {
              text = v;
              kind = CellKind::Number;
              size_t style = c.attribute("s").as_uint();
              if (!v.empty() && style < style_is_date.size() && style_is_date[style]) {
                double d = 0;
                auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
                // The number must use up the whole text and lie in a range the date arithmetic can
                // take; NaN fails both comparisons. Excel's last day, 9999-12-31, is serial
                // 2958465 and so passes. A cell that doesn't qualify stays a Number with its raw
                // text.
                if (ec == std::errc() && end == v.data() + v.size() && d >= 0 && d < 3e6) {
                  text = excel_date(d, date1904);
                  kind = CellKind::Date;
                }
              }
            }
            if (text.empty()) kind = CellKind::Empty;
            row_cells.push_back({static_cast<uint32_t>(r - 1), static_cast<uint32_t>(col), kind, std::move(text)});
          }
          // Left to right; a column given twice keeps its last cell, and only cells that hold
          // something count (a styled blank cell far out widens nothing).
          std::stable_sort(row_cells.begin(), row_cells.end(), [](const SheetCell& a, const SheetCell& b) { return a.col < b.col; });
          for (size_t i = 0; i < row_cells.size(); ++i) {
            // The stable sort kept cells of one column in document order, so skipping all but the
            // last of a run lets the last win. This comes before the Empty test: if the last one
            // is empty, the column stays empty.
            if (i + 1 < row_cells.size() && row_cells[i + 1].col == row_cells[i].col) continue;
            if (row_cells[i].kind == CellKind::Empty) continue;
            // Rows only rise, so the last assignment is the greatest row with content. `r` counts
            // from 1 and is therefore already one past the row's index.
            sheet.rows = r;
            sheet.cols = std::max<size_t>(sheet.cols, row_cells[i].col + 1);
            sheet.cells.push_back(std::move(row_cells[i]));
          }
        }
      }
      out.push_back(std::move(sheet));
    }
  }
  return out;
}

}  // namespace

std::vector<SparseSheet> read_xlsx_cells(const std::filesystem::path& file, size_t max_rows, size_t max_cols) {
  std::error_code ec;
  // With the error code form a path that can't be examined doesn't throw here; it counts as
  // missing too.
  if (!std::filesystem::exists(file, ec)) throw FileMissing(file.string());
  try {
    return read_cells(file, max_rows, max_cols);
  } catch (const UnreadableWorkbook&) {
    throw;
  } catch (const std::system_error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw UnreadableWorkbook(file.string() + ": too big to read");
  } catch (const std::runtime_error& e) {
    throw UnreadableWorkbook(file.string() + ": " + e.what());
  }
}

Workbook read_xlsx(const std::filesystem::path& file, size_t max_rows, size_t max_cols) {
  Workbook out;
  for (auto& sparse : read_xlsx_cells(file, max_rows, max_cols)) {
    Sheet sheet;
    sheet.name = std::move(sparse.name);
    // One row for each index below the used extent, so `c.row` is a valid index for every cell.
    // Blank rows cost an empty vector each.
    sheet.rows.resize(sparse.rows);
    sheet.kinds.resize(sparse.rows);
    for (auto& c : sparse.cells) {
      auto& cells = sheet.rows[c.row];
      auto& kinds = sheet.kinds[c.row];
      // Cells come by rising column, so each resize also fills the gap before the cell. With cells
      // in columns 0 and 3, columns 1 and 2 become empty strings of kind Empty, and text and kinds
      // keep the same length.
      if (cells.size() <= c.col) {
        cells.resize(c.col + 1);
        kinds.resize(c.col + 1, CellKind::Empty);
      }
      cells[c.col] = std::move(c.text);
      kinds[c.col] = c.kind;
    }
    out.sheets.push_back(std::move(sheet));
    out.more.push_back(sparse.more);
  }
  return out;
}

}  // namespace vm::intake
