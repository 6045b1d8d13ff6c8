// Amounts as printed in documents, read into whole hundredths (pence, cents) with a sign, so
// that every sum is exact. The currency is not recorded. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vm::ai {

using Cents = std::int64_t;

// The amount of a text such as "£1,234.50", "(12.00)", "12.00 DR", "1.234,56" or "USD 3.5";
// nullopt when it isn't one (or its hundredths don't fit 64 bits).
std::optional<Cents> cents(const std::string& text);
// "1,234.50", "0.05", "-12.00".
std::string money(Cents c);
// A dash standing for nothing ("—", "(-)", "$ –", "GBP –").
bool nil(const std::string& text);
// Whether a column (its cells and heading) holds figures.
bool _numeric(const std::vector<std::string>& cells, const std::string& heading);
// The amount when the text is plainly one figure ("$4,210", "(12.5)"); not "2026",
// "(408) 486-2000" or "12%".
std::optional<Cents> amount(const std::string& text);
// Whether the trimmed text matches the pattern of one plain figure (amount() also asks for a
// separator, bracket, sign or currency).
bool amount_pattern(const std::string& text);
// The plain number of an amount written with a scale word ("$500 million" 500000000): a whole
// number when it is one, else a fraction; null when the text is no such amount.
nlohmann::json scaled_amount(const std::string& text);

}  // namespace vm::ai
