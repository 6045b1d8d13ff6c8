/*
 * Checks how money is read out of text and how sums over extracted documents are judged. The first
 * tests feed strings to the parsers and formatters; the fixture tests build small results as JSON,
 * pass them to checks with a template, and compare the level, text and flagged rows or fields that
 * come back. Amounts in those results stay as text, so each fixture test also runs the parsing.
 * Templates come either from the loaded prompts file or from JSON built in the test. Several tests
 * change one result step by step, so later expectations depend on the earlier edits.
 */
#include <gtest/gtest.h>

#include "ai/amounts.h"
#include "ai/checks.h"
#include "ai/prompts.h"

using namespace vm::ai;

namespace {

std::optional<Cents> none() { return std::nullopt; }

}  // namespace

TEST(ExtractAmounts, Cents) {
  // A comma before three digits groups ("1,234" is 123400) while one before two digits is the
  // decimal mark ("12,50" is 1250). Brackets, a trailing minus and DR make an amount negative; CR
  // outside the brackets wins over them, but inside it doesn't. A third decimal rounds, with the
  // half going up: 2.675 gives 268. The last two cases sit on either side of the int64 limit,
  // where one cent more must give nothing rather than wrap.
  const std::vector<std::pair<std::string, std::optional<Cents>>> cases = {
      {"£1,234.50", 123450}, {"(12.00)", -1200}, {"12.00-", -1200}, {"12.00 DR", -1200}, {"12.00 cr", 1200},
      {"(12.00 CR)", -1200}, {"(12.00) CR", 1200}, {"12,50", 1250},    {"1.234,56", 123456}, {"1,234", 123400}, {"USD 3.5", 350},
      {"3.5 GBP", 350},      {"−4.10", -410},    {"– 4.10", -410},     {"2.675", 268},     {"2.674", 267},
      {".5", 50},            {"1.234.567", none()}, {"3.5 million", none()}, {"—", none()}, {"", none()},
      {"n/a", none()},       {"$", none()},      {"1234567890123456789012345", none()},
      {"92233720368547758.08", none()}, {"92233720368547758.07", INT64_MAX}};
  for (const auto& [text, want] : cases) EXPECT_EQ(cents(text), want) << text;
}

TEST(ExtractAmounts, MoneyNilNumeric) {
  EXPECT_EQ(money(123450), "1,234.50");
  EXPECT_EQ(money(5), "0.05");
  EXPECT_EQ(money(-1200), "-12.00");
  EXPECT_EQ(money(100000000), "1,000,000.00");
  // The lowest int64 has no positive counterpart, so formatting it by plain negation would
  // overflow.
  EXPECT_EQ(money(INT64_MIN), "-92,233,720,368,547,758.08");
  // Nil means a dash standing for no amount, with or without brackets or a currency. An empty
  // cell, a written 0 or a dash followed by a digit doesn't count.
  for (const char* t : {"—", "(—)", "$ —", "GBP –", "-", " ‒ "}) EXPECT_TRUE(nil(t)) << t;
  for (const char* t : {"0", "", "n/a", "—5"}) EXPECT_FALSE(nil(t)) << t;
  // Dashes count towards a numeric column but blanks alone don't. A percent sign in the cells or
  // in the heading rules the column out. Some stray words are tolerated: four numbers in five
  // cells pass, two in five don't.
  EXPECT_TRUE(_numeric({"—", "—", "12.00"}, "Paid"));
  EXPECT_TRUE(_numeric({"—", "—"}, "Paid"));
  EXPECT_FALSE(_numeric({"", ""}, "Paid"));
  EXPECT_FALSE(_numeric({"5%", "6%"}, "Rate"));
  EXPECT_FALSE(_numeric({"12", "14"}, "Change %"));
  EXPECT_FALSE(_numeric({"Ann", "Bob", "Cy", "1.00", "2.00"}, "Name"));
  EXPECT_TRUE(_numeric({"Ann", "1.00", "2.00", "3.00", "4.00"}, "Name"));
}

// This reader is stricter than the one for cents: a bare whole number such as "2026" or "3" is
// refused, since it could be a year or a count, and so is a lower-case currency code.
TEST(ExtractAmounts, PlainAmountsAndScaledOnes) {
  const std::vector<std::pair<std::string, std::optional<Cents>>> plain = {
      {"$4,210", 421000}, {"(12.5)", -1250}, {"-3.00", -300}, {"1,234.50 GBP", 123450}, {"2026", none()},
      {"(408) 486-2000", none()}, {"12%", none()}, {"ABC-123", none()}, {"gbp 12.00", none()}, {"3", none()}};
  for (const auto& [text, want] : plain) EXPECT_EQ(amount(text), want) << text;
  // Results here are in whole currency units, not cents: "$1.2345k" gives 1234.5. A short suffix
  // needs a currency before it, so "5m" is null and "$5m" is 5000000, while a spelled-out "2.5
  // Million" stands without one. Words around the amount or a value too large also give null.
  const std::vector<std::pair<std::string, nlohmann::json>> scaled = {
      {"$500 million", 500000000},   {"£1.2bn", 1200000000},       {"(12.4) million", -12400000},
      {"USD 3 thousand", 3000},      {"$1.2345k", 1234.5},         {"2.5 Million", 2500000},
      {"5m", nullptr},               {"12 bn", nullptr},           {"gbp 5m", nullptr},
      {"$5m", 5000000},              {"about $5m", nullptr},       {"$99999999999 trillion", nullptr}};
  for (const auto& [text, want] : scaled) EXPECT_EQ(scaled_amount(text), want) << text;
}

class ExtractChecks : public ::testing::Test {
 protected:
  // The templates are looked up in the loaded prompts, so this must run before any call to tpl.
  void SetUp() override { load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json"); }
  static json tpl(const std::string& id) {
    for (const auto& t : prompt({"extract", "templates"}))
      if (t["id"] == id) return t;
    // An unknown id gives a null template, not an exception; the test then shows it as a mismatch
    // in the checks.
    return nullptr;
  }
  static json fields(std::initializer_list<std::pair<const char*, const char*>> kv) {
    json f = json::object();
    for (const auto& [k, v] : kv) f[k] = {{"value", v}, {"page", 1}};
    return f;
  }
  static json row(std::initializer_list<std::pair<const char*, const char*>> kv) {
    json c = json::object();
    for (const auto& [k, v] : kv) c[k] = v;
    return {{"cells", c}, {"page", 1}};
  }
  // Joins level and text so that one vector comparison covers the wording, the severity and the
  // order of the checks.
  static std::vector<std::string> texts(const json& checks) {
    std::vector<std::string> out;
    for (const auto& c : checks) out.push_back(c["level"].get<std::string>() + " " + c["text"].get<std::string>());
    return out;
  }
};

TEST_F(ExtractChecks, Invoice) {
  json res = {{"fields", fields({{"net", "100.00"}, {"vat", "20.00"}, {"total", "£120.00"}})},
              {"rows", {row({{"description", "Pens"}, {"quantity", "3"}, {"unit_price", "0.33"}, {"amount", "1.02"}}),
                        row({{"description", "Paper"}, {"quantity", "1"}, {"unit_price", "98.98"}, {"amount", "98.98"}})}}};
  // The rows add up to 1.02 + 98.98 = 100.00, so the net agrees, but 3 × 0.33 = 0.99 is three
  // pence away from 1.02 and flags the first row.
  json c = checks(tpl("invoice"), res);
  EXPECT_EQ(texts(c), (std::vector<std::string>{
                          "ok Net 100.00 + VAT 20.00 = total 120.00.",
                          "ok The items add up to the net 100.00.",
                          "warn 1 item where quantity × unit price isn't the amount - check the flagged rows."}));
  // Flagged rows are given as indexes counted from zero.
  EXPECT_EQ(c[2]["rows"], json({0}));
  // One penny out is no fault: 3 × 0.33 (0.333 read as 0.33) against 1.00.
  res["rows"][0]["cells"]["amount"] = "1.00";
  res["rows"][0]["cells"]["unit_price"] = "0.333";
  // Only the quantity line must be gone. The items now add up to 99.98, so other checks may still
  // complain.
  for (const auto& line : texts(checks(tpl("invoice"), res))) EXPECT_EQ(line.find("quantity"), std::string::npos) << line;
  // A wrong total flags the three fields; items off the net are a warning.
  res["fields"]["total"]["value"] = "121.00";
  // An unreadable amount is reported by its row index and left out of the sum, which therefore
  // stays at 1.00 + 98.98 = 99.98 below.
  res["rows"].push_back(row({{"description", "Ink"}, {"amount", "oops"}}));
  c = checks(tpl("invoice"), res);
  EXPECT_EQ(c[0]["text"], "1 row with an amount that isn't a number - check the flagged rows.");
  EXPECT_EQ(c[0]["rows"], json({2}));
  EXPECT_EQ(c[1]["text"], "Net 100.00 + VAT 20.00 = 120.00, but the total is 121.00.");
  EXPECT_EQ(c[1]["fields"], json({"net", "vat", "total"}));
  EXPECT_EQ(c[2]["text"], "The items add up to 99.98, but the net is 100.00 - there may be a discount or delivery charge, or an item was misread.");
}

TEST_F(ExtractChecks, StatementBothWaysRound) {
  json t = tpl("bank_statement");
  json oldest_first = {{"fields", fields({{"opening_balance", "100.00"}, {"closing_balance", "130.00"}})},
                       {"rows", {row({{"money_in", "50.00"}, {"balance", "150.00"}}),
                                 row({{"money_out", "20.00"}, {"balance", "130.00"}})}}};
  EXPECT_EQ(texts(checks(t, oldest_first)),
            (std::vector<std::string>{"ok The transactions add up: opening balance 100.00 + money in 50.00 - money out 20.00 = closing balance 130.00.",
                                      "ok Each balance follows from the row before."}));
  // Swapping the rows leaves the totals alone but turns the running balance round: 130.00 now
  // comes before 150.00, so the chain holds only when read from the last row up.
  json newest_first = oldest_first;
  std::swap(newest_first["rows"][0], newest_first["rows"][1]);
  EXPECT_EQ(texts(checks(t, newest_first))[1], "ok Each balance follows from the row before (newest first).");
  json wrong = oldest_first;
  // Brackets make the closing balance -140.00, hence 130.00 - (-140.00) = 270.00 apart. The second
  // row's balance is spoilt separately: 150.00 - 20.00 is 130.00, not 131.00.
  wrong["fields"]["closing_balance"]["value"] = "(140.00)";
  wrong["rows"][1]["cells"]["balance"] = "131.00";
  json c = checks(t, wrong);
  EXPECT_EQ(c[0]["text"], "The transactions don't add up: opening balance 100.00 + money in 50.00 - money out 20.00 = 130.00, but the closing balance is -140.00 (270.00 apart). A row may be missing or misread.");
  EXPECT_EQ(c[0]["fields"], json({"closing_balance"}));
  EXPECT_EQ(c[1]["text"], "1 balance doesn't follow from the row before - check the flagged rows.");
  EXPECT_EQ(c[1]["rows"], json({1}));
  // Missing or ill-typed members are empty.
  EXPECT_EQ(checks(t, {{"fields", 3}, {"rows", "x"}}), json::array());
  // A template that isn't an object also yields an empty array, not an exception.
  EXPECT_EQ(checks(json(7), json()), json::array());
}

// With no total given, the deductions are summed from the rows: 400.00 + 100.00 = 500.00. Rows
// that lack a payment or a deduction don't count as faults.
TEST_F(ExtractChecks, PayslipWithoutTotalDeductions) {
  json res = {{"fields", fields({{"gross_pay", "2,000.00"}, {"net_pay", "1,500.00"}})},
              {"rows", {row({{"payment", "2,000.00"}}), row({{"deduction", "400.00"}}), row({{"deduction", "100.00"}})}}};
  EXPECT_EQ(texts(checks(tpl("payslip"), res)),
            (std::vector<std::string>{"ok The payments add up to the gross pay 2,000.00.",
                                      "ok Gross pay 2,000.00 - deductions 500.00 = net pay 1,500.00."}));
  // Once the total is given it takes the place of the rows' sum, so net pay is tested against
  // 2,000.00 - 450.00 = 1,550.00, and the rows' own 500.00 is compared with it as a warning.
  res["fields"]["total_deductions"] = {{"value", "450.00"}, {"page", 1}};
  EXPECT_EQ(texts(checks(tpl("payslip"), res)),
            (std::vector<std::string>{"ok The payments add up to the gross pay 2,000.00.",
                                      "warn The deductions add up to 500.00, but the total deductions are 450.00.",
                                      "bad Gross pay 2,000.00 - deductions 450.00 = 1,550.00, but the net pay is 1,500.00."}));
}

namespace {

// Builds a result that carries its own template, with one text column for labels and one number
// column. Each inner vector must hold a label and a value, as both are indexed unchecked.
json found(std::vector<std::vector<std::string>> rows) {
  json cols = json::array({{{"key", "label"}, {"label", ""}, {"type", "text"}}, {{"key", "v"}, {"label", "2026"}, {"type", "number"}}});
  json t = {{"id", "found"}, {"label", "Balance sheet"}, {"rows", {{"columns", cols}}}};
  json r = json::array();
  for (auto& x : rows) r.push_back({{"cells", {{"label", x[0]}, {"v", x[1]}}}, {"page", 1}});
  return {{"template", t}, {"rows", r}};
}

}  // namespace

TEST_F(ExtractChecks, FoundTotals) {
  // "Less:" subtracts its row: 2,000 - 500 = 1,500. A subtotal carries on into the next total: 300
  // + 50 + 25 = 375. In whole units 1,000 against 1,001 passes as rounding, but with pence shown
  // 1,000.50 against 1,001.00 is a fault. The last case expects no check at all, written as an
  // empty string.
  const std::vector<std::pair<std::vector<std::vector<std::string>>, std::string>> cases = {
      {{{"Cost", "2,000"}, {"Less: depreciation", "500"}, {"Net total", "1,500"}}, "ok The total adds up."},
      {{{"Cash", "100"}, {"Stock", "200"}, {"Total current assets", "300"}, {"Land", "50"}, {"Plant", "25"}, {"Total assets", "375"}},
       "ok The 2 totals add up."},
      {{{"A", "500"}, {"B", "500"}, {"Total", "1,001"}}, "ok The total adds up (to within rounding)."},
      {{{"A", "500.00"}, {"B", "500.50"}, {"Total", "1,001.00"}},
       "warn 1 total doesn't add up from the rows above - check the flagged rows (or a row may be missing)."},
      {{{"A", "5"}, {"Net", "5"}}, ""},
  };
  for (const auto& [rows, want] : cases) {
    json f = found(rows);
    json c = checks(f["template"], f);
    EXPECT_EQ(c.empty() ? "" : c[0]["level"].get<std::string>() + " " + c[0]["text"].get<std::string>(), want);
  }
  json f = found({{"A", "500.00"}, {"B", "500.50"}, {"Total", "1,001.00"}});
  // The total's own row is flagged, not the rows it sums.
  EXPECT_EQ(checks(f["template"], f)[0]["rows"], json({2}));
}

TEST_F(ExtractChecks, FoundValuesAgainstTableLines) {
  json table = found({{"Revenue", "4,210"}, {"Total costs", "1,000"}});
  // "Costs" is matched to the table's "Total costs" line, while "Staff" has no line there and is
  // passed over, so two figures match.
  json t = {{"id", "found_values"},
            {"fields", {{{"key", "revenue"}, {"label", "Revenue"}}, {{"key", "costs"}, {"label", "Costs"}}, {{"key", "staff"}, {"label", "Staff"}}}}};
  json res = {{"fields", fields({{"revenue", "$4,210"}, {"costs", "1,000.00"}, {"staff", "12"}})}};
  EXPECT_EQ(texts(checks(t, res, json::array({table}))),
            (std::vector<std::string>{"ok 2 figures here match the same line in a table."}));
  res["fields"]["costs"]["value"] = "(1,100)";
  json c = checks(t, res, json::array({table}));
  // Revenue still agrees, but a mismatch replaces the ok line, so only the warning is left.
  EXPECT_EQ(texts(c), (std::vector<std::string>{
                          "warn Costs is (1,100) here, but the line \"Costs\" in Balance sheet shows 1,000 - one may be misread, or they're in different units."}));
  EXPECT_EQ(c[0]["fields"], json({"costs"}));
  EXPECT_EQ(checks(t, res, nullptr), json::array());
}

// Only signs, codes, digits and separators make an amount: a date, a fraction, a formula or a
// time is not one, whatever digits it holds.
TEST(ExtractAmounts, CentsReadsOnlyAmounts) {
  // A space groups digits only when three follow it: "1 234,56" is read, "12 34" is not. No-break
  // spaces and apostrophes group as well.
  const std::vector<std::pair<std::string, std::optional<Cents>>> cases = {
      {"2026-05-01", none()}, {"1/2", none()},      {"=1+2", none()},       {"12:30", none()},     {"3-4", none()},
      {"#12", none()},        {"12 34", none()},    {"1.5e3", none()},      {"12*", none()},       {"0800 123-4567", none()},
      {"(408) 486-2000", none()}, {"1 234,56", 123456},   {"1\u00a0234.50", 123450}, {"1'234.50", 123450},
      {"-$12.00", -1200},     {"12,50 €", 1250},    {"+3.00", 300},         {"$ 1,000", 100000},   {"(12.00) CR", 1200}};
  for (const auto& [text, want] : cases) EXPECT_EQ(cents(text), want) << text;
  // Not an amount, so a money column holding one is flagged, not summed.
  json t = json::parse(R"({"id": "invoice", "fields": [], "rows": {"columns": [{"key": "amount", "type": "money"}]}})");
  json res = {{"fields", json::object()},
              {"rows", json::array({{{"cells", {{"amount", "2026-05-01"}}}}, {{"cells", {{"amount", "12.00"}}}}, {{"cells", {{"amount", "1/2"}}}}})}};
  json flagged = checks(t, res, nullptr);
  ASSERT_FALSE(flagged.empty());
  EXPECT_EQ(flagged[0]["level"], "bad");
  // Just the date and the fraction are flagged; the readable 12.00 between them, at index 1, is
  // not.
  EXPECT_EQ(flagged[0]["rows"], json({0, 2}));
}
