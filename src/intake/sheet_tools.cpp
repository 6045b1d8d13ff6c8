// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/sheet_tools.h"

#include <sys/statvfs.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>

#include <unicode/uchar.h>
#include <xlsxwriter.h>

#include "base/text.h"
#include "frame/brand.h"
#include "frame/log.h"
#include "intake/csv.h"
#include "intake/pdf_tools.h"
#include "intake/tools.h"
#include "intake/xlsx.h"

namespace vm::intake {

namespace {

// Turns workbooks into CSV files and CSV files into workbooks. On the way to CSV, the filled cells
// of a sheet are first measured and then written through the same formatting functions, so the
// size tested against the limits matches what reaches the disk. On the way to Excel, a file is
// streamed in pieces through a UTF-8 check and a parser, whose row callback decides for each cell
// between number and text. The size limits are shared state behind a mutex, and the constants here
// are the bounds of an Excel sheet.
constexpr size_t kMaxRows = 1048576, kMaxCols = 16384, kMaxCellChars = 32767;

// False for an empty text, which is how the callers refuse "-", "." and "5.".
bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The number as it was written when it is a whole number, else its shortest exact form.
std::string number_text(const std::string& v) {
  std::string_view body = v;
  if (!body.empty() && body[0] == '-') body.remove_prefix(1);
  if (digits(body)) return v;
  double d = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  // What doesn't parse completely, or is out of a double's range, is passed on as it stands.
  // Otherwise "1.50" becomes "1.5" and "0.10000000000000001" becomes "0.1".
  if (ec != std::errc() || end != v.data() + v.size()) return v;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// Only text cells go through the formula guard; a number cell such as -5 must reach the CSV
// unmarked.
std::string cell_text(const std::string& text, CellKind kind) {
  switch (kind) {
    case CellKind::Number: return number_text(text);
    case CellKind::Bool: return text == "TRUE" ? "True" : "False";
    case CellKind::Text: return csv_safe_text(text);
    default: return text;
  }
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b becomes "a""b".
std::string csv_field(const std::string& f) {
  if (f.find_first_of(",\"\r\n") == std::string::npos) return f;
  std::string out = "\"";
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The sheet's title as part of a file name: letters, digits, "_", "-" and blanks kept.
std::string ending_of(const std::string& title) {
  std::u32string out;
  for (char32_t c : utf32(title))
    out += (u_isalnum(static_cast<UChar32>(c)) || c == '_' || c == '-' || c == ' ') ? c : U'_';
  return utf8(out);
}

// An optional sign, digits and at most one dot with digits after it: "-5", "+3.14" and ".5" pass,
// "5." and "1e5" don't.
bool plain_number(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return digits(s);
  return (dot == 0 || digits(s.substr(0, dot))) && digits(s.substr(dot + 1));
}

// Bytes checked as UTF-8 as they come, a sequence cut between two reads carried to the next.
class Utf8Check {
 public:
  // The lead byte sets how many following bytes are due. The euro sign is E2 82 AC: if a read ends
  // after 82, need_ is still 1 and the next call goes on with AC.
  bool feed(std::string_view bytes) {
    for (unsigned char c : bytes) {
      if (need_ == 0) {
        if (c < 0x80) continue;
        if (c >= 0xC2 && c <= 0xDF) need_ = 1;
        else if (c >= 0xE0 && c <= 0xEF) need_ = 2;
        else if (c >= 0xF0 && c <= 0xF4) need_ = 3;
        else return false;
        first_ = c;
        pos_ = 0;
        continue;
      }
      if ((c & 0xC0) != 0x80) return false;
      // Only the second byte has narrower ranges: they shut out overlong forms after E0 and F0,
      // surrogates after ED, and values above U+10FFFF after F4.
      if (pos_ == 0) {
        if ((first_ == 0xE0 && c < 0xA0) || (first_ == 0xED && c > 0x9F) || (first_ == 0xF0 && c < 0x90) ||
            (first_ == 0xF4 && c > 0x8F))
          return false;
      }
      ++pos_;
      --need_;
    }
    return true;
  }
  // Ask after the last piece; false means the input ended inside a sequence.
  bool complete() const { return need_ == 0; }

 private:
  int need_ = 0, pos_ = 0;
  unsigned char first_ = 0;
};

struct Book {
  lxw_workbook* wb = nullptr;
  explicit Book(const fs::path& path, const fs::path& tmp) {
    std::string t = tmp.string();
    lxw_workbook_options o = {};
    // In this mode libxlsxwriter keeps only the current row in memory, so rows must be written
    // from the top down, as fill_sheet does.
    o.constant_memory = 1;
    o.tmpdir = t.data();
    o.use_zip64 = 1;
    wb = workbook_new_opt(path.c_str(), &o);
    if (!wb) throw std::runtime_error("the workbook couldn't be started");
  }
  void close() {
    lxw_error e = workbook_close(wb);
    // workbook_close frees the workbook even when it fails, so the pointer is cleared before the
    // throw; the destructor would otherwise free it again.
    wb = nullptr;
    if (e != LXW_NO_ERROR) throw std::runtime_error(std::string("the workbook couldn't be written: ") + lxw_strerror(e));
  }
  ~Book() {
    if (wb) workbook_close(wb);
  }
};

std::mutex g_csv_limits_lock;
CsvLimits g_csv_limits;

uint64_t free_bytes(const fs::path& p) {
  struct statvfs v;
  // When the file system can't be asked, the answer is the largest value, so the check for free
  // space doesn't refuse the job.
  if (::statvfs(p.c_str(), &v) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

// "XFD1048576" for the last row and column used (counted from 1).
std::string cell_ref(size_t rows, size_t cols) {
  std::string letters;
  // Column letters have no zero, hence the c - 1. For 28, 27 % 26 = 1 gives "B", then 27 / 26 = 1
  // gives "A" in front: "AB".
  for (size_t c = cols; c > 0; c = (c - 1) / 26) letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
  return letters + std::to_string(rows);
}

std::string rough_size(uint64_t bytes) {
  char b[32];
  if (bytes >= (uint64_t(1) << 30)) std::snprintf(b, sizeof b, "%.1f GB", static_cast<double>(bytes) / (1u << 30));
  else std::snprintf(b, sizeof b, "%.0f MB", std::ceil(static_cast<double>(bytes) / (1u << 20)));
  return b;
}

// One CSV file's rows written into the sheet as they are read.
void fill_sheet(lxw_worksheet* ws, const fs::path& file) {
  std::string name = file.filename().string();
  std::ifstream in(file, std::ios::binary);
  if (!in) throw FileMissing(file.string());
  std::string not_utf8 = name + " isn't UTF-8 text - save it as CSV UTF-8 and try again.";
  std::string chunk(1 << 20, '\0');
  in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  chunk.resize(static_cast<size_t>(in.gcount()));
  // A view into `chunk`, good only until the chunk is refilled; the loop below uses it in its
  // first round alone.
  std::string_view first = chunk;
  if (first.substr(0, 3) == "\xEF\xBB\xBF") first.remove_prefix(3);
  char sep = csv_separator(std::string(first.substr(0, 4096 + 1024)), ext_of(file) == ".tsv");
  size_t row = 0;
  std::exception_ptr failure;
  // Handles one row. A failure is kept and false returned, which ends the feeding loop; the
  // exception is thrown again after it.
  CsvParser parser(sep, '"', [&](CsvRow& cells) {
    if (row >= kMaxRows) {
      failure = std::make_exception_ptr(
          ToolError(name + " has more than 1,048,576 rows, and an Excel sheet holds no more - split it and try again."));
      return false;
    }
    if (cells.size() > kMaxCols) {
      failure = std::make_exception_ptr(
          ToolError(name + " has more than 16,384 columns, and an Excel sheet holds no more."));
      return false;
    }
    for (size_t col = 0; col < cells.size(); ++col) {
      std::string& v = cells[col];
      // A cell can't hold a NUL: it is dropped, as spreadsheet programs do, and the rest of the cell stays.
      if (v.find('\0') != std::string::npos) v.erase(std::remove(v.begin(), v.end(), '\0'), v.end());
      // Nothing is written for an empty cell, but its column still counts, so later cells stay in
      // place.
      if (v.empty()) continue;
      Coerced c = coerce_cell(v);
      lxw_error e;
      if (c.number) {
        e = worksheet_write_number(ws, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), c.value, nullptr);
      } else {
        if (code_points(v) > kMaxCellChars) {
          failure = std::make_exception_ptr(ToolError(
              name + " has a cell longer than 32,767 characters, and an Excel cell holds no more."));
          return false;
        }
        e = worksheet_write_string(ws, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), v.c_str(), nullptr);
      }
      if (e != LXW_NO_ERROR) {
        failure = std::make_exception_ptr(std::runtime_error(std::string("a cell couldn't be written: ") + lxw_strerror(e)));
        return false;
      }
    }
    ++row;
    return true;
  });
  Utf8Check check;
  for (bool first_chunk = true;; first_chunk = false) {
    std::string_view piece = first_chunk ? first : std::string_view(chunk);
    if (piece.empty() && !first_chunk) break;
    if (!check.feed(piece)) throw ToolError(not_utf8);
    if (!parser.feed(piece)) break;
    // A read that met the end of the file leaves the stream failed, so the piece just fed was the
    // last. A file of exactly 1 MiB gets one more read, which brings nothing and ends the loop
    // below.
    if (!in) break;
    chunk.resize(1 << 20);
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<size_t>(in.gcount()));
    if (chunk.empty()) break;
  }
  // Comes before the check for a complete ending: when the parser stops early, the piece may well
  // end inside a sequence, and the row's own error is the one to report.
  if (failure) std::rethrow_exception(failure);
  if (!check.complete()) throw ToolError(not_utf8);
  parser.finish();
  // Finishing can still deliver a row to the callback, so its failure is looked for again.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::string csv_safe_text(const std::string& text) {
  // "=A1" becomes "'=A1" and "-5+2" becomes "'-5+2", while "-5" and "+3.14" are plain numbers and
  // stay as they are.
  if (text.empty() || !std::strchr("=+-@\t\r", text[0]) || plain_number(text)) return text;
  return "'" + text;
}

// Blanks around the value are ignored for the test, so " 42 " gives 42. "+5", "5." and "1e5" stay
// text, for which the caller writes its own untrimmed string.
Coerced coerce_cell(const std::string& text) {
  std::string_view t = trim_view(text);
  std::string_view body = t;
  if (!body.empty() && body[0] == '-') body.remove_prefix(1);
  Coerced c;
  size_t dot = body.find('.');
  bool whole = digits(body);
  bool decimal = dot != std::string_view::npos && (dot == 0 || digits(body.substr(0, dot))) && digits(body.substr(dot + 1));
  // Excel keeps 15 significant digits: a longer whole number (an account or card number) stays text.
  if (whole) {
    // Leading zeros don't count towards the 15: "1234567890123456" stays text, but sixteen
    // characters that are fourteen zeros and "42" become the number 42.
    size_t lead = body.find_first_not_of('0');
    if (lead != std::string_view::npos && body.size() - lead > 15) return c;
  }
  if (!whole && !decimal) return c;
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || end != t.data() + t.size()) return c;
  c.number = true;
  c.value = d;
  return c;
}

std::string sheet_title(const std::string& wanted, const std::vector<std::string>& taken) {
  std::u32string t;
  for (char32_t c : utf32(wanted)) t += std::u32string_view(U"[]:*?/\\").find(c) != std::u32string_view::npos ? U'_' : c;
  if (!t.empty() && t.front() == U'\'') t.front() = U'_';
  if (!t.empty() && t.back() == U'\'') t.back() = U'_';
  if (t.empty()) t = U"Sheet";
  auto is_taken = [&](const std::u32string& name) {
    std::string low = utf8(name);
    for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string other : taken) {
      for (auto& c : other) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (other == low) return true;
    }
    return false;
  };
  std::u32string first = t.substr(0, 31);
  if (!is_taken(first)) return utf8(first);
  for (int n = 2;; ++n) {
    // The title is shortened to make room for the number within 31 characters: " (2)" leaves 27 of
    // it, " (10)" leaves 26. The loop ends because `taken` is finite.
    std::u32string tail = utf32(" (" + std::to_string(n) + ")");
    std::u32string name = t.substr(0, 31 - tail.size()) + tail;
    if (!is_taken(name)) return utf8(name);
  }
}

CsvLimits csv_limits() {
  std::lock_guard hold(g_csv_limits_lock);
  return g_csv_limits;
}

void set_csv_limits(CsvLimits limits) {
  std::lock_guard hold(g_csv_limits_lock);
  g_csv_limits = limits;
}

std::vector<fs::path> excel_to_csv(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  std::vector<fs::path> made;
  // One copy serves the whole run, so a change of the limits meanwhile doesn't affect it.
  CsvLimits limits = csv_limits();
  for (const auto& f : files) {
    std::string e = ext_of(f);
    if (e != ".xlsx" && e != ".xlsm") continue;
    std::string book = f.filename().string();
    std::vector<SparseSheet> sheets;
    try {
      sheets = read_xlsx_cells(f, kMaxRows, kMaxCols);
    } catch (const UnreadableWorkbook& why) {
      log::info(std::string("workbook unreadable: ") + why.what());
      throw ToolError(book + " isn't a workbook " + brand().name + " can read - it may be damaged, or not really an Excel file.");
    }
    for (size_t s = 0; s < sheets.size(); ++s) {
      const SparseSheet& sheet = sheets[s];
      std::string ending = sheets.size() > 1 ? "_" + ending_of(sheet.name) : "";
      // The CSV holds every row and column up to the last cell used: its size is known before a
      // byte is written, and a sheet whose one far-off cell would make gigabytes of commas is refused.
      const size_t width = sheet.cols;
      // Starts at 3 for the byte order mark written ahead of the rows.
      uint64_t size = 3;
      // One index walks the cells alongside the rows, which relies on the cells being sorted by
      // row and then by column.
      for (size_t c = 0, r = 0; r < sheet.rows; ++r) {
        size_t first = c;
        while (c < sheet.cells.size() && sheet.cells[c].row == r) {
          size += csv_field(cell_text(sheet.cells[c].text, sheet.cells[c].kind)).size();
          ++c;
        }
        // Two bytes for the line end plus the commas: in a sheet 3 wide, a row holding only "a" is
        // "a,," and takes 1 + 2 + 2 = 5. An empty row in a one-column sheet counts 2 for its pair
        // of quotes. Keep this in step with the writing loop below.
        size += 2 + (width == 1 && c == first ? 2 : width > 0 ? width - 1 : 0);
      }
      std::string where = "The sheet \"" + sheet.name + "\" in " + book;
      if (size > limits.max_bytes)
        throw ToolError(where + " reaches as far as cell " + cell_ref(sheet.rows, width) + ", so its CSV would be " +
                        rough_size(size) + " - too big to make. Clear the far-off cells and try again.");
      fs::path out = out_path(f, opts, ending, ".csv");
      if (size + limits.keep_free > free_bytes(out.parent_path()))
        throw ToolError(where + " would make a CSV of " + rough_size(size) + ", more than the free space on the disk allows.");
      std::ofstream o(out, std::ios::binary);
      o << "\xEF\xBB\xBF";
      std::string line;
      for (size_t c = 0, r = 0; r < sheet.rows; ++r) {
        line.clear();
        size_t fields = 0;  // each field after the first follows a comma
        for (; c < sheet.cells.size() && sheet.cells[c].row == r; ++c) {
          const SheetCell& cell = sheet.cells[c];
          // Catches up to the cell's column. For a cell x in column 2 of a sheet 5 wide, this adds
          // two commas and the loop after the cells two more: ",,x,,".
          for (; fields <= cell.col; ++fields)
            if (fields > 0) line += ',';
          line += csv_field(cell_text(cell.text, cell.kind));
        }
        // In a one-column sheet an empty row would be a blank line, which many CSV readers skip;
        // the quotes keep the row.
        if (width == 1 && fields == 0) line = "\"\"";
        for (; fields < width; ++fields)
          if (fields > 0) line += ',';
        line += "\r\n";
        o << line;
      }
      // Closed before the test, because buffered bytes may fail to be written only at this point.
      o.close();
      if (!o) throw std::runtime_error("the CSV couldn't be written");
      log(book + " [" + sheet.name + "] -> " + out.filename().string());
      made.push_back(out);
    }
  }
  return made;
}

std::vector<fs::path> csv_to_excel(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  std::vector<fs::path> csvs;
  for (const auto& f : files)
    if (ext_of(f) == ".csv" || ext_of(f) == ".tsv") csvs.push_back(f);
  if (csvs.empty()) throw ToolError("Select CSV files.");
  // Declared ahead of the Book objects, so the folder for their temporary files is still there
  // when they close.
  TempDir scratch("vm-xlsx-");
  if (_truthy(opts.value("combine", json()))) {
    std::string name = trim(text_opt(opts, "name"));
    fs::path out = out_path(csvs[0], opts, "", ".xlsx", name.empty() ? std::string("combined") : name);
    Book book(out, scratch.path());
    std::vector<std::string> titles;
    for (const auto& f : csvs) {
      std::string title = sheet_title(first_chars(f.stem().string(), 31), titles);
      // Remembered so that a later file with the same name gets a numbered title.
      titles.push_back(title);
      lxw_worksheet* ws = workbook_add_worksheet(book.wb, title.c_str());
      if (!ws) throw std::runtime_error("sheet " + title + " couldn't be added");
      log("sheet " + title);
      fill_sheet(ws, f);
    }
    book.close();
    log("-> " + out.string());
    return {out};
  }
  std::vector<fs::path> made;
  for (const auto& f : csvs) {
    fs::path out = out_path(f, opts, "", ".xlsx");
    {
      Book book(out, scratch.path());
      lxw_worksheet* ws = workbook_add_worksheet(book.wb, "Sheet");
      if (!ws) throw std::runtime_error("the sheet couldn't be added");
      try {
        fill_sheet(ws, f);
      } catch (...) {
        // Closing is what writes the file, so it has to come before the removal; otherwise the
        // destructor would put the half-filled workbook back. A failed removal is ignored to let
        // the first error through.
        book.close();
        std::error_code ec;
        fs::remove(out, ec);
        throw;
      }
      // Closed by hand so that a write error is thrown before the file is reported as made; the
      // destructor would drop it.
      book.close();
    }
    log(f.filename().string() + " -> " + out.filename().string());
    made.push_back(out);
  }
  return made;
}

}  // namespace vm::intake
