// "Everything in it": tidying one part's answer (kind, values, tables with footnote marks),
// joining the parts in page order so that a table carried over pages becomes one, the tables
// told to later parts, and the result records the table screen shows.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vm::ai {

using json = nlohmann::json;

// The tidied answer {document_type, values, tables, doubts} of one part (`pages` 0-based).
json normalise_all(const json& ans, const std::vector<int>& pages);
// The cells without the footnote marks the row lists ("480 (4)" with "(4)" gives "480").
std::vector<std::string> unmark(std::vector<std::string> cells, const std::string& marks);
// Tidied answers in page order, joined.
json merge_all(const std::vector<json>& parts);
// [{name, columns}] of the tables joined so far.
json known_tables(const std::vector<json>& parts);
// Result records: the values ("found_values") first, then one "found" result per table.
json expand_all(const json& res);

}  // namespace vm::ai
