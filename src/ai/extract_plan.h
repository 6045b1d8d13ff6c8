// How a document is cut into parts for the AI (a few pages each, within a character budget)
// and what a choice would send and cost. Pure functions.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vm::ai {

using json = nlohmann::json;
using Part = std::vector<int>;  // 0-based pages, ascending

// Parts of the pages with text or a picture, in page order.
std::vector<Part> plan_parts(const std::vector<std::string>& texts, const std::set<int>& pics, const json& t);
// {parts, chars, pictures, read_here, pages[, gbp]} for planned parts; `prices` {in, out}
// dollars a million tokens, or null.
json estimate(const std::vector<Part>& parts, const std::vector<std::string>& texts, const std::set<int>& pics, bool see,
              const json& t, const json& prices, double rate);

}  // namespace vm::ai
