/*
 * Checks the steps on both sides of a request without sending one. A template chosen with
 * template_for gives the schema and the prompt; an answer is read by parse_answer, normalised for
 * the pages of its part, and merged with the other parts. The "all" template has its own
 * normalise_all and merge_all, and expand_all then turns the merged answer into separate results.
 * Page lists passed in count from 0, while pages in prompts and answers count from 1.
 */
#include <gtest/gtest.h>

#include "ai/everything.h"
#include "ai/extract_templates.h"
#include "ai/prompts.h"
#include "base/errors.h"

using namespace vm::ai;

namespace {

// Loads the prompt file before each test, since labels, hints and prompt texts are taken from it.
class ExtractTemplates : public ::testing::Test {
 protected:
  void SetUp() override { load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json"); }
};

json own(std::vector<std::string> labels, bool list = false, const std::string& one = "") {
  return {{"labels", labels}, {"list", list}, {"one", one}};
}

// Returns the message of the exception, or an empty string when nothing was thrown, so a call that
// wrongly succeeds fails the comparison too.
std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST_F(ExtractTemplates, OwnFieldsAndSlugs) {
  // Seven labels give five fields: the blank one and one repeat are dropped. "A/B" and "A-B" both
  // come to a_b, so the second gets _2. "£££" leaves nothing for a key and is named after its
  // place, f5.
  json t = template_for("own", own({"Policy number", "Policy  number", "policy number", "A/B", "A-B", "£££", "  "}));
  std::vector<std::string> keys;
  for (const auto& f : t["fields"]) keys.push_back(f["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"policy_number", "policy_number_2", "a_b", "a_b_2", "f5"}));
  EXPECT_EQ(t["fields"][0]["type"], "text");
  EXPECT_EQ(t["fields"][0]["merge"], "first");
  EXPECT_TRUE(t["rows"].is_null());
  json rows = template_for("own", own({"Date", "Amount"}, true, "VAT receipts"));
  // The label is recased, but the hint keeps the words as typed. In the next label check "item"
  // gets a plural s, while "receipts" isn't given another.
  EXPECT_EQ(rows["rows"]["label"], "Vat receipts");
  EXPECT_EQ(rows["rows"]["hint"], "One row for each VAT receipts, in the order printed.");
  EXPECT_EQ(template_for("own", own({"X"}, true, "item"))["rows"]["label"], "Items");
  EXPECT_EQ(template_for("own", own({"X"}, true))["rows"]["one"], prompt_text({"extract", "own_rows_default"}));
  EXPECT_EQ(thrown([] { template_for("own", own({" ", ""})); }), "Type the names of what to pull out, one on each line.");
  EXPECT_EQ(thrown([] { template_for("own", nullptr); }), "Type the names of what to pull out, one on each line.");
  EXPECT_EQ(thrown([] { template_for("nope"); }), "Choose what to pull out.");
  EXPECT_EQ(template_for("invoice")["label"], "Invoice or bill");
  EXPECT_EQ(template_for("all")["fields"], json::array());
  std::set<std::string> taken;
  // Keys are cut at 40 characters, so 50 letters and a sign come to 40 letters.
  EXPECT_EQ(slug(std::string(50, 'x') + "!", taken, 1), std::string(40, 'x'));
}

TEST_F(ExtractTemplates, SchemaIsClosedInOrder) {
  // Zeta is put before Alpha on purpose: an object that sorts its keys would turn them round, so
  // this order is kept only by ordered_json.
  json t = template_for("own", own({"Zeta", "Alpha"}, true));
  ordered_json s = schema(t);
  // A list template asks for rows and no single values; without the list, further down, it is the
  // other way round.
  EXPECT_EQ(s["required"], ordered_json({"rows", "doubts"}));
  EXPECT_EQ(s["additionalProperties"], false);
  const ordered_json& item = s["properties"]["rows"]["items"];
  // The page follows the user's own columns and is required, so each row says where it was found.
  EXPECT_EQ(item["required"], ordered_json({"zeta", "alpha", "page"}));
  EXPECT_EQ(item["properties"].begin().key(), "zeta");
  EXPECT_EQ(item["additionalProperties"], false);
  ordered_json f = schema(template_for("own", own({"Policy"})));
  EXPECT_EQ(f["required"], ordered_json({"fields", "doubts"}));
  EXPECT_EQ(f["properties"]["fields"]["properties"]["policy"]["required"], ordered_json({"value", "page"}));
  ordered_json all = schema(template_for("all"));
  EXPECT_EQ(all["required"], ordered_json({"document_type", "values", "tables", "doubts"}));
  EXPECT_EQ(all["properties"]["tables"]["items"]["properties"]["rows"]["items"]["required"], ordered_json({"cells", "marks", "page"}));
  // The é is left out of the key but kept in the label, giving "caf" next to "<Café>".
  EXPECT_EQ(example(template_for("own", own({"Name", "Café"}, true))),
            "{\"rows\": [{\"name\": \"<Name>\", \"caf\": \"<Café>\", \"page\": 1}], \"doubts\": []}");
}

TEST_F(ExtractTemplates, Prompt) {
  json t = template_for("own", own({"Policy number"}));
  // Pages 0 and 1 of a two-page document are all of it, so the prompt has no note about pages.
  EXPECT_EQ(prompt(t, {0, 1}, 2), "Pull out: Your own fields.\n\nSingle values (fields):\n- policy_number: Policy number");
  // Indexes 2, 3 and 5 are printed as "3-4, 6". The last argument adds the shape in words, for
  // services that refuse a schema.
  std::string p = prompt(t, {2, 3, 5}, 9, true);
  EXPECT_NE(p.find("\n\nThese are pages 3-4, 6 of a document of 9 pages.\n\nAnswer with only a JSON object (no other words) in exactly this shape:\n{\"fields\""),
            std::string::npos) << p;
  // Headings are written as JSON strings, so the quotes and the backslash are escaped. The final
  // argument adds the text of the second look.
  std::string all = prompt(template_for("all"), {0}, 1, false, json::array({{{"name", "Sales"}, {"columns", {"Item", "Say \"hi\"\\"}}}}), true);
  EXPECT_NE(all.find("\n- Sales: [\"Item\", \"Say \\\"hi\\\"\\\\\"]\n\n" + prompt_text({"extract", "all", "again"})), std::string::npos) << all;
}

TEST_F(ExtractTemplates, AnswersAreReadTolerantly) {
  // Words around the object or a code fence are passed over. Two objects in a row are refused, as
  // neither can be preferred, and so is an array.
  EXPECT_EQ(parse_answer("Here you are: {\"a\": 1} Hope this helps")["a"], 1);
  EXPECT_EQ(parse_answer("```json\n{\"a\": 2}\n```")["a"], 2);
  EXPECT_EQ(thrown([] { parse_answer("{\"a\": 1} {\"b\": 2}"); }), "not JSON");
  EXPECT_EQ(thrown([] { parse_answer("[1, 2]"); }), "not JSON");
  // The part holds indexes 2 and 3, printed as pages 3 and 4. The number 5 lies outside and
  // becomes 0, the mark for an unknown page, as do "x" and null; "4" and 4.7 are both read as 4.
  const std::vector<std::pair<json, int>> pages = {{5, 0}, {3, 3}, {"4", 4}, {4.7, 4}, {"x", 0}, {nullptr, 0}};
  for (const auto& [v, want] : pages) EXPECT_EQ(_page(v, {2, 3}), want) << v;
  // In a part of one page, a wrong number such as 9 is corrected to that page, but an explicit 0
  // stays unknown.
  EXPECT_EQ(_page(9, {0}), 1);
  EXPECT_EQ(_page(0, {0}), 0);
  EXPECT_EQ(value_text(2.0), "2");
  EXPECT_EQ(value_text(true), "yes");
  EXPECT_EQ(value_text(" a \n b "), "a b");
}

TEST_F(ExtractTemplates, NormaliseAndMerge) {
  json t = template_for("bank_statement");
  // The bare "Acme" gets page 1, the part's only page. The unknown field, the row with only an
  // empty date, the row that isn't an object and the blank doubt are dropped; the number 5 becomes
  // text.
  json one = normalise(t, {{"fields", {{"bank", "Acme"}, {"closing_balance", {{"value", "10.00"}, {"page", 1}}}, {"extra", "x"}}},
                           {"rows", {{{"date", "3 May"}, {"money_in", 5}, {"page", "1"}}, {{"date", ""}}, "junk"}},
                           {"doubts", {"", "blurred"}}},
                      {0});
  EXPECT_EQ(one["fields"]["bank"], json({{"value", "Acme"}, {"page", 1}}));
  EXPECT_FALSE(one["fields"].contains("extra"));
  EXPECT_EQ(one["rows"].size(), 1u);
  EXPECT_EQ(one["rows"][0]["cells"]["money_in"], "5");
  EXPECT_EQ(one["doubts"], json({"blurred"}));
  json bare = normalise(t, {{"fields", {{"bank", "Acme"}}}}, {0, 1});
  // With two pages in the part there is no telling which one a bare value came from, so its page
  // is 0.
  EXPECT_EQ(bare["fields"]["bank"]["page"], 0);
  json three = normalise(t, {{"fields", {{"bank", "Other"}, {"closing_balance", {{"value", "30.00"}, {"page", 3}}}}}, {"doubts", {"blurred"}}}, {2});
  // Fields follow their own merge rule: the bank keeps the first value, the closing balance takes
  // the last. The empty middle part changes neither, and the doubt found twice is listed once.
  json m = merge(t, {one, normalise(t, json::object(), {1}), three});
  EXPECT_EQ(m["fields"]["bank"]["value"], "Acme");
  EXPECT_EQ(m["fields"]["closing_balance"], json({{"value", "30.00"}, {"page", 3}}));
  // A field that no part filled is still there, with an empty value and page 0, so readers needn't
  // check for it.
  EXPECT_EQ(m["fields"]["account_name"], json({{"value", ""}, {"page", 0}}));
  EXPECT_EQ(m["doubts"], json({"blurred"}));
}

// Marks are removed at the start or end of a cell, but a cell that is nothing except a mark, like
// "(4)", is kept.
TEST_F(ExtractTemplates, EverythingInIt) {
  EXPECT_EQ(unmark({"(3) Outstanding at September 30", "480 (4)", "(4)", "12*"}, "(3) (4) *"),
            (std::vector<std::string>{"Outstanding at September 30", "480", "(4)", "12"}));
  json a = normalise_all(json::parse(R"J({"document_type": "report",
      "values": [{"label": "Year", "value": "2026", "page": 4}, {"label": "Empty", "value": ""}],
      "tables": [{"name": "Balance sheet", "columns": ["Item", "2026"],
                  "rows": [{"cells": ["Cash", "480 (4)", "x"], "marks": "(4)", "page": 4}, {"cells": ["", ""], "page": 4}]}]})J"),
                         {3});
  EXPECT_EQ(a["values"].size(), 1u);
  // The first row has three cells under two headings, so an empty third heading is added and "x"
  // isn't lost.
  EXPECT_EQ(a["tables"][0]["columns"], json({"Item", "2026", ""}));
  EXPECT_EQ(a["tables"][0]["rows"][0]["cells"], json({"Cash", "480", "x"}));
  // Three cases in one part: a value repeated with other capitals, a table whose first row repeats
  // its headings, and a table with empty headings whose name matches an earlier one apart from
  // capitals.
  json b = normalise_all(json::parse(R"J({
      "values": [{"label": "year", "value": "2026", "page": 5}, {"label": "Year", "value": "2027"}],
      "tables": [{"name": "Balance sheet (continued)", "columns": ["Item", "2026", ""],
                  "rows": [{"cells": ["Item", "2026", ""], "page": 5}, {"cells": ["Land", "5", ""], "page": 5}]},
                 {"name": "Balance Sheet", "columns": ["", "", ""], "rows": [{"cells": ["Plant", "7", ""], "page": 5}]}]})J"),
                         {4});
  json m = merge_all({a, b});
  EXPECT_EQ(m["document_type"], "report");
  EXPECT_EQ(m["values"].size(), 2u);  // "year 2026" again is left out
  ASSERT_EQ(m["tables"].size(), 2u);  // "(continued)" has another name key
  EXPECT_EQ(m["tables"][0]["rows"].size(), 2u);  // Balance Sheet with empty headings joined
  EXPECT_EQ(m["tables"][1]["rows"].size(), 1u);  // the repeated heading row was dropped
  // Same name and same headings, but each has its own Revenue row, 1 and 2. They must stay two
  // tables, or two different figures would stand under one heading.
  json s1 = normalise_all(json::parse(R"J({"tables": [{"name": "Summary", "columns": ["", "Q"], "rows": [{"cells": ["Revenue", "1"]}]}]})J"), {0});
  json s2 = normalise_all(json::parse(R"J({"tables": [{"name": "Summary", "columns": ["", "Q"], "rows": [{"cells": ["Revenue", "2"]}]}]})J"), {1});
  EXPECT_EQ(merge_all({s1, s2})["tables"].size(), 2u);
  // Only names and headings are listed, in the form prompt() takes to tell later parts about
  // tables already found.
  EXPECT_EQ(known_tables(std::vector<json>{s1}), json::array({{{"columns", {"", "Q"}}, {"name", "Summary"}}}));
  EXPECT_EQ(known_tables({}), json::array());

  json results = expand_all(m);
  // One result for the loose values, then one for each of the two tables.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["template"]["id"], "found_values");
  EXPECT_EQ(results[0]["fields"]["year"], json({{"value", "2026"}, {"page", 4}}));
  EXPECT_TRUE(results[0]["fields"].contains("year_2"));
  const json& cols = results[1]["template"]["rows"]["columns"];
  // The column type comes from the cells: 480 and 7 make it a number, which works only because the
  // footnote mark was taken off first.
  EXPECT_EQ(cols[1]["type"], "number");
  EXPECT_EQ(cols[2]["label"], "Column 3");
  EXPECT_EQ(cols[3]["label"], prompt_text({"extract", "all", "footnote_label"}));
  // The mark taken from "480 (4)" isn't lost; it moves to a footnote column added after the
  // others. Its key is looked up, as it is generated from the label.
  EXPECT_EQ(results[1]["rows"][0]["cells"][cols[3]["key"].get<std::string>()], "(4)");
  EXPECT_EQ(results[2]["document_type"], "report");
  EXPECT_EQ(expand_all(normalise_all(json::object(), {0})), json::array());
  // Values without a label share the label "Value", and the second key gets _2 so that it doesn't
  // overwrite the first.
  json nameless = expand_all(normalise_all(json::parse(R"J({"values": [{"value": "1"}, {"value": "2"}]})J"), {0}));
  EXPECT_TRUE(nameless[0]["fields"].contains("value_2"));
  EXPECT_EQ(nameless[0]["template"]["fields"][0]["label"], "Value");
}
