/*
 * Groups pages into parts in one pass, then estimates the size and price of those parts by
 * arithmetic alone. Both steps must get the same texts, picture pages and template, since they
 * look pages up by 0-based index. The template sets the page limit of a part and tells whether
 * repeated rows are expected in the answer.
 */
#include "ai/extract_plan.h"

#include <cmath>

#include "ai/prompts.h"
#include "base/text.h"

namespace vm::ai {

namespace {

constexpr size_t kPictureChars = 3000;
constexpr size_t kFieldsOnlyPages = 12;

bool with_rows(const json& t) { return t.is_object() && t.contains("rows") && t["rows"].is_object(); }
bool everything(const json& t) { return t.is_object() && t.value("id", "") == "all"; }

double price(const json& prices, const char* key) {
  if (!prices.is_object() || !prices.contains(key) || !prices[key].is_number()) return 0;
  return prices[key].get<double>();
}

}  // namespace

std::vector<Part> plan_parts(const std::vector<std::string>& texts, const std::set<int>& pics, const json& t) {
  const size_t most = everything(t) ? static_cast<size_t>(prompt_count({"extract", "all", "pages_per_part"}))
                      : with_rows(t) ? static_cast<size_t>(prompt_count({"extract", "pages_per_part"}))
                                     : kFieldsOnlyPages;
  const size_t budget = static_cast<size_t>(prompt_count({"extract", "chars_per_part"}));
  std::vector<Part> parts;
  Part current;
  size_t used = 0;
  // Pages go in greedily: a part closes when the next page would pass either limit. With a budget
  // of 10000, pages of 6000, 5000 and 4000 characters give [0] and [1, 2]. A page bigger than the
  // whole budget still gets a part of its own, because an empty part is never closed.
  for (size_t i = 0; i < texts.size(); ++i) {
    const bool pic = pics.count(static_cast<int>(i)) > 0;
    if (!pic && strip(texts[i]).empty()) continue;
    const size_t size = pic ? kPictureChars : utf32(texts[i]).size();
    if (!current.empty() && (current.size() >= most || used + size > budget)) {
      parts.push_back(std::move(current));
      current.clear();
      used = 0;
    }
    current.push_back(static_cast<int>(i));
    used += size;
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

json estimate(const std::vector<Part>& parts, const std::vector<std::string>& texts, const std::set<int>& pics, bool see,
              const json& t, const json& prices, double rate) {
  size_t chars = 0, n_pics = 0, pages = 0;
  double out = 0;
  const double cap = static_cast<double>(prompt_count({"extract", "answer_tokens"}));
  const bool rows = with_rows(t) || everything(t);
  for (const auto& part : parts) {
    for (int p : part) {
      ++pages;
      if (pics.count(p)) ++n_pics;
      else if (p >= 0 && static_cast<size_t>(p) < texts.size()) chars += utf32(texts[static_cast<size_t>(p)]).size();
    }
    // The cap works on each part's answer: three pages with rows give 250 + 3600 = 3850, or the
    // cap if that is lower.
    out += std::min(cap, 250.0 + (rows ? 1200.0 * static_cast<double>(part.size()) : 0.0));
  }
  double in = static_cast<double>(chars) / 3.5 + 900.0 * static_cast<double>(parts.size()) +
              (see ? 1600.0 : 700.0) * static_cast<double>(n_pics);
  json e = {{"parts", parts.size()},
            {"chars", chars},
            {"pictures", see ? n_pics : 0},
            {"read_here", see ? 0 : n_pics},
            {"pages", pages}};
  if (prices.is_object() && prices.contains("in") && !prices["in"].is_null()) {
    // A price that is missing or not a number counts as 0.
    double dollars = (in * price(prices, "in") + out * price(prices, "out")) / 1e6;
    e["gbp"] = std::round(dollars * rate * 100) / 100;
  }
  return e;
}

}  // namespace vm::ai
