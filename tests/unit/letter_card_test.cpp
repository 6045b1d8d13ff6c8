// The letter card: reducing text for finding values, printed forms of dates, reading the AI's
// answer into a checked card, and the deadline's calendar file.
#include "ai/letter_card.h"

#include <gtest/gtest.h>
#include <libical/ical.h>

#include <ctime>

namespace card = vm::ai::letter_card;
using vm::ai::letter_card::json;

// Follows the letter card from matching one value to writing a calendar file. A value and the
// pages are reduced to plain words before they are compared, and normalise relies on that matching
// and on the printed date forms to correct the page numbers an answer claims. The calendar tests
// start from a hand-built card instead, so they do not depend on normalise. Finished cards and
// files are mostly compared whole, so an extra or missing key or line fails too.
TEST(LetterCard, ValuesAreFoundAsWholeWords) {
  struct Case {
    const char* value;
    const char* page;
    bool found;
  } cases[] = {
      {"£1,677.60", "Please pay £1,677.60 now.", true},
      {"£1,677.60", "Please pay £1677.60 now.", true},
      {"£1,677.60", "Please pay £ 1,677.60 now.", false},  // the sign and the figure are two words
      {"£1677.60", "Total: £1,677.60.", true},
      {"CT-4471-2290", "Ref: ct 4471\n2290 (quote it)", true},
      {"CT-4471-2290", "Ref ct-4471-2290.", true},
      {"CT-4471-2290", "Ref CT-4471-22901", false},
      {"ﬁne", "A FINE of £20", true},  // compatibility letters and case
      {"Müller", "Herr MÜLLER schreibt", true},
      {"1,234,567", "1234567 units", true},
      {"12,34", "12 34", true},  // not a thousands comma: a separator
      {"", "anything", false},
  };
  for (const auto& c : cases) {
    // found_on takes the value as written but the pages already reduced by words. The first page
    // is a decoy, so a hit must come back as exactly {2}: pages count from 1, and a page without
    // the value is not listed.
    auto on = card::found_on(c.value, {card::words("nothing here"), card::words(c.page)});
    EXPECT_EQ(!on.empty(), c.found) << c.value << " in " << c.page << " -> " << card::words(c.page);
    if (c.found) {
      EXPECT_EQ(on, std::vector<int>{2}) << c.value;
    }
  }
  // The point in 3.5 stands between digits and stays, while those ending the sentence and the
  // abbreviation go.
  EXPECT_EQ(card::words("Pay 3.5 kg. By Dec. 2"), "pay 3.5 kg by dec 2");
  EXPECT_EQ(card::words("na\xC3\xAFve caf\x65\xCC\x81"), "na\xC3\xAFve caf\xC3\xA9");  // combining mark kept (NFKC joins it)
}

TEST(LetterCard, DateForms) {
  auto forms = card::date_forms("2026-12-02");
  // The count pins the whole list, of which the loop below names only eleven, so adding or
  // dropping a form means changing this number.
  ASSERT_EQ(forms.size(), 17u);
  for (const char* f : {"2 December 2026", "December 2 2026", "2 December", "2nd Dec 2026", "Dec 2nd 2026", "2nd Dec",
                        "02/12/2026", "2/12/2026", "02.12.2026", "2.12.2026", "2026-12-02"})
    EXPECT_NE(std::find(forms.begin(), forms.end(), f), forms.end()) << f;
  // 11, 12 and 13 take "th" although they end in 1, 2 and 3, while 21 goes back to "st". The leap
  // day of 2028 is accepted; the same day in 2027 is refused below.
  struct Ending {
    const char* iso;
    const char* form;
  } endings[] = {{"2026-05-01", "1st May 2026"}, {"2026-05-03", "3rd May 2026"}, {"2026-05-11", "11th May 2026"},
                 {"2026-05-12", "12th May 2026"}, {"2026-05-13", "13th May 2026"}, {"2026-05-21", "21st May 2026"},
                 {"2028-02-29", "29th Feb 2028"}};
  for (const auto& e : endings) {
    auto f = card::date_forms(e.iso);
    EXPECT_NE(std::find(f.begin(), f.end(), e.form), f.end()) << e.form;
  }
  // Two kinds of refusal: days that do not exist, such as 30 February, and text not shaped as
  // YYYY-MM-DD, such as a one-digit month. An empty date throws as well.
  for (const char* bad : {"2026-02-30", "2027-02-29", "2026-13-01", "2026-1-01", "02.12.2026", ""})
    EXPECT_THROW(card::date_forms(bad), std::invalid_argument) << bad;
}

TEST(LetterCard, ParseFindsTheObject) {
  EXPECT_EQ(card::parse(" {\"a\": 1} ")["a"], 1);
  EXPECT_EQ(card::parse("Here it is:\n```json\n{\"a\": {\"b\": 2}}\n```")["a"]["b"], 2);
  // "[1, 2]" is valid JSON but still refused, because a card has to be an object.
  for (const char* bad : {"no json at all", "[1, 2]", "{broken", ""}) EXPECT_THROW(card::parse(bad), card::NotJson) << bad;
}

TEST(LetterCard, NormaliseChecksAgainstThePages) {
  const std::vector<std::string> pages = {"From Acme Water. Amount due £1,677.60. Ref CT-4471-2290. Pay by 2nd Dec 2026.",
                                          "Contact us on 0800 123 456."};
  json answer = {
      {"from", {{"text", "  Acme\n Water "}, {"page", "1"}}},
      {"about", {{"text", "Water bill"}, {"page", 9}}},
      {"asks", json::array({{{"text", "Pay the bill"}, {"page", 1}},
                            {{"text", "Pay the bill"}, {"page", 1}},
                            {{"text", ""}, {"page", 1}},
                            {{"text", "Read meter"}, {"page", 2}},
                            {{"text", "Call us"}, {"page", 2}},
                            {{"text", "Keep letter"}, {"page", 1}},
                            {{"text", "Fifth"}, {"page", 1}}})},
      {"deadline", {{"date", " 2026-12-02 "}, {"text", ""}, {"page", 2}}},
      {"amount", {{"text", "£1677.60"}, {"page", 3}}},
      {"references", json::array({{{"label", ""}, {"value", "ct 4471 2290"}, {"page", 1}},
                                  {{"label", "Account"}, {"value", "99-88"}, {"page", 1}},
                                  {{"label", "Dup"}, {"value", "ct 4471 2290"}, {"page", 1}}})},
      {"contact", {{"text", "0800 123 456"}, {"page", 2}}},
      {"next_step", {{"text", ""}, {"page", 2}}},
  };
  json c = card::normalise(answer, pages);
  // Line breaks and runs of spaces shrink to one space, and the page given as the string "1"
  // becomes a number.
  EXPECT_EQ(c["from"], json({{"text", "Acme Water"}, {"page", 1}}));
  EXPECT_EQ(c["about"], json({{"text", "Water bill"}, {"page", 0}}));  // page 9 of 2
  // Page 2 exists, but an empty text keeps no page. Page 0 stands for none.
  EXPECT_EQ(c["next_step"], json({{"text", ""}, {"page", 0}}));
  // Seven asks go in. The repeat and the empty one are dropped, leaving five, and the cut to four
  // then loses "Fifth". Cutting first would leave only "Pay the bill" and "Read meter".
  ASSERT_EQ(c["asks"].size(), 4u);
  EXPECT_EQ(c["asks"][0]["text"], "Pay the bill");
  EXPECT_EQ(c["asks"][1]["text"], "Read meter");
  EXPECT_EQ(c["asks"][3]["text"], "Keep letter");
  // Said page 3, printed on page 1.
  EXPECT_EQ(c["amount"], json({{"text", "£1677.60"}, {"page", 1}, {"found", true}}));
  // Given only as a date: written out, and found as one of its printed forms.
  EXPECT_EQ(c["deadline"], json({{"date", "2026-12-02"}, {"text", "2 December 2026"}, {"page", 1}, {"found", true}}));
  // The third reference repeats the first one's value under another label, so the label does not
  // make it a separate entry.
  ASSERT_EQ(c["references"].size(), 2u);
  EXPECT_EQ(c["references"][0], json({{"label", "Reference"}, {"value", "ct 4471 2290"}, {"page", 1}, {"found", true}}));
  // Both pages have text and neither holds 99-88, so the answer is a definite false.
  EXPECT_EQ(c["references"][1]["found"], false);
  EXPECT_EQ(c["empty"], false);

  // With a page that has no text the unprinted value can't be checked.
  json scan = card::normalise(answer, {pages[0], ""});
  // found has three states: true, false, and null for unknown. The empty second page might be a
  // scan that shows the value, so false would claim too much.
  EXPECT_EQ(scan["references"][1]["found"], nullptr);
  EXPECT_EQ(scan["references"][1]["page"], 1);

  // A date that is no date, with no text: no deadline at all.
  json bad = card::normalise({{"deadline", {{"date", "2026-02-30"}, {"text", ""}, {"page", 1}}}}, pages);
  // The result has no "found" key, since there is nothing left to look for.
  EXPECT_EQ(bad["deadline"], json({{"date", ""}, {"text", ""}, {"page", 0}}));

  json contact_only = card::normalise({{"contact", {{"text", "Call"}, {"page", 1}}}, {"next_step", {{"text", "Ring"}, {"page", 1}}}}, pages);
  // A contact and a next step alone do not make a card count as filled.
  EXPECT_EQ(contact_only["empty"], true);
  EXPECT_EQ(card::normalise("not an object", pages)["empty"], true);

  json long_text = card::normalise({{"from", {{"text", std::string(130, 'x')}, {"page", 1}}}}, pages);
  // 130 letters become 119 and an ellipsis, 120 characters in all. The ellipsis takes three bytes
  // in UTF-8, so the string is 122 bytes long.
  EXPECT_EQ(long_text["from"]["text"], std::string(119, 'x') + "\u2026");
}

namespace {

// The local day as eight digits, to which the expected DTSTAMP adds a fixed midnight.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &local);
  return buf;
}

// Has the shape normalise returns. The ask ends up in the title and the label in the description,
// so callers can put characters that need escaping or folding in either.
json a_card(const std::string& ask, const std::string& ref_label) {
  return {{"from", {{"text", "Acme"}, {"page", 1}}},
          {"about", {{"text", "Bill"}, {"page", 1}}},
          {"asks", json::array({{{"text", ask}, {"page", 1}}})},
          {"deadline", {{"date", "2026-12-02"}, {"text", "2 December 2026"}, {"page", 1}, {"found", true}}},
          {"amount", {{"text", "£50"}, {"page", 1}, {"found", true}}},
          {"references", json::array({{{"label", ref_label}, {"value", "A1"}, {"page", 1}, {"found", true}}})},
          {"contact", {{"text", ""}, {"page", 0}}},
          {"next_step", {{"text", ""}, {"page", 0}}},
          {"empty", false}};
}

}  // namespace

TEST(LetterCard, CalendarFileAsText) {
  const std::string title = "Deadline: Pay £50, or appeal";
  // Hashes the title before its comma is escaped. std::hash may differ between standard libraries,
  // so the number is computed here, not written out.
  const std::string uid = std::to_string(std::hash<std::string>{}(title) % 100000000ULL);
  std::string ics = card::calendar_file(a_card("Pay £50, or appeal", "Ref; old"), "bill.pdf");
  EXPECT_EQ(ics,
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Velmorant//Letter card//EN\r\nBEGIN:VEVENT\r\n"
            "UID:2026-12-02-" + uid + "@velmorant\r\nDTSTAMP:" + today() + "T000000Z\r\n"
            "DTSTART;VALUE=DATE:20261202\r\nSUMMARY:Deadline: Pay £50\\, or appeal\r\n"
            "DESCRIPTION:From Acme\\nAmount: £50\\nRef\\; old: A1\\nDocument: bill.pdf\r\n"
            "BEGIN:VALARM\r\nTRIGGER:-P2D\r\nACTION:DISPLAY\r\nDESCRIPTION:Deadline: Pay £50\\, or appeal\r\n"
            "END:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // Without a deadline there is no day to put in the calendar.
  EXPECT_THROW(card::calendar_file(json::object(), "x.pdf"), std::invalid_argument);
}

TEST(LetterCard, CalendarFileFoldsLongLinesAndKeepsNamesInTheirValue) {
  // "é" is two bytes; the fold falls where it would split it.
  std::string ask = std::string(56, 'a') + "\xC3\xA9" + std::string(20, 'b');
  // Written out raw, the line ends would put END:VEVENT on a line of its own and close the event
  // early. They must become escaped \n, and the control character must vanish.
  std::string name = "evil\rEND:VEVENT\nX\x01.pdf";
  std::string ics = card::calendar_file(a_card(ask, "Ref"), name);
  size_t start = 0;
  std::string unfolded;
  while (start < ics.size()) {
    size_t end = ics.find("\r\n", start);
    // Also keeps the loop finite: npos + 2 wraps round to 1, and the scan would start again.
    ASSERT_NE(end, std::string::npos);
    std::string line = ics.substr(start, end - start);
    EXPECT_LE(line.size(), 75u) << line;
    // Folding adds one space at the start of a continuation line, so exactly one is taken off.
    if (line.rfind(' ', 0) == 0) unfolded += line.substr(1);
    else unfolded += (unfolded.empty() ? "" : "\n") + line;
    start = end + 2;
  }
  EXPECT_NE(unfolded.find("SUMMARY:Deadline: " + ask + "\n"), std::string::npos);
  // "SUMMARY:Deadline: " is 18 bytes and the letters 56, which makes 74. The two bytes of é would
  // be the 75th and 76th, so the line must end one byte short of the limit.
  EXPECT_NE(ics.find("SUMMARY:Deadline: " + std::string(56, 'a') + "\r\n \xC3\xA9"), std::string::npos);
  EXPECT_NE(unfolded.find("Document: evil\\nEND:VEVENT\\nX.pdf"), std::string::npos);

  // A second opinion from libical, which undoes folding and escapes itself, so its values are
  // compared with the plain strings.
  icalcomponent* cal = icalparser_parse_string(ics.c_str());
  ASSERT_NE(cal, nullptr);
  icalcomponent* event = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(std::string(icalcomponent_get_summary(event)), "Deadline: " + ask);
  EXPECT_EQ(std::string(icalcomponent_get_description(event)), "From Acme\nAmount: £50\nRef: A1\nDocument: evil\nEND:VEVENT\nX.pdf");
  struct icaltimetype start_time = icalcomponent_get_dtstart(event);
  EXPECT_EQ(start_time.is_date, 1);
  EXPECT_EQ(start_time.year * 10000 + start_time.month * 100 + start_time.day, 20261202);
  int events = 0;
  for (icalcomponent* e = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT); e;
       e = icalcomponent_get_next_component(cal, ICAL_VEVENT_COMPONENT))
    ++events;
  EXPECT_EQ(events, 1);
  // Frees the events inside the calendar too, so event must not be used after this.
  icalcomponent_free(cal);
}
