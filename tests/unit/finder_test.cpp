// The personal-number finder: its checksums as tables, and its patterns over PDF lines that
// MuPDF reads back, one fixture line per row.
#include <gtest/gtest.h>

#include "ai/pii.h"
#include "editing/finder.h"
#include "fixtures.h"

using namespace vm::editing;
namespace ai = vm::ai;
using fixtures::PageSpec;
using json = nlohmann::json;

namespace {

// One page per line of text, 12 pt Helvetica, so that each row of a table reads alone.
std::unique_ptr<vm::pdf::PdfModel> pages_of(const fixtures::TempHome& home, const std::vector<std::string>& lines,
                                            int rotate = 0) {
  // One page for each line, so a row's index in a table is also its page number. The file name is
  // fixed, so a second call in the same home writes over the first file.
  std::vector<PageSpec> pages(lines.size(), PageSpec{612, 792, rotate, "", ""});
  auto file = home / "lines.pdf";
  fixtures::write_pdf(file, pages);
  // The fixture writer draws 24 pt text; these rows want 12 pt lines of their own.
  auto m = std::make_unique<vm::pdf::PdfModel>(file.string());
  for (size_t i = 0; i < lines.size(); ++i) {
    using namespace vm::pdf;
    pdf_document* doc = m->doc();
    // The line goes unescaped into a PDF string, so callers must write a parenthesis that isn't
    // balanced, or a backslash, with a backslash before it.
    std::string stream = "BT /F1 12 Tf 72 720 Td (" + lines[i] + ") Tj ET";
    guard([&](fz_context* c) {
      pdf_obj* page = pdf_lookup_page_obj(c, doc, static_cast<int>(i));
      fz_buffer* buf = fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(stream.data()), stream.size());
      // MuPDF reports errors by jumping out of the block, so the buffer is dropped in fz_always,
      // which runs on success and failure alike, before the error is passed on.
      fz_try(c) pdf_update_stream(c, doc, pdf_dict_get(c, page, PDF_NAME(Contents)), buf, 0);
      fz_always(c) fz_drop_buffer(c, buf);
      fz_catch(c) fz_rethrow(c);
    });
  }
  return m;
}

std::vector<int> all_pages(vm::pdf::PdfModel& m) {
  std::vector<int> p;
  for (int i = 0; i < m.page_count(); ++i) p.push_back(i);
  return p;
}

// Joins one page's finds as "kind=text" with commas, in the order the finder gave them. A page
// without finds gives an empty string, which is how the table writes "none".
std::string kinds(const std::vector<Find>& finds, int page) {
  std::string out;
  for (const auto& f : finds)
    if (f.page == page) out += (out.empty() ? "" : ",") + f.kind + "=" + f.text;
  return out;
}

}  // namespace

TEST(FinderChecks, Luhn) {
  // From the right, every second digit is doubled. In 4111 1111 1111 1111 that gives 8 for the 4
  // and 14 for seven ones, plus 8 for the ones left single: 30, a multiple of 10. Ending in 2 it
  // is 31 and fails. Blanks and dashes are skipped, but at least one digit is needed.
  const std::pair<const char*, bool> cases[] = {
      {"4111 1111 1111 1111", true}, {"4111111111111112", false}, {"5500-0000-0000-0004", true},
      {"378282246310005", true},     {"0", true},                  {"", false},
  };
  for (const auto& [t, ok] : cases) EXPECT_EQ(luhn_ok(t), ok) << t;
}

TEST(FinderChecks, Nhs) {
  // The first nine digits are weighted 10 down to 2. For 943 476 5919 the sum is 299, which leaves
  // 2 when divided by 11, and 11 - 2 = 9 is the last digit. For 1000000010 the sum is 12, the
  // remainder 1, and the check would be 10, which no single digit can hold.
  const std::pair<const char*, bool> cases[] = {
      {"943 476 5919", true}, {"9434765918", false}, {"4010232137", true},
      {"1000000010", false} /* check digit would be 10 */, {"943476591", false}, {"94347659190", false},
  };
  for (const auto& [t, ok] : cases) EXPECT_EQ(nhs_ok(t), ok) << t;
}

TEST(FinderChecks, Iban) {
  // The first four characters move to the end, letters become 10 to 35, and the resulting number
  // must leave 1 when divided by 97. Changing the last digit from 2 to 3 breaks that.
  const std::pair<const char*, bool> cases[] = {
      {"GB82 WEST 1234 5698 7654 32", true}, {"gb82west12345698765432", true} /* the check itself ignores case */,
      {"GB82 WEST 1234 5698 7654 33", false}, {"DE89370400440532013000", true},
      {"GB82WEST", false} /* too short */,     {"GB82 WEST 1234 5698 7654 3!", false},
  };
  for (const auto& [t, ok] : cases) EXPECT_EQ(iban_ok(t), ok) << t;
}

TEST(Finder, PatternsOnePerLine) {
  fixtures::TempHome home;
  struct Row {
    const char* line;
    const char* want;  // kind=text,... after de-duplication; empty for none
  };
  // Many rows come in pairs, one found and one nearly the same that must not be. Eight digits are
  // an account only after a word such as "Account", and a date is a birth date only after "Born"
  // or "DOB". The lower-case IBAN passes iban_ok but is not picked up from a page. A phone number
  // must not be cut out of a longer run of digits, as in the serial number.
  const Row rows[] = {
      {"Card 4111 1111 1111 1111 paid", "card=4111 1111 1111 1111"},
      {"Card 4111 1111 1111 1112 lost", ""},
      {"IBAN GB82 WEST 1234 5698 7654 32", "iban=GB82 WEST 1234 5698 7654 32"},
      {"iban gb82 west 1234 5698 7654 32", ""},
      {"NI AB 12 34 56 C", "ni_number=AB 12 34 56 C"},
      {"NI GB 12 34 56 C", ""},
      {"NI ZZ123456D", ""},
      {"NHS 943 476 5919", "nhs_number=943 476 5919"},
      {"Account 12345678", "account=12345678"},
      {"Number 12345678", ""},
      {"a/c 12345678", "account=12345678"},
      {"Sort code 12-34-56", "sort_code=12-34-56"},
      {"Code 12-34-56", ""},
      {"Born 07/03/1990 in Leeds", "birth_date=07/03/1990"},
      {"Meeting on 07/03/1990", ""},
      {"DOB 7 March 1990", "birth_date=7 March 1990"},
      {"Mail sam.jones@example.co.uk now", "email=sam.jones@example.co.uk"},
      {"Call 020 7946 0958 today", "phone=020 7946 0958"},
      {"Mobile 07700 900123", "phone=07700 900123"},
      {"z <- c(10485849600, 10477641600)", ""},
      {"Serial 0207946095812345", ""},
      {"SSN 078-05-1120", "ssn=078-05-1120"},
      {"Post to LS1 1AA please", "postcode=LS1 1AA"},
      {"Nothing here at all", ""},
  };
  std::vector<std::string> lines;
  for (const auto& r : rows) lines.push_back(r.line);
  auto m = pages_of(home, lines);
  auto finds = find_personal(*m, all_pages(*m));
  // Comparing the whole string also catches a second, unwanted find on the same line.
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(kinds(finds, static_cast<int>(i)), rows[i].want) << rows[i].line;
}

TEST(Finder, ACardOfFourWordsIsOneRectangle) {
  fixtures::TempHome home;
  auto m = pages_of(home, {"Card 4111 1111 1111 1111 paid"});
  auto lines = page_lines(*m, 0);
  ASSERT_EQ(lines.size(), 1u);
  // Each word is a span: "Card", four groups of digits and "paid", so the card is spans 1 to 4 and
  // its rectangle runs from the left of the first group to the right of the last.
  ASSERT_EQ(lines[0].spans.size(), 6u);
  auto finds = find_personal(*m, {0});
  ASSERT_EQ(finds.size(), 1u);
  const auto& w = lines[0].spans;
  EXPECT_DOUBLE_EQ(finds[0].rect.x0, w[1].rect.x0);
  EXPECT_DOUBLE_EQ(finds[0].rect.x1, w[4].rect.x1);
  EXPECT_EQ(finds[0].line, "Card 4111 1111 1111 1111 paid");
  // Characters 0 to 3 are "Card", so the range from 4 to 5 covers just the blank after it.
  EXPECT_FALSE(_span_rect(w, 4, 5)) << "the blank between two words touches none";
}

// Where two rules match the same text, only one find may remain, so two pages give exactly two
// finds. The person's own postcode is stored in small letters and must still match the printed
// capitals.
TEST(Finder, NhsNumberBeatsPhoneAndOwnPostcodeBeatsPattern) {
  fixtures::TempHome home;
  auto m = pages_of(home, {"Ring 4010232137 now", "Home LS1 1AA"});
  json details = {{"postcode", "ls1 1aa"}, {"first_name", "Al"}, {"last_name", "Smith"}};
  auto own = ai::own_details(details);
  // The full name, the last name and the postcode. "Al" is too short to be searched for alone but
  // still counts as part of the full name.
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own[0], (OwnDetail{"full_name", "Your full name", "Al Smith"}));
  EXPECT_EQ(own[1].key, "last_name") << "a two-letter first name is not looked for";
  auto finds = find_personal(*m, all_pages(*m), own);
  ASSERT_EQ(finds.size(), 2u);
  EXPECT_EQ(finds[0].kind, "nhs_number");
  EXPECT_EQ(finds[1].kind, "yours");
  EXPECT_EQ(finds[1].label, "Your postcode");
  EXPECT_DOUBLE_EQ(finds[1].conf, 0.93);
  EXPECT_EQ(finds[1].text, "LS1 1AA") << "as printed";
  EXPECT_TRUE(ai::own_details({{"first_name", "Al"}}).empty()) << "a one-word full name is not looked for";
}

TEST(Finder, OwnValuesAreLiteralAndWhole) {
  fixtures::TempHome home;
  // The backslashes only escape the brackets in the PDF; the page reads O'Brien (Jr.). On the
  // second page a letter touches the name in front and on the third "@x" follows it, so neither is
  // the whole value.
  auto m = pages_of(home, {"Signed O'Brien \\(Jr.\\) today", "xO'Brien \\(Jr.\\)", "Mr O'Brien \\(Jr.\\)@x"});
  // The brackets and the dot would have a special meaning in a regular expression, so the value
  // must be matched as plain text.
  auto finds = find_personal(*m, all_pages(*m), {{"last_name", "Your surname", "O'Brien (Jr.)"}});
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0].page, 0);
  EXPECT_EQ(finds[0].text, "O'Brien (Jr.)");
  EXPECT_EQ(finds[0].label, "Your surname");
}

// Uses kinds that find_personal does report, each on its own page. The narrower search keeps the
// card and leaves out the rest, the SSN included.
TEST(Finder, PrivateOnlyKeepsSureBankCardAndIdentityNumbers) {
  fixtures::TempHome home;
  auto m = pages_of(home, {"Card 4111 1111 1111 1111", "Mail a@b.com", "Call 020 7946 0958", "SSN 078-05-1120",
                           "DOB 07/03/1990", "Post LS1 1AA"});
  auto finds = find_private(*m, all_pages(*m));
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0].kind, "card");
}

TEST(Finder, RectanglesAreInUnrotatedPageSpace) {
  fixtures::TempHome home;
  auto flat = pages_of(home, {"Card 4111 1111 1111 1111"});
  auto flat_finds = find_personal(*flat, {0});
  // Closes the first document before the next call writes over the same lines.pdf; the finds
  // already taken are kept for the comparison.
  flat.reset();
  auto turned = pages_of(home, {"Card 4111 1111 1111 1111"}, 90);
  auto finds = find_personal(*turned, {0});
  ASSERT_EQ(finds.size(), 1u);
  ASSERT_EQ(flat_finds.size(), 1u);
  // The page is shown turned by 90 degrees, yet the rectangle must match the upright one, so that
  // the same text has the same place whatever the page's rotation.
  EXPECT_NEAR(finds[0].rect.x0, flat_finds[0].rect.x0, 0.01);
  EXPECT_NEAR(finds[0].rect.y0, flat_finds[0].rect.y0, 0.01);
  EXPECT_NEAR(finds[0].rect.x1, flat_finds[0].rect.x1, 0.01);
}

TEST(Finder, APageWithoutTextHasNoFinds) {
  fixtures::TempHome home;
  auto file = home / "blank.pdf";
  fixtures::write_pdf(file, {PageSpec{}});
  vm::pdf::PdfModel m(file.string());
  EXPECT_TRUE(find_personal(m, {0}).empty());
}
