// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/csv.h"

#include <algorithm>
#include <map>

namespace vm::intake {

// Splits separated text into rows one character at a time. The state lives in members, so feed may
// get pieces cut anywhere, even inside quotes or between CR and LF; finish must follow the last
// piece to deliver a row without a line end. Rows go to a callback, whose false answer stops the
// parser for good. csv_separator runs the same parser over a sample to guess the separator.
CsvParser::CsvParser(char sep, char quote, std::function<bool(CsvRow&)> on_row)
    : sep_(sep), quote_(quote), on_row_(std::move(on_row)) {}

bool CsvParser::end_row() {
  row_.push_back(std::move(cell_));
  cell_.clear();
  any_ = false;
  bool go = on_row_(row_);
  row_.clear();
  if (!go) stopped_ = true;
  return go;
}

bool CsvParser::feed(std::string_view text) {
  if (stopped_) return false;
  for (char c : text) {
    // The LF of a CR LF pair is skipped, as the CR already ended the row.
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;
    }
    if (quoted_) {
      // A quote inside quotes is judged by the next character: "a""b" gives a"b.
      if (quote_seen_) {
        quote_seen_ = false;
        if (c == quote_) {
          cell_ += quote_;
          continue;
        }
        quoted_ = false;  // the quote closed the field: this character is read as outside it
      } else {
        if (c == quote_) quote_seen_ = true;
        else cell_ += c;
        continue;
      }
    }
    // Only a quote at the start of a cell opens quoting, so 5" stays as written.
    if (c == quote_ && cell_.empty()) {
      quoted_ = true;
      any_ = true;
    } else if (c == sep_) {
      row_.push_back(std::move(cell_));
      cell_.clear();
      any_ = true;
    } else if (c == '\n' || c == '\r') {
      after_cr_ = c == '\r';
      if (!end_row()) return false;
    } else {
      cell_ += c;
      any_ = true;
    }
  }
  return true;
}

void CsvParser::finish() {
  if (stopped_) return;
  quoted_ = quote_seen_ = false;
  // Text ending in a line break adds no empty last row.
  if (any_ || !cell_.empty() || !row_.empty()) end_row();
}

std::vector<CsvRow> parse_csv(const std::string& text, char sep, char quote, size_t max_rows, bool* more) {
  std::vector<CsvRow> rows;
  bool over = false;
  CsvParser p(sep, quote, [&](CsvRow& r) {
    // Set only when a further row arrives, so exactly max_rows rows report no more.
    if (rows.size() >= max_rows) {
      over = true;
      return false;
    }
    rows.push_back(std::move(r));
    return true;
  });
  p.feed(text);
  p.finish();
  if (more) *more = over;
  return rows;
}

char csv_separator(const std::string& text, bool tsv) {
  std::string sample = text.substr(0, 4096);
  size_t last_nl = sample.find_last_of('\n');
  // Drops the row cut off by the sample's end.
  if (text.size() > 4096 && last_nl != std::string::npos) sample.resize(last_nl);
  char best = 0;
  double best_score = 0;
  for (char sep : {',', ';', '\t', '|'}) {
    auto rows = parse_csv(sample, sep, '"', 1000000, nullptr);
    std::map<size_t, size_t> counts;
    size_t lines = 0;
    for (const auto& r : rows) {
      if (r.size() == 1 && r[0].empty()) continue;
      ++counts[r.size()];
      ++lines;
    }
    if (!lines) continue;
    auto mode = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; });
    if (mode->first < 2) continue;
    // The share of rows having the commonest width: 9 of 10 gives 0.9. Ties keep the earlier
    // separator.
    double score = static_cast<double>(mode->second) / lines;
    if (score > best_score + 1e-9) {
      best_score = score;
      best = sep;
    }
  }
  return best ? best : tsv ? '\t' : ',';
}

}  // namespace vm::intake
