// What "Pull out data" shows, saved as a file: CSV (the table shown), an Excel workbook (every
// table, the details and checks, and for everything in it the document's words page by page)
// or a JSON document (all of it, for a program to read). Sheet records come from the page.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vm::ai {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The subtype of a binary value that stands for an exact decimal number (its digits as bytes).
constexpr std::uint8_t kExactNumber = 0x64;

// The CSV text of a sheet (no byte-order mark), lines ended by CR LF.
std::string to_csv(const json& sheet);
// The JSON document of the sheets; `text` the page words [{page, text}] or null.
ordered_json to_json(const json& sheets, const std::string& document, int pages, const std::string& when,
                     const json& text);
// The JSON document as text, indented by 2, with a final line feed; amounts that a double can't
// hold are written with their exact digits.
std::string json_document(const ordered_json& doc);
// Writes the workbook. Throws FileMissing (no such folder) or AccessDenied (refused write).
void write_xlsx(const std::string& path, const json& sheets, const json& text);
// A page's cleaned text: LF line ends, no trailing blanks, at most one empty line in a row.
std::string page_text(const std::string& raw);
// A cell as a number for its column type ("money", "number"), or null.
json _number(const std::string& value, const std::string& type);
// "YYYY-MM-DD" of a real date as {year, month, day}, or null.
json _date(const std::string& value);

}  // namespace vm::ai
