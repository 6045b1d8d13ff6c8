// Reading CSV text: the separator sniffed from a sample, and rows parsed as they come, so that a
// large file never has to be held whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vm::intake {

using CsvRow = std::vector<std::string>;

// Parses text fed in pieces. A quote opens a quoted field only at its start; a doubled quote in
// one is a quote; CR LF, CR and LF end a row; an empty line is a row of one empty field.
class CsvParser {
 public:
  // `on_row` answers false to stop reading.
  CsvParser(char sep, char quote, std::function<bool(CsvRow&)> on_row);
  // False once `on_row` asked to stop.
  bool feed(std::string_view text);
  // The last row when the text didn't end with a line end.
  void finish();

 private:
  bool end_row();
  char sep_, quote_;
  std::function<bool(CsvRow&)> on_row_;
  CsvRow row_;
  std::string cell_;
  bool quoted_ = false, quote_seen_ = false, any_ = false, after_cr_ = false, stopped_ = false;
};

// The separator (comma, semicolon, tab or vertical bar) that splits the sample's whole lines into
// the same number (above one) of cells most often; else tab for a .tsv and comma otherwise.
char csv_separator(const std::string& sample, bool tsv);

// Every row of the text, at most `max_rows` (`more` says whether there were others).
std::vector<CsvRow> parse_csv(const std::string& text, char sep, char quote, size_t max_rows, bool* more);

}  // namespace vm::intake
