#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "ai/page_text.h"
#include "ai/prompts.h"
#include "base/errors.h"
#include "fixtures.h"
#include "pdf/pdf_model.h"

using namespace vm::ai;

namespace {

class AiPageText : public ::testing::Test {
 protected:
  void SetUp() override { load_prompts(VELMORANT_SOURCE_DIR "/data/prompts.json"); }
  void TearDown() override { set_table_finder(nullptr); }
};

std::string repeat(const std::string& word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + word;
  return out;
}

}  // namespace

TEST_F(AiPageText, WordsAreLowerCasedWithoutStopWordsOrShortOnes) {
  EXPECT_EQ(_words("The Council TAX bill is £1,204.50 for 2026-27, ok?"),
            (std::vector<std::string>{"council", "tax", "bill", "£1,204.50", "2026-27,"}));
}

TEST_F(AiPageText, WordsAreCountedInPlaceAsTheyAreSplit) {
  // Counting a word where it stands must agree with splitting the text into words: the joining
  // letters (' . , -) before and after it, money signs, letters outside a-z, case.
  const char* texts[] = {
      "Rent rent RENT rents parent rent. rent, -rent 'rent rent-free x-rent x'rent .rent",
      "£rent rent£ €rent rent€ $rent rent$ 1rent rent1 ..rent caférent rentécrit",
      "arrears: the rent (rent) [rent] \"rent\" rent's rent'-x re-rent rent\nrent\trent",
      "Ünïcödé rent Ärent rentÖ straße rent ÉTÉ rent",
      "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto words = _words(text);
    for (const auto& word : {"rent", "rent-free", "rent's", "1rent", "€rent", "£rent", "caf"}) {
      SCOPED_TRACE(word);
      EXPECT_EQ(_word_count(text, word), std::count(words.begin(), words.end(), std::string(word)));
    }
  }
}

TEST_F(AiPageText, PickPages) {
  // Exactly the budget: every page with text, not partial.
  EXPECT_EQ(pick_pages({"aaaa", "   ", "bbbbbb"}, "anything", "ask", 13), std::make_pair(std::vector<int>{0, 2}, false));
  // Over the budget, a question found nowhere: page 1 alone.
  std::vector<std::string> pages = {"alpha page one", "bravo page two", "charlie page three"};
  EXPECT_EQ(pick_pages(pages, "zebra", "ask", 20), std::make_pair(std::vector<int>{0}, true));
  // Equal scores: the later page and its follower come before the earlier one.
  std::vector<std::string> tied = {"intro xx", "rent due", "filler", "rent due", "closing x"};
  EXPECT_EQ(pick_pages(tied, "rent", "ask", 26).first, (std::vector<int>{0, 3, 4}));
  // A page longer than the budget is never taken; the others still are.
  std::vector<std::string> big = {"short", std::string(100, 'x') + " rent", "rent here", "other"};
  EXPECT_EQ(pick_pages(big, "rent", "ask", 20).first, (std::vector<int>{0, 2, 3}));
}

TEST_F(AiPageText, PickPagesWithTheTextsIndexChoosesTheSame) {
  // The index a reader keeps with its texts stands in for reading them again.
  struct Case {
    std::vector<std::string> pages;
    const char* query;
    const char* mode;
    long budget;
  };
  const Case cases[] = {
      {{"aaaa", "   ", "bbbbbb"}, "anything", "ask", 13},
      {{"alpha page one", "bravo page two", "charlie page three"}, "zebra", "ask", 20},
      {{"intro xx", "rent due", "filler", "rent due", "closing x"}, "rent", "ask", 26},
      {{"short", std::string(100, 'x') + " rent", "rent here", "other"}, "rent", "ask", 20},
      {{"Première page", "L'ÉTÉ À PARIS, RENT due", "Straße Rent", "Été"}, "RENT Paris due", "ask", 30},
      {{"Première page", "L'ÉTÉ À PARIS, RENT due", "Straße Rent", "Été"}, "", "summary", 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    PageIndex index = index_pages(c.pages);
    EXPECT_EQ(pick_pages(c.pages, c.query, c.mode, c.budget, &index), pick_pages(c.pages, c.query, c.mode, c.budget));
  }
  EXPECT_EQ(pick_pages({"Première page", "L'ÉTÉ À PARIS, RENT due", "Straße Rent", "Été"}, "rent", "ask", 30).first,
            (std::vector<int>{0, 2, 3}));
}

TEST_F(AiPageText, PickPagesSpreadsForSummaries) {
  std::vector<std::string> pages(20, std::string(10, 'p'));
  // average 10, budget 50 holds 5 pages: step 20 / 5 = 4, so pages 0, 1, 5, 9, 13.
  auto [chosen, partial] = pick_pages(pages, "rent", "summary", 50);
  EXPECT_EQ(chosen, (std::vector<int>{0, 1, 5, 9, 13}));
  EXPECT_TRUE(partial);
  EXPECT_EQ(pick_pages(pages, "   ", "ask", 50).first, chosen);
}

TEST_F(AiPageText, LooksTabular) {
  std::string seven, eight;
  for (int i = 0; i < 8; ++i) (i < 7 ? seven : eight) += "Row " + std::to_string(i) + "  12.50\n";
  eight = seven + eight;
  EXPECT_FALSE(_looks_tabular(seven + "\n\n   \n" + std::string(40, 'x')));
  EXPECT_TRUE(_looks_tabular(eight));
}

TEST_F(AiPageText, GarbledText) {
  EXPECT_FALSE(garbled_text(repeat("a#~b", 7)));                 // fewer than 8 words
  EXPECT_TRUE(garbled_text(repeat("a#~b", 8)));
  EXPECT_FALSE(garbled_text(repeat("#abc", 8)));                 // the first character is dropped
  EXPECT_FALSE(garbled_text(repeat("(“don’t”)", 4) + " " + repeat("well—known", 4)));  // fine marks
  EXPECT_TRUE(garbled_text(repeat("Ab§cd", 8)));                  // a symbol inside a word
  EXPECT_FALSE(garbled_text("Let x + y = 2 and then x^2 + y^2 = z for all the values we need here today"));
}

TEST_F(AiPageText, DocumentBlock) {
  std::vector<std::string> texts(9, "");
  texts[1] = "  second page \n";
  texts[4] = "fifth";
  EXPECT_EQ(document_block(texts, {1, 4}, "Tax & \"bill\".pdf"),
            "<document name=\"Tax & \"bill\".pdf\" pages=\"9\">\n<page number=\"2\">\nsecond page\n</page>\n"
            "<page number=\"5\">\nfifth\n</page>\n</document>");
}

TEST_F(AiPageText, TableMarkdown) {
  using vm::pdf::Rect;
  std::vector<PageWord> words = {{{10, 10, 30, 20}, "Item"}, {{60, 10, 90, 20}, "Cost"},
                                 {{10, 30, 30, 40}, "Tea"},  {{32, 31, 50, 40}, "a|b"},
                                 {{60, 30, 90, 40}, "2.50"}};
  FoundTable t;
  t.box = {0, 0, 100, 50};
  t.rows = {{Rect{0, 0, 50, 25}, Rect{50, 0, 100, 25}, std::nullopt},
            {Rect{0, 25, 50, 50}, Rect{50, 25, 100, 50}},
            {Rect{0, 60, 50, 70}}};  // empty: dropped
  EXPECT_EQ(_table_markdown(t, words), "| Item | Cost |  |\n|---|---|---|\n| Tea a/b | 2.50 |  |");
  t.rows.resize(1);
  EXPECT_EQ(_table_markdown(t, words), "");
}

TEST_F(AiPageText, PageTextPutsFoundTablesInPlaceOfTheirBlocks) {
  fixtures::TempHome home;
  // Ten short lines, 18 points apart: a page that may hold a table.
  std::string text = "Row 0";
  for (int i = 1; i < 10; ++i) text += ") Tj ET BT /F1 12 Tf 72 " + std::to_string(720 - 18 * i) + " Td (Row " + std::to_string(i);
  fixtures::write_pdf(home / "t.pdf", {fixtures::PageSpec{612, 792, 0, "Only line", ""}, fixtures::PageSpec{612, 792, 0, text, ""}});
  vm::pdf::PdfModel model((home / "t.pdf").string());
  auto load = [&](int i) {
    return vm::pdf::Page(vm::pdf::guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &model.doc()->super, i); }));
  };
  int calls = 0;
  set_table_finder([&](fz_page*, fz_stext_page*) {
    ++calls;
    using vm::pdf::Rect;
    FoundTable t;
    t.box = {0, 0, 612, 792};
    t.rows = {{Rect{0, 0, 306, 120}, Rect{306, 0, 612, 120}}, {Rect{0, 120, 306, 792}, Rect{306, 120, 612, 792}}};
    return std::vector<FoundTable>{t};
  });
  auto first = load(0);
  EXPECT_NE(page_text_for_ai(first.get()).find("Only line"), std::string::npos);
  EXPECT_EQ(calls, 0);  // not tabular: the finder never ran

  auto second = load(1);
  std::string out = page_text_for_ai(second.get());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out.rfind("| Row 0 ", 0), 0u) << out;
  EXPECT_NE(out.find("\n|---|---|\n| "), std::string::npos) << out;
  EXPECT_EQ(out.find("Row 9"), out.rfind("Row 9")) << out;  // once, inside the table

  // A finder that fails leaves the plain text.
  set_table_finder([&](fz_page*, fz_stext_page*) -> std::vector<FoundTable> { throw std::runtime_error("boom"); });
  std::string plain = page_text_for_ai(second.get());
  EXPECT_EQ(plain.find("|"), std::string::npos);
  EXPECT_NE(plain.find("Row 9"), std::string::npos);
}

TEST_F(AiPageText, PromptsFileChecks) {
  fixtures::TempHome home;
  auto message = [&](const std::string& content, bool write) {
    auto file = home / "prompts.json";
    std::filesystem::remove(file);
    if (write) std::ofstream(file) << content;
    try {
      read_prompts(file);
    } catch (const PromptsError& e) {
      return std::string(e.what());
    }
    return std::string("(read)");
  };
  EXPECT_EQ(message("", false), "prompts.json is missing");
  EXPECT_EQ(message("{not json", true), "prompts.json is not valid JSON");
  std::ifstream in(VELMORANT_SOURCE_DIR "/data/prompts.json");
  vm::ai::json full = vm::ai::json::parse(in);
  EXPECT_EQ(message(full.dump(), true), "(read)");
  vm::ai::json lacking = full;
  lacking["translate"].erase("notes_block");
  EXPECT_EQ(message(lacking.dump(), true), "prompts.json lacks translate.notes_block");
  lacking = full;
  lacking.erase("explain");  // read by the operation that needs it, not at start
  EXPECT_EQ(message(lacking.dump(), true), "(read)");
  EXPECT_EQ(fill("Page {page} of {{x}}", {{"page", "3"}}), "Page 3 of {x}");
  EXPECT_THROW(fill("{nope}", {}), vm::ValueError);
}
