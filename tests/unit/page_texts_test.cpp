// SPDX-License-Identifier: AGPL-3.0-or-later
// One text per page per document state, shared by its readers, and the work over pages on
// several threads under it.
#include "frame/page_texts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/errors.h"
#include "base/text.h"
#include "fixtures.h"
#include "pdf/page_work.h"
#include "pdf/pdf_model.h"
#include "pdf/table_finder.h"

using fixtures::PageSpec;
using fixtures::TempHome;
using vm::Bridge;
using vm::json;
using vm::PageTextStore;
namespace fs = std::filesystem;

namespace {

// home is declared before bridge, so it is destroyed after it: the bridge lets go of its documents
// while their folder is still there.
class PageTextsTest : public ::testing::Test {
 protected:
  TempHome home;
  Bridge bridge;
  PageTextStore& store() { return PageTextStore::of(bridge); }

  // The ASSERT leaves only this helper, not the test that called it, so a test runs on after a
  // failed open and reports further failures.
  void open(const std::vector<PageSpec>& pages) {
    auto file = home / "doc.pdf";
    fixtures::write_pdf(file, pages);
    json r = bridge.post("open_file", {file.string()});
    ASSERT_FALSE(r.contains("error")) << r;
  }
  // For calls that must succeed: an error in the answer fails the test and is printed with the
  // operation's name.
  json call(const std::string& name, json args = json::array()) {
    json r = bridge.post(name, args);
    EXPECT_FALSE(r.is_object() && r.contains("error")) << name << ": " << r;
    return r;
  }
  // Asks the store for the texts, so it can itself cause a read and raise extractions(). The
  // blanks and line breaks around each page's text are dropped for easy comparison.
  std::vector<std::string> plains() {
    std::vector<std::string> out;
    for (const auto& p : *store().texts().pages) out.push_back(vm::strip(p.plain));
    return out;
  }
};

std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(PageTextsTest, OneReadPerStateAndAChangeOrAnUndoMakesANewOne) {
  open({{612, 792, 0, "apple pie", ""}, {612, 792, 0, "banana split", ""}, {612, 792, 0, "cherry tart", ""}});
  const auto first = store().texts();
  ASSERT_EQ(first.pages->size(), 3u);
  EXPECT_EQ(vm::strip((*first.pages)[1].plain), "banana split");
  // The search text ends with a blank after the line, and the squeezed one has its blanks taken
  // out.
  EXPECT_EQ((*first.pages)[1].search, "banana split ");
  EXPECT_EQ((*first.pages)[1].squeezed, "bananasplit");
  ASSERT_TRUE((*first.pages)[1].prepared);
  EXPECT_EQ(*(*first.pages)[1].prepared, "banana split") << "the AI's preparation, installed by the features";
  EXPECT_EQ(store().extractions(), 3u);

  // Compares the pointers, not the texts: the second call must hand out the very same list.
  EXPECT_EQ(store().texts().pages, first.pages) << "the same state is read once";
  EXPECT_EQ(store().extractions(), 3u);

  call("page_op", {"delete", 0, nullptr});
  EXPECT_EQ(plains(), (std::vector<std::string>{"banana split", "cherry tart"}));
  // extractions() counts pages over the life of the store. Deleting one page makes a new state
  // whose two remaining pages are read again, 3 + 2 = 5; the undo makes yet another state of three
  // pages, 5 + 3 = 8.
  EXPECT_EQ(store().extractions(), 5u);

  call("undo");
  const auto undone = store().texts();
  // The undo brings back the old contents but not the old state number, so readers holding texts
  // from before can tell that the document has moved on.
  EXPECT_NE(undone.changes, first.changes);
  EXPECT_EQ(store().extractions(), 8u);
  ASSERT_EQ(undone.pages->size(), first.pages->size());
  for (size_t i = 0; i < first.pages->size(); ++i) {
    EXPECT_EQ((*undone.pages)[i].plain, (*first.pages)[i].plain) << i;
    EXPECT_EQ((*undone.pages)[i].search, (*first.pages)[i].search) << i;
    EXPECT_EQ((*undone.pages)[i].prepared, (*first.pages)[i].prepared) << i;
  }
}

TEST_F(PageTextsTest, ReadersAskingAtOnceShareOneRead) {
  open(fixtures::numbered(300));
  // A starting gate: the threads spin until it opens, so that they ask at nearly the same moment
  // and a second read, if the store allowed one, has a chance to show.
  std::atomic<bool> go{false};
  std::shared_ptr<const std::vector<vm::PageText>> seen[2];
  json found;
  std::vector<std::thread> readers;
  for (int k = 0; k < 2; ++k)
    readers.emplace_back([&, k] {
      while (!go) std::this_thread::yield();
      seen[k] = store().texts().pages;
    });
  readers.emplace_back([&] {
    while (!go) std::this_thread::yield();
    found = bridge.post("search", {"Page 250", json::object()});
  });
  go = true;
  for (auto& t : readers) t.join();
  // Three readers, two through the store and one through the search, cost one read of 300 pages
  // and not 900.
  EXPECT_EQ(store().extractions(), 300u);
  EXPECT_EQ(seen[0], seen[1]);
  ASSERT_TRUE(found.contains("hits")) << found;
  ASSERT_EQ(found["hits"].size(), 1u);
  // Pages are counted from 0 in the answer, so the page reading "Page 250" is 249.
  EXPECT_EQ(found["hits"][0]["page"], 249);
}

TEST_F(PageTextsTest, SearchLeavesOutLettersOutsideTheMediaBox) {
  // The words stand at y = 720, above a page 400 points high.
  open({{612, 400, 0, "hidden words", ""}, {612, 792, 0, "shown words", ""}});
  const auto t = store().texts();
  EXPECT_EQ((*t.pages)[0].search, "");
  EXPECT_EQ(vm::strip((*t.pages)[0].plain), "hidden words") << "the plain text is MuPDF's, unclipped";
  // Both pages contain "words", but a hit on the first would point at letters nobody can see.
  json h = call("search", {"words", json::object()})["hits"];
  ASSERT_EQ(h.size(), 1u) << h;
  EXPECT_EQ(h[0]["page"], 1);
}

TEST_F(PageTextsTest, ReadingPagesFillsTheStore) {
  open(fixtures::numbered(20));
  std::vector<std::string> seen(20);
  // The callback receives the page's number in the document, not its place in the request, and
  // uses it as the slot to fill.
  store().read({3, 4, 19}, [&](int i, fz_page*, fz_stext_page* text) { seen[static_cast<size_t>(i)] = vm::search_text(text); });
  EXPECT_EQ(seen[4], "Page 5 ");
  EXPECT_EQ(seen[19], "Page 20 ");
  // Only the three requested pages have been read so far; asking for all the texts then adds the
  // other 17, which makes 20.
  EXPECT_EQ(store().extractions(), 3u);
  EXPECT_EQ((*store().texts().pages)[19].search, "Page 20 ");
  EXPECT_EQ(store().extractions(), 20u) << "the pages read before are not read again";
  // With 20 pages the last number is 19, so 20 is the first one out of range.
  EXPECT_THROW(store().read({20}, [](int, fz_page*, fz_stext_page*) {}), vm::ValueError);
}

TEST(PageWork, EveryPageOnItsOwnCopyAsOneThreadReadsIt) {
  TempHome home;
  auto file = home / "many.pdf";
  fixtures::write_pdf(file, fixtures::numbered(64));
  const std::string bytes = file_bytes(file);
  std::vector<int> pages;
  // The pages are asked for from last to first, so the texts match only if the callback gets true
  // page numbers.
  for (int i = 63; i >= 0; --i) pages.push_back(i);
  // Made at full size beforehand: each page writes to its own string, so the threads need no lock,
  // and the list must not grow while they run.
  std::vector<std::string> text(64);
  std::atomic<int> runs{0};
  bool done = vm::pdf::each_page(
      bytes, pages,
      [&](fz_document* doc, int i) {
        using namespace vm::pdf;
        // The page comes from the document handed to the callback, not from one shared by the
        // threads. The text page is declared after it and so is released first.
        Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, doc, i); }));
        fz_stext_options opts{};
        TextPage t(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page.get(), &opts); }));
        text[static_cast<size_t>(i)] = vm::search_text(t.get());
        ++runs;
      },
      nullptr, 4);
  EXPECT_TRUE(done);
  EXPECT_EQ(runs.load(), 64);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(text[static_cast<size_t>(i)], "Page " + std::to_string(i + 1) + " ") << i;
}

TEST(PageWork, AFailureOrAStopEndsTheWork) {
  TempHome home;
  auto file = home / "many.pdf";
  fixtures::write_pdf(file, fixtures::numbered(40));
  const std::string bytes = file_bytes(file);
  std::vector<int> pages;
  for (int i = 0; i < 40; ++i) pages.push_back(i);
  // An exception thrown in the work on one page must reach the caller of each_page with its type
  // intact.
  EXPECT_THROW(vm::pdf::each_page(bytes, pages, [](fz_document*, int i) { if (i == 7) throw std::runtime_error("page 8"); },
                                  nullptr, 3),
               std::runtime_error);

  // The second function is the question whether to stop; it says yes from the sixth time on. The
  // threads' timing decides how many pages run before that, so the test requires only that fewer
  // than 40 did and that the result is false.
  std::atomic<int> runs{0}, asked{0};
  bool done = vm::pdf::each_page(bytes, pages, [&](fz_document*, int) { ++runs; }, [&] { return ++asked > 5; }, 3);
  EXPECT_FALSE(done);
  EXPECT_LT(runs.load(), 40);

  // The callback does nothing here, so the failure can come only from opening the bytes.
  EXPECT_THROW(vm::pdf::each_page("not a pdf at all", pages, [](fz_document*, int) {}), vm::pdf::MupdfError);
}

TEST(PageWork, TextAndRulingsFromOneRunAsFromTwo) {
  TempHome home;
  // The page's text below closes its own string early, adds drawing commands, and leaves the last
  // string open for the fixture's closing bracket to end. That gets lines and a bar onto a page
  // whose spec takes nothing but text.
  auto file = home / "ruled.pdf";
  // Words between two stroked rules and above a thin filled bar.
  fixtures::write_pdf(file, {{612, 792, 0,
                              "Item  Amount) Tj ET 72 700 m 540 700 l S 72 600 m 540 600 l S 72 560 468 1 re f "
                              "BT /F1 12 Tf 72 680 Td (Tea 2.50) Tj 0 -20 Td (Cake 3.75",
                              ""}});
  // The page loaded below belongs to this model's document, so the model is declared first and
  // outlives it.
  vm::pdf::PdfModel m(file.string());
  using namespace vm::pdf;
  Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, 0); }));
  fz_stext_options opts{};
  TextPage apart(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page.get(), &opts); }));
  const Rulings alone = page_rulings(page.get());
  Rulings together;
  TextPage one = text_and_rulings(page.get(), opts, together);
  EXPECT_EQ(vm::search_text(one.get()), vm::search_text(apart.get()));
  EXPECT_EQ(vm::search_text(one.get()), "Item  Amount Tea 2.50 Cake 3.75 ");
  // Turns each ruling into its three numbers, so two lists can be compared exactly and are printed
  // readably when they differ.
  auto flat = [](const std::vector<Ruling>& v) {
    std::vector<double> out;
    for (const auto& r : v) out.insert(out.end(), {r.at, r.a, r.b});
    return out;
  };
  // Without this, two empty lists would count as equal and the comparison would pass with no line
  // found at all.
  ASSERT_GE(alone.horizontal.size(), 2u);
  EXPECT_EQ(flat(together.horizontal), flat(alone.horizontal));
  EXPECT_EQ(flat(together.vertical), flat(alone.vertical));
  {
    // As long as this object lives, page_rulings answers for the page with the rulings given here,
    // an empty set, instead of the real ones. The inner braces end its life, and the check after
    // them sees the page's own lines again.
    const PageRulings known(page.get(), Rulings{});
    EXPECT_TRUE(page_rulings(page.get()).horizontal.empty()) << "the rulings already read stand in";
  }
  EXPECT_EQ(page_rulings(page.get()).horizontal.size(), alone.horizontal.size());
}

TEST_F(PageTextsTest, EachTabHasItsOwnTexts) {
  auto one = home / "one.pdf", two = home / "two.pdf";
  fixtures::write_pdf(one, {{612, 792, 0, "first document", ""}});
  fixtures::write_pdf(two, {{612, 792, 0, "second document", ""}, {612, 792, 0, "more words", ""}});
  const std::string a = call("open_file", {one.string()})["tab"], b = call("open_file", {two.string()})["tab"];
  // tab_call names the tab to work on, so the search in the first document runs although the
  // second was opened after it.
  json in_a = bridge.tab_call(a, "search", {"document", json::object()});
  json in_b = bridge.tab_call(b, "search", {"words", json::object()});
  ASSERT_EQ(in_a["hits"].size(), 1u) << in_a;
  ASSERT_EQ(in_b["hits"].size(), 1u) << in_b;
  EXPECT_EQ(in_b["hits"][0]["page"], 1);
  // One page in the first tab and two in the second make three reads.
  EXPECT_EQ(store().extractions(), 3u);
  EXPECT_TRUE(bridge.tab_call(a, "search", {"words", json::object()})["hits"].empty());
  EXPECT_EQ(store().extractions(), 3u) << "each tab's pages are read once";

  // Closes the first tab and returns to the second. The count stays at 3, so closing one document
  // must not throw away the texts kept for another.
  call("tab_switch", {a});
  call("close_document");
  call("tab_switch", {b});
  EXPECT_EQ(plains(), (std::vector<std::string>{"second document", "more words"}));
  EXPECT_EQ(store().extractions(), 3u);
}
