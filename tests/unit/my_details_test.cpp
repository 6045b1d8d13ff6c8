// My details: the label rules, dates and box values as tables; the page calls over an
// in-memory store; and, under tests/keyring/run.sh, the real keyring.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ai/my_details.h"
#include "fixtures.h"
#include "frame/bridge.h"

using namespace vm::ai;
using fixtures::run;
using vm::json;

namespace {

// Holds the saved text in memory in place of the keyring. An empty optional means nothing is
// saved, which differs from a saved but empty record. The tests read and overwrite the text
// directly to see what was really stored.
class MemoryStore : public DetailsStore {
 public:
  std::optional<std::string> saved;
  std::string refuse;  // the sentence every call throws, when set
  std::optional<std::string> read() override {
    if (!refuse.empty()) throw vm::UserError(refuse);
    return saved;
  }
  void write(const std::string& text) override {
    if (!refuse.empty()) throw vm::UserError(refuse);
    saved = text;
  }
  // Deletes even while refuse is set; only read and write look at it.
  void erase() override { saved.reset(); }
};

class DetailsOps : public ::testing::Test {
 protected:
  fixtures::TempHome home;
  // Shared with the code under test, so a test can look into the same store that the page calls
  // use.
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  vm::Bridge bridge;
  void SetUp() override { use_details_store(store); }
  // The store is set for the whole process. Passing nullptr returns to the built-in one, so later
  // tests don't keep using this fixture's memory.
  void TearDown() override { use_details_store(nullptr); }
  json call(const std::string& name, json args = json::array()) { return bridge.post(name, args); }
};

}  // namespace

TEST(LabelRules, MatchLabel) {
  // A nullptr key means the label must match nothing. The whole label counts, not one word in it:
  // "Name" is the full name, but "Account name" and "Name of school" are left alone, and "Date" is
  // today while "Date of birth" is not. A loose match would put a personal detail in the wrong
  // box.
  const std::pair<const char*, const char*> cases[] = {
      {"E-mail address", "email"},          {"Your address", "address"},
      {"Address line 2", "address_line2"},  {"Address line 1:", "address_line1"},
      {"Print name", "full_name"},          {"Name in full", "full_name"},
      {"Name of employer", "employer"},     {"Policy number", nullptr},
      {"Reference", nullptr},               {"Account name", nullptr},
      {"Signature", nullptr},               {"Date", "today"},
      {"Dated", "today"},                   {"Date of birth", "date_of_birth"},
      {"D.O.B.", "date_of_birth"},          {"National Insurance No.", "ni_number"},
      {"NHS number", "nhs_number"},         {"Mobile / cell", "mobile"},
      {"Daytime number", "phone"},          {"Post code", "postcode"},
      {"Forename(s)", "first_name"},        {"Surname", "last_name"},
      {"Mr/Mrs", "title"},                  {"Occupation", "job_title"},
      {"Name", "full_name"},                {"Name of school", nullptr},
      {"", nullptr},                        {"  ***  ", nullptr},
  };
  for (const auto& [label, key] : cases) {
    auto got = match_label(label);
    if (key) {
      EXPECT_EQ(got.value_or("(none)"), key) << label;
    } else {
      // The message is built only when the check fails, which is when got holds a value, so
      // reading *got here is valid.
      EXPECT_FALSE(got) << label << " matched " << *got;
    }
  }
  // Lower case, with punctuation and underscores turned into spaces, runs of spaces joined and the
  // ends trimmed.
  EXPECT_EQ(_norm("  E-mail:  Address__(home) "), "e mail address home");
}

TEST(LabelRules, FormatDate) {
  // maxlen is the number of characters the box holds, with 0 for no limit. us puts the month
  // first, but only where the label doesn't spell out an order.
  struct Case {
    const char* label;
    int maxlen;
    bool us;
    const char* want;
  };
  // The form shrinks to fit: ten characters take 07/03/1990, eight or nine take 07031990, six or
  // seven take 070390, and four give an empty value instead of part of a date.
  const Case cases[] = {
      {"", 0, false, "07/03/1990"},            {"Date (MM/DD/YYYY)", 0, false, "03/07/1990"},
      {"", 0, true, "03/07/1990"},             {"Date YYYY-MM-DD", 0, false, "1990-03-07"},
      {"Date of birth", 8, false, "07031990"}, {"Date of birth", 8, true, "03071990"},
      {"", 9, false, "07031990"},              {"", 6, false, "070390"},
      {"", 7, true, "030790"},                 {"", 4, false, ""},
      {"", 10, false, "07/03/1990"},
      // The label's order decides, however it is spelled.
      {"DOB (MMDDYYYY)", 8, false, "03071990"},  {"Date (DD/MM/YYYY)", 0, true, "07/03/1990"},
      {"DOB (YYYYMMDD)", 8, true, "19900307"},   {"Born (DD-MM-YY)", 0, true, "07/03/90"},
      {"My date of birth", 0, false, "07/03/1990"}, {"Address dd", 0, true, "03/07/1990"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_date("1990-03-07", c.label, c.maxlen, c.us), c.want) << c.label << " " << c.maxlen << " " << c.us;
  EXPECT_EQ(format_date("7 March 1990"), "7 March 1990") << "not ISO: unchanged";
  // 30 February has the right shape but doesn't exist, so it comes back unchanged and does not
  // roll over into March.
  EXPECT_EQ(format_date("1990-02-30"), "1990-02-30");
  // The argument is locale names joined by a space. Both the Unix and the Windows spelling of the
  // United States count, and the plain C locale does not.
  EXPECT_TRUE(_us_dates_from("en_US.UTF-8 en_US.UTF-8"));
  EXPECT_TRUE(_us_dates_from("English_United States.1252 "));
  EXPECT_FALSE(_us_dates_from("en_GB.UTF-8 en_GB.UTF-8"));
  EXPECT_FALSE(_us_dates_from("C "));
}

TEST(LabelRules, ValueFor) {
  json d = empty_details();
  d["first_name"] = " Sam ";
  d["last_name"] = "Jones";
  d["ni_number"] = "qq 12 34 56 c";
  d["address_line1"] = "1 High Street";
  d["town"] = "Leeds";
  d["postcode"] = "LS1 1AA";
  d["country"] = "UK";
  d["date_of_birth"] = "1990-03-07";
  EXPECT_EQ(value_for("full_name", d), "Sam Jones");
  // Spaces are removed and letters raised, so "qq 12 34 56 c" becomes the nine characters
  // QQ123456C.
  EXPECT_EQ(value_for("ni_number", d), "QQ123456C");
  EXPECT_EQ(value_for("address", d), "1 High Street, Leeds, LS1 1AA") << "no empty parts, no country";
  EXPECT_EQ(value_for("date_of_birth", d, "DOB", 0, false), "07/03/1990");
  // A date that doesn't fit changes to a shorter form, here six digits for a limit of 7. Ordinary
  // text is simply cut, as the next check shows with "1 High" for a limit of 6.
  EXPECT_EQ(value_for("date_of_birth", d, "DOB", 7, false), "070390") << "never cut";
  EXPECT_EQ(value_for("address", d, "", 6), "1 High");
  // The value changes daily, so only its length is checked: ten characters whichever of day and
  // month comes first.
  EXPECT_EQ(value_for("today", d, "", 0).size(), 10u);
  d["address_line1"] = "";
  d["postcode"] = "";
  EXPECT_EQ(value_for("address", d), "Leeds") << "no dangling comma";
}

TEST_F(DetailsOps, SavesReadsAndDeletes) {
  json r = call("details_get");
  EXPECT_EQ(r["saved"], false);
  // The number of fields and the place of date_of_birth are fixed here, so adding or moving a
  // field means changing these lines.
  EXPECT_EQ(r["fields"].size(), 18u);
  EXPECT_EQ(r["fields"][4], json({{"key", "date_of_birth"}, {"label", "Date of birth"}, {"group", "Name"}, {"sensitive", true}}));
  // The first argument is the record, the second the list of the user's own entries. Values are
  // trimmed, the unknown key "bogus" is dropped, and so is an entry without a label even though it
  // has a value.
  r = call("details_set", json::array({{{"first_name", "  Sam  "}, {"email", "sam@example.com"}, {"bogus", "x"}},
                                       json::array({{{"label", "Pet"}, {"value", "Rex"}}, {{"label", ""}, {"value", "gone"}}})}));
  EXPECT_EQ(r["status"], "Your details are saved in your keyring.") << r;
  EXPECT_EQ(r["details"]["first_name"], "Sam");
  EXPECT_EQ(r["custom"], json::array({{{"label", "Pet"}, {"value", "Rex"}}}));
  EXPECT_EQ(r["saved"], true);
  // Reads the stored text itself, since a reply without "bogus" would not prove that it wasn't
  // saved.
  json saved = json::parse(*store->saved);
  EXPECT_FALSE(saved.contains("bogus"));
  EXPECT_EQ(call("details_get")["details"]["email"], "sam@example.com");
  r = call("details_clear");
  EXPECT_EQ(r["status"], "Your saved details were deleted from this PC.");
  EXPECT_EQ(r["saved"], false);
  // Clearing removes the entry; it does not leave an empty record behind.
  EXPECT_FALSE(store->saved);
}

TEST_F(DetailsOps, RefusesBadInputAndKeepsWhatWasSaved) {
  call("details_set", json::array({{{"first_name", "Sam"}}}));
  // A copy, because the calls below could change the store's own text; it is compared once the
  // refusals are done.
  const std::string before = *store->saved;
  const std::pair<json, std::string> cases[] = {
      {{{"date_of_birth", "07/03/1990"}}, "Enter the date of birth with the date picker (day, month, year)."},
      {{{"email", "sam.example.com"}}, "That email address doesn't look right."},
  };
  for (const auto& [details, sentence] : cases) {
    json r = call("details_set", json::array({details}));
    EXPECT_EQ(r["error"], sentence) << details;
  }
  EXPECT_TRUE(call("details_set", json::array({"Sam"})).contains("error")) << "not a record";
  EXPECT_EQ(*store->saved, before);
  // Only what is given is checked: a name alone is a good save.
  EXPECT_FALSE(call("details_set", json::array({{{"last_name", "Jones"}}})).contains("error"));
  // Long values are cut, damaged saved text reads as nothing saved.
  json r = call("details_set", json::array({{{"employer", std::string(300, 'x')}}}));
  EXPECT_EQ(r["details"]["employer"].get<std::string>().size(), 200u);
  // Written straight into the store, since details_set would not produce broken JSON. Reading it
  // must not be taken for a saved record.
  store->saved = "{not json";
  EXPECT_EQ(call("details_get")["saved"], false);
}

TEST_F(DetailsOps, AKeyringThatRefusesGivesItsSentence) {
  store->refuse = "Your keyring didn't let Velmorant read your saved details (locked).";
  // The text of the UserError thrown by the store reaches the page unchanged, for reading and for
  // saving.
  EXPECT_EQ(call("details_get")["error"], store->refuse);
  EXPECT_EQ(call("details_set", json::array({{{"first_name", "Sam"}}}))["error"], store->refuse);
}

TEST(MyDetailsKeyring, SavesReadsReplacesDeletesAndWritesNoFile) {
  const char* v = std::getenv("VELMORANT_KEYRING_TEST");
  // Runs only when the variable is exactly "1", as it saves to and deletes from whatever keyring
  // the session offers.
  if (!v || std::string(v) != "1") GTEST_SKIP() << "needs tests/keyring/run.sh";
  fixtures::TempHome home;
  use_details_store(nullptr);
  vm::Bridge bridge;
  // An unusual word, so that a match in the search through the home folder can only come from this
  // test.
  const std::string secret = "Zebulon-Quartermain";
  // Saved first with another name, so the second save shows that the entry is replaced.
  json r = bridge.post("details_set", json::array({{{"first_name", "Sam"}}}));
  EXPECT_EQ(r["status"], "Your details are saved in your keyring.") << r;
  r = bridge.post("details_set", json::array({{{"first_name", secret}, {"postcode", "LS1 1AA"}}}));
  EXPECT_EQ(bridge.post("details_get", json::array())["details"]["first_name"], secret);
  // secret-tool looks the entry up without going through the program. The service and account
  // given here must match what the program stores, or the lookup prints nothing.
  std::string looked = run("secret-tool lookup service Vorlane/mydetails account Vorlane");
  EXPECT_EQ(json::parse(looked)["first_name"], secret) << looked;
  EXPECT_EQ(run("grep -r " + secret + " " + home.path().string() + " 2>/dev/null"), "") << "no value in any file";
  r = bridge.post("details_clear", json::array());
  EXPECT_EQ(r["status"], "Your saved details were deleted from this PC.");
  EXPECT_EQ(bridge.post("details_get", json::array())["saved"], false);
  EXPECT_EQ(run("secret-tool lookup service Vorlane/mydetails account Vorlane"), "");
}

TEST(MyDetailsNoKeyring, SavingSaysSoAndWritesNothing) {
  // Skips when the variable is set to anything, because that means a keyring session is expected.
  if (std::getenv("VELMORANT_KEYRING_TEST")) GTEST_SKIP() << "runs without a keyring";
  // Points D-Bus at a socket that doesn't exist, so no keyring can be reached even on a desktop
  // that runs one. It has to come before the first call that needs the bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  fixtures::TempHome home;
  use_details_store(nullptr);
  vm::Bridge bridge;
  json r = bridge.post("details_set", json::array({{{"first_name", "Quillon"}}}));
  EXPECT_EQ(r["error"],
            "There's no keyring on this PC to keep your details in, so nothing was saved. Start your desktop's "
            "keyring (such as GNOME Keyring) and try again.");
  // A missing keyring is an error only for saving; reading answers as if nothing had been saved.
  EXPECT_EQ(bridge.post("details_get", json::array())["saved"], false) << "reading gives the empty record";
  EXPECT_EQ(run("grep -r Quillon " + home.path().string() + " 2>/dev/null"), "");
}
