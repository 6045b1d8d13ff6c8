// "Tables as they are": the tables of a document's real-text pages read on this computer
// through the table finder, each cell filled from the page's own words, headings taken, and a
// table carried over to the next page joined into one. Nothing is sent anywhere.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "frame/page_texts.h"
#include "pdf/mupdf.h"

namespace vm::ai {

using json = nlohmann::json;

// The found tables {label, pages [a, b], columns, rows [{cells, page}]} of the given 0-based
// pages (every page when null), in page order. The caller holds the document's lock. A page
// the finder fails on is logged and skipped. A table that runs to the foot of its last page,
// followed by pages that failed or hold figures but gave no rows, has `missed`: one warning
// naming those pages. Throws MupdfError.
json find_tables(fz_document* doc, const std::optional<std::vector<int>>& pages = std::nullopt);
// The same for the given pages of the current tab's document, read on several threads through
// the page text store; the caller need not hold the lock. Throws as PageTextStore::read does.
json find_tables(PageTextStore& store, const std::vector<int>& pages);

// A found table as a result record (template "table", columns c1, c2, ...), with its `missed`.
json table_result(const json& table);

// Installs the finder of src/pdf as the table finder of page text for the AI.
void install_table_finder();

}  // namespace vm::ai
