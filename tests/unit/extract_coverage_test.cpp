/*
 * Checks how extracted results are compared with the text of the pages: figures that the results
 * lack, values that their page doesn't print, and a second reading that may replace the first.
 * Small builders make the JSON inputs, and the fixture loads the prompts file first because the
 * warning sentences come from it. Rows and warnings number pages from 1, while the page lists
 * passed beside the texts are indexes from 0, so page 5 is texts[4].
 */
#include <gtest/gtest.h>

#include "ai/coverage.h"
#include "ai/prompts.h"

using namespace vm::ai;

namespace {

class ExtractCoverage : public ::testing::Test {
 protected:
  void SetUp() override { load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json"); }
};

// An everything-in-it result of one "found" table with rows (label, figure, page).
json table_result(const std::vector<std::tuple<std::string, std::string, int>>& rows) {
  json cols = json::parse(R"([{"key": "label", "label": "", "type": "text"}, {"key": "v", "label": "2026", "type": "number"}])");
  json r = json::array();
  // Cells here are an object keyed by column key, while the finder tables and the answers below
  // hold them as plain arrays.
  for (const auto& [l, v, p] : rows) r.push_back({{"cells", {{"label", l}, {"v", v}}}, {"page", p}});
  return {{"template", {{"id", "found"}, {"label", "Results"}, {"fields", json::array()}, {"rows", {{"columns", cols}}}}},
          {"fields", json::object()},
          {"rows", r}};
}

json answer(const std::vector<std::pair<std::string, int>>& cells) {
  json rows = json::array();
  for (const auto& [c, p] : cells) rows.push_back({{"cells", {"x", c}}, {"marks", ""}, {"page", p}});
  // The extra pair of braces round the table makes nlohmann build an array holding one object;
  // without it "tables" would be the object itself.
  return {{"document_type", ""}, {"values", json::array()},
          {"tables", {{{"name", "T"}, {"note", ""}, {"columns", {"a", "b"}}, {"rows", rows}, {"footnotes", json::array()}}}},
          {"doubts", json::array()}};
}

}  // namespace

TEST_F(ExtractCoverage, PageFigures) {
  // A figure counts when it ends its line and has pence, a currency sign or brackets, so "1,234.56
  // on 3 May" and a bare final 3 give nothing. Signs are dropped: "(4)" is 400 cents and
  // "-1,000.00" is 100000. One joined to a slash, as in "a/12.00", is left out.
  const std::vector<std::pair<std::string, std::vector<Cents>>> cases = {
      {"Total £250", {25000}},
      {"Paid 1,234.56\n", {123456}},
      {"1,234.56 on 3 May", {}},
      {"12.5% in 2026, 45.00 GBP, call 0800 123-4567 or 3", {}},
      {"(4)\n-1,000.00\nTotal (1,200.50)", {400, 100000, 120050}},
      {"v1.2.3 and 12.50/month and a/12.00", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(page_figures(text), want) << text;
  // The two stay apart as 480.00 and 4.00 and are never run together as 4804, which NotPrinted
  // relies on.
  EXPECT_EQ(printed_numbers("480 (4)"), (std::set<Cents>{48000, 400}));
}

TEST_F(ExtractCoverage, Missed) {
  std::string page;
  // Ten lines ending in 1,000.00 to 10,000.00; the results below hold the first two, hence "2 of
  // the 10".
  for (int i = 1; i <= 10; ++i) page += "Line " + std::to_string(i) + " " + std::to_string(i) + ",000.00\n";
  json results = json::array({table_result({{"a", "1,000.00", 1}, {"b", "2,000.00", 1}})});
  json w = missed(results, json::array(), {page, "nothing"}, {0, 1});
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["text"], "Only 2 of the 10 figures on page 1 are in the results. Check that page against the document.");
  EXPECT_EQ(w[0]["pages"], json({1}));
  // A finder table over pages 2-3 flags those pages instead; a contents table has no figures.
  json finder = json::array();
  json big = {{"pages", {2, 3}}, {"rows", json::array()}};
  for (int i = 0; i < 6; ++i) big["rows"].push_back({{"cells", {"Item", std::to_string(i + 1) + ".50"}}, {"page", 2}});
  json contents = {{"pages", {1, 1}}, {"rows", json::array()}};
  // Bare whole numbers, as a contents list has, aren't taken as figures, so this table adds no
  // warning of its own.
  for (int p : {3, 17, 42, 101, 230, 400, 512}) contents["rows"].push_back({{"cells", {"Chapter", std::to_string(p)}}, {"page", 1}});
  finder.push_back(big);
  finder.push_back(contents);
  // Pages 2 and 3 each print ten figures that the results lack, yet the table's single warning
  // stands in for two page warnings.
  w = missed(results, finder, {"", page, page}, {1, 2});
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["page"], 2);
  EXPECT_EQ(w[0]["pages"], json({2, 3}));
  EXPECT_EQ(w[0]["text"], "Only 0 of the 6 figures in the table on pages 2-3 are in the results. Check the table on those pages against the document.");
  // The warning's pages 2 and 3 come back as indexes 1 and 2.
  EXPECT_EQ(second_look_pages(w, {1, 2}), (std::vector<int>{1, 2}));
}

TEST_F(ExtractCoverage, NotPrinted) {
  std::vector<std::string> texts = {"Revenue 480 (4)", "nothing", "Costs 4,804"};
  // Both 4804 rows have the same value: Revenue on page 1 is flagged, while Costs on page 2 passes
  // because the next page prints 4,804. Other's 12.00 is printed nowhere.
  json results = json::array({table_result({{"Revenue", "4804", 1}, {"Costs", "4804", 2}, {"Other", "12.00", 1}})});
  json w = not_printed(results, texts, {0, 1, 2});
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0]["text"], "4804 (Results, \"Revenue\") isn't printed on page 1. Check it against the document.");
  EXPECT_EQ(w[1]["page"], 1);
  // Only pages read as text count; past not_printed_max the rest are counted on page 0.
  EXPECT_TRUE(not_printed(results, texts, {1}).empty());
  std::vector<std::tuple<std::string, std::string, int>> many;
  for (int i = 0; i < 7; ++i) many.emplace_back("Row", std::to_string(900 + i) + ".00", 2);
  // Seven values are missing from page 2: five get a warning each and the sixth entry counts the
  // other two.
  w = not_printed(json::array({table_result(many)}), texts, {1});
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[5]["text"], "2 more values aren't printed where the results say. Check them against the document.");
  EXPECT_EQ(w[5]["page"], 0);
  // Five warnings about page 2 still give its index once.
  EXPECT_EQ(second_look_pages(w, {1}), (std::vector<int>{1}));
  // Page 0 stands for no page, so the counting entry alone asks for no second look.
  EXPECT_TRUE(second_look_pages(json::array({w[5]}), {0, 1}).empty());
}

TEST_F(ExtractCoverage, SpliceReplacesOnlyTheBetterPage) {
  std::vector<std::string> texts(6);
  texts[4] = "1.00 2.00 3.00";
  json first = answer({{"9.00", 4}, {"1.00", 5}, {"8.00", 6}, {"7.00", 0}});
  first["document_type"] = "report";
  json better = answer({{"1.00", 5}, {"2.00", 5}, {"3.00", 5}});
  // This finds one of the three figures on page 5, as the first reading does, and a tie keeps the
  // first reading.
  json worse = answer({{"2.00", 5}});
  std::vector<std::pair<std::vector<int>, json>> parts = {{{3, 4, 5}, first}};
  auto same = splice(parts, {{4, worse}}, texts);
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0], first);
  // The better reading finds all three figures, so the part for pages 4 to 6 is split into what
  // comes before page 5, the new reading, and what comes after.
  auto out = splice(parts, {{4, better}}, texts);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["tables"][0]["rows"].size(), 2u);  // page 4 and the row without a page
  EXPECT_EQ(out[0]["document_type"], "report");
  EXPECT_EQ(out[1], better);
  EXPECT_EQ(out[2]["tables"][0]["rows"][0]["page"], 6);
  // The document type stays with the leading piece alone, so it isn't repeated after the split.
  EXPECT_EQ(out[2]["document_type"], "");
  EXPECT_EQ(covered(better, texts[4], 5), 3);
}

TEST_F(ExtractCoverage, EveryMissedSentenceFills) {
  // The places each sentence of the prompts file's "missed" settings is filled with.
  const std::map<std::string, std::map<std::string, std::string>> places = {
      {"table", {{"where", "pages 1-6"}, {"got", "374"}, {"count", "580"}, {"that", "those pages"}}},
      {"page", {{"page", "4"}, {"got", "3"}, {"count", "12"}}},
      {"not_printed", {{"value", "4804"}, {"where", "Results, \"Revenue\""}, {"page", "2"}}},
      {"not_printed_more", {{"count", "7"}}},
      {"carries_on", {{"where", "pages 1-3"}, {"pages", "pages 4-5"}, {"that", "those pages"}}},
  };
  const json& section = prompt({"extract", "missed"});
  size_t sentences = 0;
  for (const auto& [key, value] : section.items()) {
    // The section also holds settings that aren't sentences; those are passed over and not
    // counted.
    if (!value.is_string()) continue;
    ++sentences;
    ASSERT_TRUE(places.count(key)) << key << " has no places listed here";
    std::string s = fill(value.get<std::string>(), places.at(key));
    for (const auto& [name, v] : places.at(key)) EXPECT_NE(s.find(v), std::string::npos) << key << ": " << s;
    EXPECT_EQ(s.find_first_of("{}"), std::string::npos) << s;
    // A digit is allowed because a sentence may open with a filled-in value, such as 4804.
    EXPECT_TRUE((s.front() >= 'A' && s.front() <= 'Z') || (s.front() >= '0' && s.front() <= '9')) << s;
    EXPECT_EQ(s.back(), '.') << s;
    EXPECT_EQ(s.find("  "), std::string::npos) << s;
    // Every sentence after the first begins after a full stop.
    for (size_t at = s.find("Check"); at != std::string::npos; at = s.find("Check", at + 1))
      EXPECT_TRUE(at == 0 || (at >= 2 && s.compare(at - 2, 2, ". ") == 0)) << s;
  }
  // With the lookup inside the loop, equal counts mean that no entry in the list above lacks its
  // sentence.
  EXPECT_EQ(sentences, places.size());
  std::string t = fill(prompt_text({"extract", "missed", "table"}), {{"where", "page 3"}, {"got", "1"}, {"count", "9"}, {"that", "that page"}});
  EXPECT_EQ(t, "Only 1 of the 9 figures in the table on page 3 are in the results. Check the table on that page against the document.");
}
