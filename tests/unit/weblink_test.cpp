// Web links: the address rules, which addresses count as this computer's own network, the
// names downloads are saved under, titles, and a download whose connection was pinned.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/errors.h"
#include "fixtures.h"
#include "intake/weblink.h"
#include "net/addresses.h"

namespace fs = std::filesystem;
namespace wl = vm::intake::weblink;
using vm::UserError;
using json = nlohmann::json;

namespace {

// Folds both outcomes of normalise into one string, so a single table can list accepted addresses
// and refusals side by side. The "! " prefix keeps a refusal from passing for a returned address.
// Only UserError is turned into text; another exception type escapes and fails the test.
std::string sentence_of(const std::string& text) {
  try {
    return wl::normalise(text);
  } catch (const UserError& e) {
    return std::string("! ") + e.what();
  }
}

// The system's name service replaced for one test.
struct FakeNames {
  // The lambda holds its own copy of the table, so the resolver doesn't depend on the
  // constructor's argument staying alive. The lookup matches the key exactly, letter case
  // included, and a host missing from the table throws LookupFailed, as a failed real lookup
  // would.
  explicit FakeNames(std::map<std::string, std::vector<std::string>> names) {  // NOLINT
    vm::net::set_resolver([names](const std::string& host) {
      auto it = names.find(host);
      if (it == names.end()) throw vm::net::LookupFailed("no such name");
      return it->second;
    });
  }
  // Runs however the test ends, an early return from a failed ASSERT included, so the fake names
  // don't leak into the next test.
  ~FakeNames() { vm::net::set_resolver(nullptr); }
};

// Switches a process-wide setting for one scope. The destructor sets it to false rather than to
// its earlier value, so two of these must not be nested: the inner one would end the outer one's
// effect.
struct LoopbackPublic {
  explicit LoopbackPublic(bool on) { vm::net::count_loopback_as_public(on); }
  ~LoopbackPublic() { vm::net::count_loopback_as_public(false); }
};

}  // namespace

TEST(WebLink, PastedTextBecomesAnAddressOrTheSentence) {
  const char* not_web = "! That doesn't look like a web address - check it and try again.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.com/report.pdf", "https://example.com/report.pdf"},
      {"  <\"Example.COM/A?b=1#part\">  ", "https://Example.COM/A?b=1"},
      {"HTTP://example.com", "http://example.com/"},
      {"localhost:3000", "https://localhost:3000/"},
      {"example.com:8443/x", "https://example.com:8443/x"},
      {"https://[::1]:8080/a", "https://[::1]:8080/a"},
      {"https://bank.example@127.0.0.1/", "https://bank.example@127.0.0.1/"},
      {"10.0.0.1", "https://10.0.0.1/"},
      {"", "! Paste a web address first."},
      {" '' ", "! Paste a web address first."},
      {"ftp://example.com/file.pdf", "! Only web addresses (starting https://) can be opened this way."},
      {"mailto:someone@example.com", "! Only web addresses (starting https://) can be opened this way."},
      {"intranet", not_web},
      {"https:///path", not_web},
      {"exa mple.com/x", not_web},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(sentence_of(text), want) << text;
}

TEST(WebLink, OnlyGloballyReachableAddressesArePublic) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"8.8.8.8", true},        {"172.32.0.1", true},      {"2606:4700::1111", true},
      {"127.0.0.1", false},     {"127.8.9.10", false},     {"10.1.2.3", false},
      {"172.16.0.1", false},    {"172.31.255.255", false}, {"192.168.1.1", false},
      {"0.0.0.0", false},       {"0.1.2.3", false},        {"100.64.0.1", false},
      {"169.254.169.254", false}, {"240.0.0.1", false},    {"255.255.255.255", false},
      {"224.0.0.251", false},   {"192.0.2.7", false},      {"198.18.0.1", false},
      {"::1", false},           {"::", false},             {"fc00::1", false},
      {"fd12:3456::1", false},  {"fe80::1%eth0", false},   {"ff02::1", false},
      {"::ffff:192.168.1.1", false}, {"::ffff:8.8.8.8", true}, {"::127.0.0.1", false},
      {"64:ff9b::a00:1", false}, {"64:ff9b::808:808", true}, {"2002:c0a8:0101::1", false},
      {"2002:0808:0808::1", true}, {"2001:db8::1", false},  {"[::1]", false},
      {"not an address", false},
  };
  for (const auto& [address, global] : cases) EXPECT_EQ(vm::net::is_global(address), global) << address;
  LoopbackPublic on(true);
  EXPECT_TRUE(vm::net::is_global("127.0.0.1"));
  EXPECT_TRUE(vm::net::is_global("::ffff:127.0.0.1"));
  EXPECT_FALSE(vm::net::is_global("10.0.0.1")) << "the test switch leaves every other range private";
  EXPECT_TRUE(wl::is_private("localhost")) << "names stay private";
}

TEST(WebLink, APrivateHostIsFoundByNameOrByAnyOfItsAddresses) {
  FakeNames names({{"mixed.example", {"93.184.216.34", "10.0.0.5"}},
                   {"public.example", {"93.184.216.34", "2606:2800:220:1::1"}},
                   {"printer.example", {"::ffff:192.168.0.20"}}});
  // One private address among several is enough, even when a public one is listed first.
  EXPECT_TRUE(wl::is_private("mixed.example"));
  EXPECT_FALSE(wl::is_private("public.example"));
  // The fake table knows only the lower-case spelling, so this also shows that the host is
  // lower-cased before it is looked up.
  EXPECT_TRUE(wl::is_private("PRINTER.example"));
  // None of these is in the fake table, and a failed lookup counts as not private, so a true
  // result can only come from the name itself.
  for (const char* name : {"localhost", "LocalHost.", "box.local", "router.lan", "nas.home", "a.localhost"})
    EXPECT_TRUE(wl::is_private(name)) << name;
  EXPECT_FALSE(wl::is_private("missing.example")) << "a name that can't be looked up is not private";
  // ...but a fetch of it stops at once rather than letting the client look it up again.
  try {
    wl::checked_addresses("missing.example", false);
    FAIL() << "no address";
  } catch (const UserError& e) {
    EXPECT_STREQ(e.what(), wl::kCantBeFound);
  }
  EXPECT_THROW(wl::checked_addresses("mixed.example", false), wl::PrivateAddress);
  // With true as the second argument the private address no longer throws, and both addresses are
  // returned.
  EXPECT_EQ(wl::checked_addresses("mixed.example", true).size(), 2u);
}

TEST(WebLink, TheHostCheckedIsTheOneConnectedTo) {
  // Curl's own reading of the address: the user name before "@" is not the host.
  EXPECT_EQ(wl::host_of("https://bank.example@127.0.0.1/"), "127.0.0.1");
  // The brackets and the port are stripped, leaving the bare form that the address checks accept.
  EXPECT_EQ(wl::host_of("https://[::ffff:192.168.1.1]:8080/"), "::ffff:192.168.1.1");
  // %6c is "l" and %6f is "o", so the host has to be decoded before it is judged.
  EXPECT_EQ(wl::host_of("https://%6c%6fcalhost/"), "localhost");
  EXPECT_TRUE(wl::is_private(wl::host_of("https://localhost./x")));
}

TEST(WebLink, DownloadNames) {
  const std::string long_stem(200, 'a');
  // With no usable name in the header, the last part of the URL path is used, and the host when
  // that is empty. A known ending like .php is replaced, but the ".2" of "v1.2" is kept as part of
  // the name. filename* wins over filename unless its charset is unknown. Slashes, colons and
  // control characters become spaces. The "\x01" literal is split because a hex escape would
  // swallow the "b" after it.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "https://example.com/files/download.php", "download.pdf"},
      {"", "https://example.com/Annual%20Report.PDF", "Annual Report.PDF"},
      {"", "https://example.com/report", "report.pdf"},
      {"", "https://example.com/v1.2", "v1.2.pdf"},
      {"", "https://example.com/", "example.com.pdf"},
      {"attachment; filename=\"bill.pdf\"", "https://example.com/get", "bill.pdf"},
      {"attachment; filename=\"fallback.pdf\"; filename*=UTF-8''R%C3%A9sum%C3%A9.pdf", "https://e.com/x", "Résumé.pdf"},
      {"attachment; filename=\"../../etc/passwd\"", "https://example.com/x", "etc passwd.pdf"},
      {"inline; filename=\"a\x01" "b:c.pdf\"", "https://example.com/x", "a b c.pdf"},
      {"attachment; filename=\"...\"", "https://example.com/x", "example.com.pdf"},
      {"", "https://example.com/" + long_stem + ".pdf", std::string(150, 'a') + ".pdf"},
      // The charset RFC 5987 names is honoured: these are Latin-1 bytes, not UTF-8.
      {"attachment; filename*=iso-8859-1''r%E9sum%E9%20%FCber.pdf", "https://e.com/x", "résumé über.pdf"},
      {"attachment; filename*=ISO-8859-1'fr'caf%E9.pdf", "https://e.com/x", "café.pdf"},
      {"attachment; filename=\"plain.pdf\"; filename*=no-such-set''%E9.pdf", "https://e.com/x", "plain.pdf"},
  };
  for (const auto& [disposition, url, want] : cases) EXPECT_EQ(wl::pdf_name(disposition, url), want) << url;
}

// A Linux name holds 255 bytes: a long name in a script of three bytes a letter is cut by bytes,
// between letters, with room left for " (12)" and the partial file's ending.
TEST(WebLink, LongNamesInAnyScriptFitALinuxName) {
  // The stems are 420, 400 and 480 bytes long. The first has only 140 letters, so a limit counted
  // in letters, like the 150 seen above, would let it through whole.
  std::string chinese, accented, mixed;
  for (int i = 0; i < 140; ++i) chinese += "\u6587";     // 3 bytes each
  for (int i = 0; i < 200; ++i) accented += "\u00e9";   // 2 bytes each
  for (int i = 0; i < 120; ++i) mixed += "a\u6587";      // 1 and 3 bytes
  for (const std::string& stem : {chinese, accented, mixed}) {
    std::string name = wl::pdf_name("attachment; filename*=UTF-8''" + stem + ".pdf", "https://e.com/x");
    // An ASSERT, because the size() - 4 below would wrap around on a shorter name.
    ASSERT_GE(name.size(), 4u);
    EXPECT_EQ(name.substr(name.size() - 4), ".pdf");
    EXPECT_LE(name.size() - 4, wl::NAME_BYTES) << name;
    // When a three-byte letter doesn't fit, at most two bytes are left unused, so a correct cut
    // stays above this bound.
    EXPECT_GT(name.size() - 4, wl::NAME_BYTES - 4) << "cut no more than one letter short";
    // rfind with position 0 looks only at the start, which makes this a "starts with" test.
    EXPECT_EQ(stem.rfind(name.substr(0, name.size() - 4), 0), 0u) << "a start of the name, whole letters only";
    // The two endings take 5 and 13 bytes, so the name with its ".pdf" may have at most 237.
    EXPECT_LE(name.size() + std::string(" (12)").size() + std::string(".4194304.part").size(), 255u);
  }
}

TEST(WebLink, PageTitles) {
  // Runs of white space shrink to one space, entities are decoded in named, decimal and hex form,
  // and the title is cut at 120 characters. A byte that isn't valid UTF-8 becomes U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<html><head><title>Report 2026</title></head>", "Report 2026"},
      {"<TITLE lang=\"en\">\n  Fish &amp; Chips\n  &#8211; menu&#x21;</TITLE>", "Fish & Chips \u2013 menu!"},
      {"<html><body>no title here</body></html>", ""},
      {"<title>" + std::string(300, 'x') + "</title>", std::string(120, 'x')},
      {"<title>caf\xe9</title>", "caf\uFFFD"},
  };
  for (const auto& [html, want] : cases) EXPECT_EQ(wl::page_title(html), want) << html;
}

TEST(WebLink, AFetchConnectsOnlyToTheAddressItChecked) {
  fixtures::TempHome home;
  httplib::Server server;
  // 3016 bytes in all, which is over the limit of 1000 set for the last fetch below.
  const std::string pdf = "%PDF-1.4\n" + std::string(3000, 'x') + "\n%%EOF\n";
  server.Get("/a.pdf", [&](const httplib::Request&, httplib::Response& res) { res.set_content(pdf, "application/pdf"); });
  server.Get("/page", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!DOCTYPE html><title>Hello</title>", "text/html");
  });
  // Binding before the thread starts makes the port known here, and letting the system choose it
  // avoids clashes with other programs.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The server listens on loopback, which otherwise counts as private.
  LoopbackPublic on(true);
  // The system cannot resolve a .invalid name: it is reached only because the checked address
  // was pinned for the connection.
  FakeNames names({{"files.invalid", std::vector<std::string>{"127.0.0.1"}}});
  json r = wl::fetch("http://files.invalid:" + std::to_string(port) + "/a.pdf", home.path() / "Downloads");
  EXPECT_EQ(r["kind"], "pdf");
  EXPECT_EQ(r["bytes"], pdf.size());
  EXPECT_EQ(fs::path(r["path"].get<std::string>()), home.path() / "Downloads" / "a.pdf");
  EXPECT_EQ(fixtures::run("cat '" + r["path"].get<std::string>() + "'"), pdf);
  // A second download of the same name leaves the first file alone and takes a numbered name.
  json again = wl::fetch("http://files.invalid:" + std::to_string(port) + "/a.pdf", home.path() / "Downloads");
  EXPECT_EQ(fs::path(again["path"].get<std::string>()).filename(), "a (2).pdf");
  json page = wl::fetch("http://files.invalid:" + std::to_string(port) + "/page", home.path() / "Downloads");
  EXPECT_EQ(page["kind"], "webpage") << page.dump();
  EXPECT_EQ(page["title"], "Hello");
  // Caps on the size: what was written is taken away again.
  try {
    wl::fetch("http://files.invalid:" + std::to_string(port) + "/a.pdf", home.path() / "small", false, 1000);
    FAIL() << "over the limit";
  } catch (const UserError& e) {
    // Both figures read 0 because 3016 and 1000 bytes are each far below one megabyte.
    EXPECT_EQ(std::string(e.what()), "That PDF is too big to download here (0 MB; the limit is 0 MB).");
  }
  // The folder may never have been made; exists is asked first because is_empty throws on a
  // missing path.
  EXPECT_TRUE(!fs::exists(home.path() / "small") || fs::is_empty(home.path() / "small"));
  // The thread stays inside listen_after_bind until stop is called, so join has to come second.
  server.stop();
  t.join();
}

// A body that never ends, a little at a time, is bounded as a whole, not only read by read.
TEST(WebLink, ADownloadThatTricklesOnIsStoppedInTime) {
  fixtures::TempHome home;
  httplib::Server server;
  // Atomic because this thread sets it while the server's thread reads it.
  std::atomic<bool> ending{false};
  server.Get("/slow.pdf", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/pdf", [&](size_t offset, httplib::DataSink& sink) {
      if (ending) return false;
      // The first piece carries the PDF header, and later ones bring 16 bytes about every 20 ms.
      // Data keeps arriving, so a limit on single reads would not trip.
      std::string piece = offset == 0 ? "%PDF-1.4\n" + std::string(2000, ' ') : std::string(16, ' ');
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pacing the fake server only
      return sink.write(piece.data(), piece.size());
    });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  LoopbackPublic on(true);
  FakeNames names({{"files.invalid", std::vector<std::string>{"127.0.0.1"}}});
  wl::set_whole_timeout(1);
  // Stays empty if the fetch returns normally, which then fails the comparison below.
  std::string said;
  try {
    wl::fetch("http://files.invalid:" + std::to_string(port) + "/slow.pdf", home.path() / "Downloads");
  } catch (const UserError& e) {
    said = e.what();
  }
  // The limit outlives this test, so it is put back before anything is checked.
  wl::set_whole_timeout(wl::WHOLE_TIMEOUT);
  EXPECT_EQ(said, "The website didn't answer in time - try again later.");
  EXPECT_TRUE(fs::is_empty(home.path() / "Downloads")) << "no partial file and no target left";
  // Lets the endless body finish, so the server's thread can wind down and be joined.
  ending = true;
  server.stop();
  t.join();
}
