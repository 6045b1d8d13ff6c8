// The update check's rules and the updater against a fake relay on 127.0.0.1: what is offered,
// what is downloaded, and that a download failing any check leaves nothing behind.
#include "frame/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "fixtures.h"
#include "frame/brand.h"
#include "frame/bridge.h"
#include "frame/helpers.h"
#include "frame/settings.h"
#include "frame/window.h"
#include "base/errors.h"
#include "frame/updates.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace vm;

// ---- the rules ----

TEST(UpdateVersions, BothComparisons) {
  // The check and the updater compare through separate functions, so each row carries the expected
  // sign for both.
  struct Case {
    const char *a, *b;
    int check, updater;
  };
  // "1.2rc3" equals "1.23", as it does when letters are dropped and the digits left behind run
  // together. Missing parts count as zero ("2.0" and "2"), a fifth part still decides, and a
  // twenty-digit part, too large for a 64-bit integer, must still rank above 9.
  const Case cases[] = {
      {"v1.2", "1.2.0", 0, 0},     {"1.10", "1.9", 1, 1},     {"1.2rc3", "1.23", 0, 0},
      {"2.0", "2", 0, 0},          {" V0.1 ", "0.1.0", 0, 0}, {"0.2.0", "0.1.0", 1, 1},
      {"1.0.0.0.1", "1", 1, 1},    {"", "0", 0, 0},           {"99999999999999999999", "9", 1, 1},
      {"1.2.3.4", "1.2.3.5", -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::compare_check(c.a, c.b), c.check) << c.a << " / " << c.b;
    EXPECT_EQ(update::compare_versions(c.a, c.b), c.updater) << c.a << " / " << c.b;
    // Swapping the arguments must flip the sign, so the order of the two versions can't change who
    // is newer.
    EXPECT_EQ(update::compare_check(c.b, c.a), -c.check) << c.b << " / " << c.a;
  }
}

TEST(UpdateVersions, OnlyPlainVersionsNameFiles) {
  // A version becomes a folder name under the updates folder, so the rule is stricter than the
  // comparisons: "1.2rc3" compares well enough but may not name a path. The edges are four parts
  // against five and nine digits against ten.
  const std::pair<const char*, bool> cases[] = {
      {"1.2.3", true},          {"v1.2", true},     {" 0.2.0 ", true},  {"123456789.1", true},
      {"1.2.3.4", true},        {"1.2.3.4.5", false}, {"1234567890", false}, {"1..2", false},
      {"1.0/../../../Documents", false}, {"", false}, {"1.2rc3", false}, {"..", false}, {"1.2/", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(update::version_names_path(text), ok) << text;
}

TEST(UpdateAddresses, HttpsOrThisComputer) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/version", true},
      {"http://127.0.0.1:8080/version", true},
      {"http://[::1]:8080/version", true},
      {"http://localhost:9/x", true},
      {"http://example.com/version", false},
      {"http://127.0.0.1:@evil.example/f", false},
      {"http://127.0.0.1.evil.example/", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/x", false},
      {"", false},
      {"not an address", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(update::address_ok(url), ok) << url;
  // A relative name replaces the last path segment, so "version" gives way to "get.html" and
  // "relay/" stays.
  EXPECT_EQ(update::resolve("http://127.0.0.1:5/relay/version", "get.html"), "http://127.0.0.1:5/relay/get.html");
  // An absolute address comes back as it stands, even plain http to another host, which address_ok
  // refuses. Resolving is therefore no check, and the result still has to pass address_ok.
  EXPECT_EQ(update::resolve("https://a.example/v", "http://b.example/x"), "http://b.example/x");
}

TEST(UpdateSettings, OnlyFalseTurnsSelfInstallOff) {
  EXPECT_TRUE(auto_updates(json::object()));
  // None of these is the boolean false, so self-install stays on; the number 0 and the text
  // "false" don't count as a refusal.
  for (const json& v : {json(0), json(nullptr), json("false"), json(true), json::array()})
    EXPECT_TRUE(auto_updates({{"update_auto", v}})) << v.dump();
  EXPECT_FALSE(auto_updates({{"update_auto", false}}));
}

TEST(UpdateSettings, SnoozeHidesThatVersionForAWeek) {
  // Times are seconds passed in by the caller, so a fixed value keeps these rules independent of
  // the machine's clock.
  const double now = 1'800'000'000;
  const json s = {{"update_snoozed", {{"version", "2.0"}, {"at", now - 3600}}}};
  EXPECT_TRUE(snoozed(s, "2.0", now));
  EXPECT_FALSE(snoozed(s, "2.1", now));
  // The put-off was an hour before now, so this moment lies SNOOZE plus 3600 seconds after it,
  // past the end of the hiding period.
  EXPECT_FALSE(snoozed(s, "2.0", now + SNOOZE));
  EXPECT_FALSE(snoozed(json::object(), "2.0", now));
  // A put-off time after now (a clock set back, a copied settings file) would hide the version
  // for as long as the clock takes to catch up: it counts as never put off.
  EXPECT_FALSE(snoozed({{"update_snoozed", {{"version", "2.0"}, {"at", now + 60}}}}, "2.0", now));
}

TEST(UpdateSettings, AStampAfterNowCountsAsNever) {
  const double now = 1'800'000'000;
  struct Case {
    // Kept as json because a settings file can hold anything here: text and null must read as 0. A
    // negative number is not after now, so it is returned unchanged.
    json stamp;
    double read;
  } cases[] = {
      {now - 10, now - 10}, {now, now}, {now + 1, 0}, {now + 1e9, 0}, {json("soon"), 0}, {nullptr, 0}, {-5, -5},
  };
  for (const auto& c : cases) EXPECT_EQ(stamp_of(c.stamp, now), c.read) << c.stamp.dump();
}

TEST(UpdateSettings, ReportWithinThreeDays) {
  const double now = 1'800'000'000;
  const json at_hand = {{"version", "0.2.0"}, {"from", "0.1.0"}, {"at", now - 60}, {"notes", std::string(300, 'n')}};
  // The running version equals the recorded one, so the install worked, and the 300 letters of
  // notes are cut to 200.
  json r = install_report(at_hand, "0.2.0", now);
  EXPECT_EQ(r["updated"], "0.2.0");
  EXPECT_EQ(r["updated_notes"].get<std::string>().size(), 200u);
  // Still running 0.1.0 after an install of 0.2.0 was recorded means that it failed. The answer
  // then names the version that didn't arrive and carries no notes.
  EXPECT_EQ(install_report(at_hand, "0.1.0", now), json({{"update_failed", "0.2.0"}}));
  // The record is 60 seconds older than now, so at now + REPORT_WINDOW it is a minute past the
  // window and nothing is reported.
  EXPECT_EQ(install_report(at_hand, "0.2.0", now + REPORT_WINDOW), json::object());
  EXPECT_EQ(install_report({{"version", ""}, {"at", now}}, "0.2.0", now), json::object());
  EXPECT_EQ(install_report(nullptr, "0.2.0", now), json::object());
}

TEST(UpdateSettings, NotesCutByLetters) {
  const std::string notes = std::string(199, 'a') + "\xC3\xA9\xC3\xA9";  // 201 letters, the last two two bytes each
  // The cut keeps 199 one-byte letters and one two-byte letter, which is 200 letters in 201 bytes.
  // Cutting at 200 bytes would split that letter and leave invalid UTF-8.
  const json r = install_report({{"version", "1"}, {"at", 1.0}, {"notes", notes}}, "1", 2.0);
  EXPECT_EQ(r["updated_notes"], std::string(199, 'a') + "\xC3\xA9");
}

TEST(UpdateInstall, WhichCopiesInstallThemselves) {
  fixtures::TempHome home;
  const fs::path root = home / "lib";
  const fs::path copy = root / "0.1.0";
  fs::create_directories(copy / "ui");
  std::ofstream(copy / "brand.json") << "{}";
  const std::vector<std::string> keys{"key"};
  // The folder has everything but the "current" link beside it, and that link is what tells an
  // installed copy from a portable one.
  EXPECT_EQ(update::can_install(copy, keys).second, "not installed by the installer (the portable copy)");
  // The target is relative to the link's own folder, so "current" leads to root / "0.1.0".
  fs::create_directory_symlink("0.1.0", root / "current");
  EXPECT_EQ(update::can_install(copy, keys), std::make_pair(true, std::string()));
  EXPECT_EQ(update::can_install(copy, {}).second, "this copy has no key to check updates with");
  // The build file sits in the parent of the copy, so can_install has to look there too, and the
  // "current" link doesn't outweigh it.
  std::ofstream(root / "CMakeCache.txt") << "";
  EXPECT_EQ(update::can_install(copy, keys).second, "not a built app (a dev run)");
  fs::remove(root / "CMakeCache.txt");
  fs::remove(copy / "brand.json");
  EXPECT_EQ(update::can_install(copy, keys).second, "not a built app (a dev run)");
  // Only the verdict is checked for a path outside the test's home; the reason is left open.
  EXPECT_EQ(update::can_install("/usr/lib/velmorant", keys).first, false);
}

// ---- the updater against a fake relay ----

struct Key {
  // A fresh key pair for each object, so two Keys never verify each other's signatures. OpenSSL's
  // own free function is the deleter.
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free};
  std::string public_base64() const {
    unsigned char raw[32];
    // Goes in as the buffer's size and comes back as the number of bytes written; a raw Ed25519
    // public key has 32.
    size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(pkey.get(), raw, &n);
    return base64(std::string_view(reinterpret_cast<char*>(raw), n));
  }
  std::string sign(const std::string& text) const {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes the message itself, so no digest may be named here, and the text must be
    // signed in one EVP_DigestSign call rather than through updates.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return base64(std::string_view(reinterpret_cast<char*>(sig), n));
  }
};

std::string sha256_hex(const std::string& bytes) {
  unsigned char md[32];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  // The high half of each byte comes first: 0x3f gives d[3] and d[15], "3f". The digits are lower
  // case.
  for (unsigned i = 0; i < n; ++i) out += {d[md[i] >> 4], d[md[i] & 15]};
  return out;
}

struct Member {
  // The defaults describe a plain file with mode 0644, so most rows need only a name and a
  // content.
  Member(std::string n, std::string c, mode_t t = AE_IFREG, mode_t m = 0644, std::string l = "")
      : name(std::move(n)), content(std::move(c)), type(t), mode(m), link(std::move(l)) {}
  std::string name;
  std::string content;
  mode_t type;
  mode_t mode;
  std::string link;  // for AE_IFLNK
};

// A complete update that passes the checks, which tests then spoil in one place. The order
// matters: the "no program" case erases the second entry, so the program must stay there.
std::vector<Member> good_members(const std::string& version = "0.2.0", const std::string& name = "Velmorant") {
  const std::string top = "Velmorant-" + version + "/";
  return {{top, "", AE_IFDIR, 0755},
          {top + "velmorant", "#!/bin/sh\necho " + version + "\n", AE_IFREG, 0755},
          {top + "brand.json", json({{"name", name}, {"version", version}}).dump()},
          {top + "ui/", "", AE_IFDIR, 0755},
          {top + "ui/index.html", "<!doctype html>"}};
}

// Packs the members through a scratch file, overwritten at each call. The tests pass the home
// folder itself, not the updates folder, so the file never shows up in left().
std::string tarball(const std::vector<Member>& members, const fs::path& scratch) {
  const fs::path file = scratch / "made.tar.gz";
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, file.c_str());
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.mode);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
    if (m.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
    // The size must be set before the header is written, because libarchive accepts only as many
    // data bytes as the header announced. Folders, links and devices carry none.
    archive_entry_set_size(e, m.type == AE_IFREG ? static_cast<la_int64_t>(m.content.size()) : 0);
    archive_write_header(a, e);
    if (m.type == AE_IFREG) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and the gzip trailer, so the file must not be read
  // before this.
  archive_write_close(a);
  archive_write_free(a);
  return *read_file(file);
}

// Serves /u.tar.gz: its body, then `padding` zero bytes, each 64 KiB piece after `pause_ms`;
// counts the bytes that went out.
class FakeRelay {
 public:
  FakeRelay() {
    server_.Get("/u.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      ++gets;
      // Copied, then captured by value below, because the content provider runs after this handler
      // has returned. The local name hides the member inside the handler.
      const std::string body = this->body;
      // This total is what the relay announces as the length, so padding makes the response longer
      // than the body that offer() measured.
      const size_t total = body.size() + padding;
      res.set_content_provider(total, "application/gzip",
                               [this, body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                                 const size_t n = std::min<size_t>(length, 65536);
                                 std::string piece(n, '\0');
                                 // Past the end of the body the piece keeps its zero bytes, and
                                 // these are the padding.
                                 for (size_t i = 0; i < n && offset + i < body.size(); ++i) piece[i] = body[offset + i];
                                 // The write fails once the client has hung up. Returning false
                                 // ends the response, and only pieces that were accepted are added
                                 // to sent.
                                 if (!sink.write(piece.data(), n)) return false;
                                 sent += n;
                                 return true;
                               });
    });
    server_.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", redirect);
    });
    // The system picks a free port. Binding before the thread starts means port_ is set before any
    // url() is built, and the wait below keeps tests from going on before the server runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~FakeRelay() {
    // Stopping makes the listening call return so that the thread can be joined; destroying a
    // thread that is still joinable would end the process.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path = "/u.tar.gz") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The plain fields here are read on server threads without a lock, so set them only while no
  // request is running. The counters are atomic because those threads write them.
  std::string body;
  size_t padding = 0;
  int pause_ms = 0;
  std::string redirect;
  std::atomic<uint64_t> sent = 0;
  std::atomic<int> gets = 0;

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Each test gets its own home, key and relay. Several Updater objects made over the same folder
// stand for successive runs of the app.
class UpdaterTest : public ::testing::Test {
 protected:
  // Builds the layout that can_install accepts: a version folder with brand.json and a "current"
  // link beside it. The updates folder is not created, so a first download starts without one.
  void SetUp() override {
    root = home / ".local/lib/velmorant";
    app = root / "0.1.0";
    fs::create_directories(app);
    std::ofstream(app / "brand.json") << json({{"name", "Velmorant"}, {"version", "0.1.0"}}).dump();
    fs::create_directory_symlink("0.1.0", root / "current");
    folder = home / ".vorlane/updates";
  }

  // The current version can differ from the app folder's name; setup("0.2.0") plays the first run
  // after an update.
  update::UpdaterSetup setup(const std::string& current = "0.1.0") const {
    update::UpdaterSetup s;
    s.current = current;
    s.app = app;
    s.folder = folder;
    s.keys = {key.public_base64()};
    s.name = "Velmorant";
    s.stem = "Velmorant";
    s.program = "velmorant";
    // This program exits at once with success, so handing over to the helper counts as started
    // while nothing gets installed.
    s.helper = "/bin/true";
    return s;
  }

  // The manifest's fields for the body the relay serves, signed for `version`.
  json offer(const std::string& version = "0.2.0") {
    // Hash and size are taken from the body at this moment. Set the relay's body first; changing
    // it afterwards makes the offer and the download disagree, which some tests want.
    const std::string sha = sha256_hex(relay.body);
    return {{"version", version},
            {"file", relay.url()},
            {"sha256", sha},
            {"size", relay.body.size()},
            {"signature", key.sign(update::statement("Velmorant", version, sha, relay.body.size()))}};
  }

  // The download goes on after start returns, so the status is read only after join, when the
  // outcome is settled.
  json fetched(update::Updater& up, const json& info) {
    up.start(info);
    up.join();
    return up.status();
  }

  // Whatever an attempt left in the updates folder, install.log aside.
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    // A missing updates folder sets this error instead of throwing, and the list is then empty.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.path().filename() != "install.log") names.push_back(e.path().filename().string());
    return names;
  }

  fixtures::TempHome home;
  fs::path root, app, folder;
  Key key;
  // Declared last and so destroyed first: the server stops before the home and the key go away.
  FakeRelay relay;
};

TEST_F(UpdaterTest, StartRefusesWhatItCannotFetch) {
  relay.body = tarball(good_members(), home.path());
  update::Updater up(setup());
  // Replaces fields of a valid offer and returns the reason for a refusal, or else the state, so
  // "downloading" means that the offer was accepted. The join keeps one attempt from running into
  // the next.
  auto why = [&](json change) {
    json info = offer();
    info.update(change);
    json state = up.start(info);
    up.join();
    return state.value("state", "") == "unavailable" ? state.value("why", "") : state.value("state", "");
  };
  const std::string none = "the relay gave no file to install";
  // One byte over the limit. The last case of this group shows that 900000000 itself is still
  // accepted.
  EXPECT_EQ(why({{"size", 900000001}}), none);
  EXPECT_EQ(why({{"sha256", std::string(63, 'a')}}), none);
  EXPECT_EQ(why({{"size", 1.5}}), none);
  // A size must be a whole number in the JSON; the fraction above and this text are refused, not
  // converted.
  EXPECT_EQ(why({{"size", "100"}}), none);
  EXPECT_EQ(why({{"file", "http://example.com/u.tar.gz"}}), none);
  EXPECT_EQ(why({{"file", "http://127.0.0.1:@evil.example/u.tar.gz"}}), none);
  EXPECT_EQ(why({{"version", "1.0/../../../Documents"}}), none);
  // "0.1" equals the running 0.1.0 once missing parts count as zero, so it is well formed but not
  // newer.
  EXPECT_EQ(why({{"version", "0.1"}}), "not newer");
  // The relay has no such path, so this download fails later. Only the answer given at the start
  // is checked here.
  EXPECT_EQ(why({{"size", 900000000}, {"file", relay.url("/nothing")}}), "downloading");

  update::Updater same(setup("2"));
  json info = offer("2.0");
  EXPECT_EQ(same.start(info).value("why", ""), "not newer");
  auto dev = setup();
  // Without an app folder there is nothing to replace, and that reason is given even for a valid
  // offer.
  dev.app.reset();
  EXPECT_EQ(update::Updater(dev).start(offer()).value("why", ""), "not a built app (a dev run)");
}

TEST_F(UpdaterTest, FetchesChecksAndRestores) {
  relay.body = tarball(good_members(), home.path());
  fs::create_directories(folder);
  // What a killed run and an older version left.
  for (const char* name : {"Velmorant-0.2.0.tar.gz.part", "Velmorant-0.2.0.tar.gz.1a2b3c4d.tmp", "Velmorant-0.1.5.tar.gz"})
    std::ofstream(folder / name) << "old";
  // The log is the one old file that must outlive both the clean-up around a download and the one
  // after an install.
  std::ofstream(folder / "install.log") << "earlier\n";
  {
    update::Updater up(setup());
    const json state = fetched(up, offer());
    ASSERT_EQ(state, json({{"state", "ready"}, {"version", "0.2.0"}})) << state.dump();
    EXPECT_TRUE(fs::is_regular_file(folder / "0.2.0/velmorant"));
    EXPECT_EQ(fs::status(folder / "0.2.0/velmorant").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(up.ready()["kind"], "linux");
    std::vector<std::string> names = left();
    std::sort(names.begin(), names.end());
    // The unpacked folder, its archive and the record stay together, since a later run restores
    // the update from them. The three old files are gone.
    EXPECT_EQ(names, (std::vector<std::string>{"0.2.0", "Velmorant-0.2.0.tar.gz", "ready.json"}));
    // Asking again joins what is there.
    EXPECT_EQ(up.start(offer())["state"], "ready");
    EXPECT_EQ(relay.gets, 1);
  }
  {
    update::Updater next(setup());
    // Restores the finished update from the folder. The request count stays at 1 below, so neither
    // this nor the repeated offer downloads again.
    next.startup();
    EXPECT_EQ(next.status()["state"], "ready");
    EXPECT_EQ(fetched(next, offer())["state"], "ready");
    EXPECT_EQ(relay.gets, 1);
  }
  {
    // The installed version's first run clears what the update left.
    update::Updater installed(setup("0.2.0"));
    installed.startup();
    EXPECT_EQ(installed.status()["state"], "idle");
    EXPECT_TRUE(left().empty());
    EXPECT_TRUE(fs::exists(folder / "install.log"));
  }
}

TEST_F(UpdaterTest, AReadyRecordCountsOnlyWhenItVerifies) {
  relay.body = tarball(good_members(), home.path());
  {
    update::Updater up(setup());
    ASSERT_EQ(fetched(up, offer())["state"], "ready");
  }
  // The good record, from which each row below spoils a single field.
  json rec = json::parse(*read_file(folder / "ready.json"));
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"version", "0.2.0/../../x"}, {"install", "/tmp"}, {"size", "1"}, {"signature", "AAAA"}}) {
    json bad = rec;
    bad[key] = value;
    std::ofstream(folder / "ready.json", std::ios::trunc) << bad.dump();
    update::Updater next(setup());
    next.startup();
    EXPECT_EQ(next.status()["state"], "idle") << key;
    EXPECT_FALSE(fs::exists(folder / "ready.json")) << key;
    // The record's "install" field names /tmp in one row. Clearing a bad record must not delete
    // whatever path it holds.
    EXPECT_TRUE(fs::exists("/tmp")) << key;
    std::ofstream(folder / "ready.json", std::ios::trunc) << rec.dump();
    fs::create_directories(folder / "0.2.0");
  }
}

TEST_F(UpdaterTest, EveryFailedCheckKeepsNothing) {
  Key other;
  const std::string top = "Velmorant-0.2.0/";
  struct Case {
    const char* what;
    // Edits the archive before it is hashed and signed, so the signature holds and the contents
    // are what fails. A null function leaves things as they are.
    std::function<void(std::vector<Member>&)> members;
    // Edits the offer or the relay after signing, for the checks that come before unpacking.
    std::function<void(json&, FakeRelay&)> change;
    std::string error;
  };
  auto with = [](Member m) { return [m](std::vector<Member>& ms) { ms.push_back(m); }; };
  // Signs the offer again from its present hash and size. The wrong-hash row needs this: with the
  // old signature it could fail on the signature instead of on the hash.
  auto signed_for = [this](json& info, const std::string& version, const Key& k) {
    info["signature"] = k.sign(update::statement("Velmorant", version, info["sha256"], info["size"]));
  };
  const std::vector<Case> cases = {
      {"short", nullptr, [](json&, FakeRelay& r) { r.body.resize(r.body.size() / 2); },
       "the download stopped early ("},
      {"wrong hash", nullptr,
       [&](json& info, FakeRelay&) {
         info["sha256"] = std::string(64, 'a');
         signed_for(info, "0.2.0", key);
       },
       "the download doesn't match its SHA-256 - not installing it"},
      {"other key", nullptr, [&](json& info, FakeRelay&) { signed_for(info, "0.2.0", other); },
       "its signature doesn't verify - not installing it"},
      {"another version's statement", nullptr, [&](json& info, FakeRelay&) { signed_for(info, "0.1.5", key); },
       "its signature doesn't verify - not installing it"},
      {"dot dot", with({top + "../x", "x"}), nullptr, "the update holds a name outside its folder (" + top + "../x)"},
      {"absolute", with({"/tmp/x", "x"}), nullptr, "the update holds a name outside its folder (/tmp/x)"},
      {"link", with({top + "ui/l", "", AE_IFLNK, 0777, "/etc/passwd"}), nullptr, "the update holds a link ("},
      {"device", with({top + "null", "", AE_IFCHR, 0666}), nullptr, "no file or folder ("},
      {"two tops", with({"Other/x", "x"}), nullptr, "the update has more than one top folder"},
      {"another app", [](std::vector<Member>& ms) { ms = good_members("0.2.0", "Somebody"); }, nullptr,
       "it's a different app (Somebody)"},
      {"another version",
       [&](std::vector<Member>& ms) {
         ms = good_members("0.3.0");
         // Renames the top folder from 0.3.0 to 0.2.0, so that brand.json is the only place left
         // naming the other version.
         for (auto& m : ms) m.name.replace(0, std::string("Velmorant-0.3.0").size(), "Velmorant-0.2.0");
       },
       nullptr, "it says version 0.3.0, not 0.2.0"},
      {"no program", [](std::vector<Member>& ms) { ms.erase(ms.begin() + 1); }, nullptr,
       "the update has no program file"},
  };
  for (const auto& c : cases) {
    std::vector<Member> members = good_members();
    if (c.members) c.members(members);
    // The order is fixed: pack the archive, make the offer from it, then apply the change to that
    // offer.
    relay.body = tarball(members, home.path());
    json info = offer();
    if (c.change) c.change(info, relay);
    update::Updater up(setup());
    const json state = fetched(up, info);
    EXPECT_EQ(state["state"], "failed") << c.what;
    EXPECT_NE(state.value("error", "").find(c.error), std::string::npos) << c.what << ": " << state.dump();
    // The rows share one updates folder, so it has to be empty after each; anything left behind
    // would also show up in the next row.
    EXPECT_TRUE(left().empty()) << c.what << ": " << json(left()).dump();
    EXPECT_TRUE(up.ready().is_null()) << c.what;
  }
}

TEST_F(UpdaterTest, ExcessBytesFailAtOnce) {
  relay.body = tarball(good_members(), home.path());
  // Made before the padding is set, so the signed size covers the archive alone.
  const json info = offer();
  relay.padding = 256u << 20;  // far more than said, sent only as fast as it is read
  update::Updater up(setup());
  const json state = fetched(up, info);
  EXPECT_EQ(state["error"], "the download is bigger than the relay said");
  // The bound is loose because pieces already accepted by the socket count as sent even if the
  // client never reads them. It still shows that most of the 256 MiB never went out.
  EXPECT_LT(relay.sent.load(), 64u << 20);
  EXPECT_TRUE(left().empty());
}

TEST_F(UpdaterTest, RedirectsAreCheckedEachTime) {
  relay.body = tarball(good_members(), home.path());
  json info = offer();
  // The address is not part of the signed statement, so it can be swapped without signing again.
  info["file"] = relay.url("/moved");
  relay.redirect = "http://example.com/u.tar.gz";
  update::Updater up(setup());
  EXPECT_EQ(fetched(up, info)["error"], "the download was sent on to an address that isn't safe");
  // The same updater may try again after a failure, and this time the redirect leads back to the
  // loopback address.
  relay.redirect = relay.url();
  EXPECT_EQ(fetched(up, info)["state"], "ready");
}

TEST_F(UpdaterTest, ASecondStartJoinsTheRunningDownload) {
  relay.body = tarball(good_members(), home.path());
  // The body is a little over four pieces of 64 KiB, so it goes out in five, each after 300 ms.
  // That is about 1.5 seconds, enough for the further starts to find the download running.
  relay.pause_ms = 300;
  relay.body += std::string(4 * 65536, 'x');  // several slow pieces; the hash then fails, as it should
  json slow = offer();
  update::Updater up(setup());
  EXPECT_EQ(up.start(slow)["state"], "downloading");
  const json again = up.start(slow);
  EXPECT_EQ(again["state"], "downloading");
  EXPECT_EQ(again["version"], "0.2.0");
  // Even a newer version doesn't replace a running download; the answer still names the one under
  // way.
  EXPECT_EQ(up.start(offer("0.3.0"))["version"], "0.2.0");
  up.join();
  EXPECT_EQ(relay.gets, 1);
}

TEST_F(UpdaterTest, TheHelperStartsOnceAndOnlyWhenReady) {
  relay.body = tarball(good_members(), home.path());
  update::Updater up(setup());
  // Nothing has been fetched yet, so there is nothing to hand over.
  EXPECT_FALSE(up.install_on_exit(false));
  ASSERT_EQ(fetched(up, offer())["state"], "ready");
  EXPECT_TRUE(up.install_on_exit(false));
  EXPECT_FALSE(up.install_on_exit(false));
  auto broken = setup();
  // Starting a program that doesn't exist must come back as false, not as a hand-over that seems
  // to have worked.
  broken.helper = home / "no-such-program";
  update::Updater other(broken);
  other.startup();
  EXPECT_FALSE(other.install_on_exit(false));
}

// The window's close hands over only what an updater of this run holds, once; the next check
// reports the outcome once.
TEST_F(UpdaterTest, OnlyAnUpdaterMadeThisRunHandsOver) {
  relay.body = tarball(good_members(), home.path());
  {
    update::Updater up(setup());
    ASSERT_EQ(fetched(up, offer())["state"], "ready");
  }
  Bridge bridge;
  auto* updates = bridge.feature<UpdateOps>();
  ASSERT_NE(updates, nullptr);
  updates->use_setup(setup());
  // The finished update is on disk, but this Bridge has not made an updater yet. The status call
  // below makes one, which restores it.
  EXPECT_FALSE(updates->update_on_exit(false));
  EXPECT_EQ(updates->update_status()["state"], "ready");
  // Turning self-install off holds back the hand-over even though the update is ready, and doesn't
  // use it up: it succeeds once the setting is on again.
  change_settings([](json& s) { s["update_auto"] = false; });
  EXPECT_FALSE(updates->update_on_exit(false));
  change_settings([](json& s) {
    s["update_auto"] = true;
    s["update_notes"] = "Notes.";
  });
  EXPECT_TRUE(updates->update_on_exit(false));
  EXPECT_FALSE(updates->update_on_exit(false));
  const json installing = load_settings()["update_installing"];
  EXPECT_EQ(installing["version"], "0.2.0");
  // The version comes from the running build's brand, not from the setup's current version.
  EXPECT_EQ(installing["from"], brand().version);
  EXPECT_EQ(installing["notes"], "Notes.");

  setenv("VORLANE_UPDATE_URL", "", 1);
  // The helper did nothing, so the running version isn't the recorded 0.2.0 and the install counts
  // as failed. This is reported even with checks turned off, and the second call shows that it is
  // told only once.
  EXPECT_EQ(updates->update_check(false), json({{"enabled", false}, {"update_failed", "0.2.0"}}));
  EXPECT_EQ(updates->update_check(false), json({{"enabled", false}}));
  // The environment belongs to the whole process, so the variable must go before other tests run.
  unsetenv("VORLANE_UPDATE_URL");
}

// A window that answers nothing and counts the closes it was asked for.
struct ClosingWindow : Window {
  std::vector<std::string> open_dialog(const std::vector<FileType>&, bool) override { return {}; }
  std::optional<std::string> folder_dialog() override { return std::nullopt; }
  std::optional<std::string> save_dialog(const std::string&, const std::string&, const std::vector<FileType>&) override {
    return std::nullopt;
  }
  bool confirm(const std::string&, const std::string&) override { return false; }
  void evaluate(const std::string&) override {}
  void restore() override {}
  void to_front() override {}
  void set_fullscreen(bool) override {}
  void close_now() override { ++closed; }
  // Atomic so that the test can poll it while the close is made from another thread.
  std::atomic<int> closed = 0;
};

TEST_F(UpdaterTest, RestartNowHandsOverAndClosesTheWindowWithoutAsking) {
  ClosingWindow window;
  {
    Bridge early({}, &window);
    auto* updates = early.feature<UpdateOps>();
    updates->use_setup(setup());
    try {
      updates->update_restart();
      // Reached only if no error was thrown, so a restart that wrongly succeeds fails the test.
      ADD_FAILURE() << "no update is ready";
    } catch (const UserError& e) {
      EXPECT_STREQ(e.what(), "The new version isn't ready yet.");
    }
  }
  relay.body = tarball(good_members(), home.path());
  {
    update::Updater up(setup());
    ASSERT_EQ(fetched(up, offer())["state"], "ready");
  }
  // A second Bridge, because the update was finished after the first one had already looked and
  // found nothing.
  Bridge bridge({}, &window);
  auto* updates = bridge.feature<UpdateOps>();
  updates->use_setup(setup());
  EXPECT_EQ(updates->update_restart(), json({{"ok", true}}));
  // The close may come after update_restart has answered, so the test waits for it before checking
  // that it happened exactly once.
  EXPECT_TRUE(fixtures::eventually([&] { return window.closed > 0; }));
  EXPECT_EQ(window.closed, 1);
  EXPECT_EQ(load_settings()["update_installing"]["version"], "0.2.0");
}

}  // namespace
