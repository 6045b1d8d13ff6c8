// Coverage checks after a job that read pages with real text: figures the results mostly missed
// (in a found table or on a page), figures in the results printed nowhere near their page, the
// pages to read again, and putting better second readings into the first.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/amounts.h"

namespace vm::ai {

using json = nlohmann::json;

// The page figures of a text (unsigned hundredths, repeats kept).
std::vector<Cents> page_figures(const std::string& text);
// Every figure in the results' field values and row cells.
std::set<Cents> result_figures(const json& results);
// Every printed number of a text as hundredths ("480 (4)": 480 and 4).
std::set<Cents> printed_numbers(const std::string& text);

// Figures-missed warnings, ordered by page. `tables` are found tables ({pages, columns, rows});
// `texts` the page texts; `pages` the 0-based text pages read.
json missed(const json& results, const json& tables, const std::vector<std::string>& texts, const std::vector<int>& pages);
// Figures-not-printed warnings.
json not_printed(const json& results, const std::vector<std::string>& texts, const std::vector<int>& pages);
// The 0-based pages to read again.
std::vector<int> second_look_pages(const json& flags, const std::vector<int>& text_pages);
// How many of the page's figures an everything-in-it answer holds from that page (1-based).
int covered(const json& part, const std::string& text, int page);
// The first reading's answers (pages, answer) in page order with the better second readings
// (0-based page to answer) put in their pages' place.
std::vector<json> splice(const std::vector<std::pair<std::vector<int>, json>>& parts, const std::map<int, json>& again,
                         const std::vector<std::string>& texts);

}  // namespace vm::ai
