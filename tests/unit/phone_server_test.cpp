// SPDX-License-Identifier: AGPL-3.0-or-later
// The phone upload server on 127.0.0.1, spoken to byte by byte so that lengths, types and
// bodies can be anything a phone (or anyone else on the network) might send.
#include "intake/phone_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fixtures.h"
#include "lying_png.h"
#include "frame/helpers.h"
#include "intake/scan_tray.h"
#include "intake/tools.h"

using fixtures::TempHome;
using json = nlohmann::json;
namespace fs = std::filesystem;
namespace in = vm::intake;

namespace {

struct Reply {
  int status = 0;
  std::string head, body;
  bool closed = false;  // the server closed the connection after answering
  double seconds = 0;
};

// Sends `request` (then `body_bytes` zero bytes, when given) and reads one answer.
Reply exchange(int port, const std::string& request, size_t body_bytes = 0) {
  auto start = std::chrono::steady_clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  Reply r;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return r;
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string zeros(1 << 20, '\0');
  for (size_t sent = 0; sent < body_bytes;) {
    ssize_t k = ::send(fd, zeros.data(), std::min(zeros.size(), body_bytes - sent), MSG_NOSIGNAL);
    if (k <= 0) break;
    sent += static_cast<size_t>(k);
  }
  std::string got;
  size_t need = std::string::npos;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) {
      r.closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(k));
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos && need == std::string::npos) {
      size_t at = got.find("Content-Length: ");
      size_t len = at != std::string::npos && at < end ? std::stoul(got.substr(at + 16)) : 0;
      need = end + 4 + len;
    }
    if (need != std::string::npos && got.size() >= need) {
      // Is the connection closed after the answer?
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 300) > 0 && ::recv(fd, buf, sizeof buf, 0) == 0) r.closed = true;
      break;
    }
  }
  ::close(fd);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t end = got.find("\r\n\r\n");
  if (got.size() > 12) r.status = std::atoi(got.substr(9, 3).c_str());
  if (end != std::string::npos) {
    r.head = got.substr(0, end);
    r.body = got.substr(end + 4);
  }
  return r;
}

std::string post(const std::string& path, const std::string& type, const std::string& body,
                 const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + type + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

std::string error_of(const Reply& r) {
  try {
    return json::parse(r.body).value("error", "");
  } catch (...) {
    return "";
  }
}

std::string jpeg_bytes(int w = 64, int h = 48) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3, 180);
  vips::VImage im = vips::VImage::new_from_memory(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t size = 0;
  im.write_to_buffer(".jpg", &buf, &size);
  std::string out(static_cast<char*>(buf), size);
  g_free(buf);
  return out;
}

// A few hundred bytes claiming a 60,000 x 60,000 picture.
std::string huge_png() { return fixtures::lying_png(60000, 60000, 0); }

class PhoneServerTest : public ::testing::Test {
 protected:
  TempHome home;
  std::unique_ptr<in::Tray> tray;
  std::shared_ptr<in::PhoneServer> server;
  std::string page, upload;

  void SetUp() override {
    in::start_vips();
    tray = std::make_unique<in::Tray>();
    server = std::make_shared<in::PhoneServer>(*tray, std::string("127.0.0.1"));
    tray->set_phone(server);
    page = "/s/" + server->token() + "/";
    upload = page + "upload";
  }
  void TearDown() override {
    in::set_idle_stop(in::IDLE_STOP);
    tray.reset();
  }
  int port() const { return server->port(); }
};

TEST_F(PhoneServerTest, EachRequestGetsItsAnswer) {
  const std::string jpeg = jpeg_bytes();
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect width=\"10\" height=\"10\"/></svg>";
  const std::string pdf = "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  struct Row {
    const char* what;
    std::string request;
    int status;
    std::string error;  // "" for no error
  } rows[] = {
      {"the phone page", "GET " + page + " HTTP/1.1\r\nHost: x\r\n\r\n", 200, ""},
      {"the phone page with a query", "GET " + page + "?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, ""},
      {"a wrong token", "GET /s/AAAAAAAAAAAAAAAAAAAAAAAA/ HTTP/1.1\r\nHost: x\r\n\r\n", 403,
       "This link has expired. Scan the code on the PC again."},
      {"no token", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 403, "This link has expired. Scan the code on the PC again."},
      {"a file path", "GET /etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 403, "This link has expired. Scan the code on the PC again."},
      {"another address under the token", "GET " + page + "x HTTP/1.1\r\nHost: x\r\n\r\n", 404, "Not found."},
      {"a post with a wrong token", post("/s/nope/upload", "image/jpeg", jpeg), 403,
       "This link has expired. Scan the code on the PC again."},
      {"a post to another address", post(page + "other", "image/jpeg", jpeg), 404, "Not found."},
      {"no length", "POST " + upload + " HTTP/1.1\r\nHost: x\r\nContent-Type: image/jpeg\r\n\r\n", 411,
       "The phone didn't say how big the photo is."},
      {"chunked", "POST " + upload + " HTTP/1.1\r\nHost: x\r\nContent-Type: image/jpeg\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
       411, "The phone didn't say how big the photo is."},
      {"a negative length", "POST " + upload + " HTTP/1.1\r\nHost: x\r\nContent-Type: image/jpeg\r\nContent-Length: -5\r\n\r\n", 411,
       "The phone didn't say how big the photo is."},
      {"a length that is no number", "POST " + upload + " HTTP/1.1\r\nHost: x\r\nContent-Type: image/jpeg\r\nContent-Length: ten\r\n\r\n",
       411, "The phone didn't say how big the photo is."},
      {"not a picture type", post(upload, "text/plain", "hello"), 415, "Only photos can be sent."},
      {"an SVG sent as a JPEG", post(upload, "image/jpeg", svg), 415, "That file isn't a photo the PC can read."},
      {"a PDF sent as a JPEG", post(upload, "image/jpeg", pdf), 415, "That file isn't a photo the PC can read."},
      {"a PNG claiming 60,000 x 60,000", post(upload, "image/png", huge_png()), 415, "That file isn't a photo the PC can read."},
      {"a JPEG", post(upload, "image/jpeg; charset=x", jpeg), 200, ""},
      {"a JPEG sent as PNG, named to climb out", post(upload, "IMAGE/PNG", jpeg, "X-File-Name: ..%2F..%2Fx\r\n"), 200, ""},
      {"HEAD", "HEAD " + page + " HTTP/1.1\r\nHost: x\r\n\r\n", 501, ""},
      {"PUT", "PUT " + upload + " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 501, ""},
      {"DELETE", "DELETE " + page + " HTTP/1.1\r\nHost: x\r\n\r\n", 501, ""},
  };
  for (const auto& row : rows) {
    Reply r = exchange(port(), row.request);
    EXPECT_EQ(r.status, row.status) << row.what << "\n" << r.head;
    if (!row.error.empty()) {
      EXPECT_EQ(error_of(r), row.error) << row.what;
    }
    if (r.status != 0 && r.status != 501) {
      EXPECT_NE(r.head.find("Cache-Control: no-store"), std::string::npos) << row.what;
      EXPECT_NE(r.head.find("X-Content-Type-Options: nosniff"), std::string::npos) << row.what;
      EXPECT_NE(r.head.find("Referrer-Policy: no-referrer"), std::string::npos) << row.what;
    }
  }
  EXPECT_EQ(server->uploads(), 2);
  auto pages = tray->pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].path.extension(), ".jpg");
  EXPECT_EQ(pages[1].path.extension(), ".png") << "kept with the extension of its type";
  for (const auto& p : pages) {
    EXPECT_EQ(p.path.parent_path(), tray->dir());
    EXPECT_EQ(p.path.filename().string().rfind("phone_", 0), 0u);
    EXPECT_EQ(p.source, "phone");
  }
  EXPECT_FALSE(fs::exists(home.path().parent_path() / "x"));
}

TEST_F(PhoneServerTest, ThePageIsTheSendingPage) {
  Reply r = exchange(port(), "GET " + page + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(r.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  for (const char* words : {"Send photos to ", "Lay the page flat in good light, fill the screen with it, and take a photo. Each photo appears on the PC straight away.",
                            "Take a photo", "Choose photos already taken", "Nothing sent yet.", "Make PDF"})
    EXPECT_NE(r.body.find(words), std::string::npos) << words;
  EXPECT_EQ(server->token().size(), 24u);
  EXPECT_EQ(server->token().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(port()) + page);
}

TEST_F(PhoneServerTest, SizesAreHeldToTwentyFiveMegabytes) {
  // Exactly the largest photo is taken (a JPEG followed by padding), one byte more is not.
  std::string jpeg = jpeg_bytes();
  std::string biggest = jpeg + std::string(in::MAX_UPLOAD - jpeg.size(), '\0');
  Reply ok = exchange(port(), post(upload, "image/jpeg", biggest));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(json::parse(ok.body), (json{{"ok", true}, {"pages", 1}}));
  std::string over = "POST " + upload + " HTTP/1.1\r\nHost: x\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                     std::to_string(in::MAX_UPLOAD + 1) + "\r\n\r\n";
  Reply big = exchange(port(), over, in::MAX_UPLOAD + 1);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(error_of(big), "That photo is too big (over 25 MB).");
  // 200 MiB announced: answered at once, nothing read, the connection closed.
  std::string huge = "POST " + upload + " HTTP/1.1\r\nHost: x\r\nContent-Type: image/jpeg\r\nContent-Length: 209715200\r\n\r\n";
  Reply refused = exchange(port(), huge);
  EXPECT_EQ(refused.status, 413);
  EXPECT_LT(refused.seconds, 1.0);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(tray->count(), 1u);
}

TEST_F(PhoneServerTest, AHeicPhotoIsTaken) {
  fs::path png = home / "photo.png", heic = home / "photo.heic";
  std::vector<uint8_t> px(64 * 64 * 3, 120);
  vips::VImage::new_from_memory(px.data(), px.size(), 64, 64, 3, VIPS_FORMAT_UCHAR).pngsave(png.c_str());
  std::string cmd = "heif-enc -q 50 -o '" + heic.string() + "' '" + png.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0 || !fs::exists(heic)) GTEST_SKIP() << "no heif-enc";
  auto bytes = vm::read_file(heic);
  Reply r = exchange(port(), post(upload, "image/heic", *bytes));
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(tray->count(), 1u);
  EXPECT_EQ(tray->pages()[0].path.extension(), ".heic");
}

TEST_F(PhoneServerTest, AFullTrayRefusesThePhoto) {
  std::string jpeg = jpeg_bytes(8, 8);
  for (int i = 0; i < in::MAX_PAGES; ++i) {
    fs::path f = tray->dir() / ("p" + std::to_string(i) + ".jpg");
    std::ofstream(f, std::ios::binary) << jpeg;
    tray->add(f, "scanner");
  }
  Reply r = exchange(port(), post(upload, "image/jpeg", jpeg));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error_of(r), "That's 200 pages already - make this PDF first, then scan the rest.");
  EXPECT_EQ(tray->count(), 200u);
}

TEST_F(PhoneServerTest, AnIdleServerStopsItselfAndSaysSo) {
  in::set_idle_stop(0.4);
  EXPECT_TRUE(fixtures::eventually([&] { return !server->running(); }));
  json s = tray->status({});
  EXPECT_EQ(s["phone"]["running"], false);
  EXPECT_EQ(s["notice"], "The phone connection was closed after 20 minutes without photos. Show the code again to carry on.");
  Reply r = exchange(port(), "GET " + page + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 0) << "nothing listens any more";
  server->stop();  // a second stop does nothing
}

TEST_F(PhoneServerTest, OnlyALoopbackAddressMayBeGiven) {
  const char* saved = std::getenv("VORLANE_PHONE_HOST");
  std::string keep = saved ? saved : "";
  ::setenv("VORLANE_PHONE_HOST", "0.0.0.0", 1);
  EXPECT_NE(in::phone_host().value_or(""), "0.0.0.0");
  ::setenv("VORLANE_PHONE_HOST", "192.168.1.1", 1);
  EXPECT_EQ(in::phone_host(), in::lan_ip());
  ::setenv("VORLANE_PHONE_HOST", "127.0.0.1", 1);
  EXPECT_EQ(in::phone_host().value_or(""), "127.0.0.1");
  if (saved) ::setenv("VORLANE_PHONE_HOST", keep.c_str(), 1);
  else ::unsetenv("VORLANE_PHONE_HOST");
  if (auto ip = in::lan_ip()) {
    EXPECT_NE(ip->rfind("127.", 0), 0u);
    EXPECT_NE(*ip, "0.0.0.0");
  }
}

}  // namespace

namespace {

// A connection that is opened and then left as it is.
int open_connection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed the connection, waiting for it up to `seconds`.
bool closed_by_server(int fd, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) return true;
  }
  return false;
}

}  // namespace

// Anyone on the network can open connections and send nothing, or a header line now and then:
// the phone's page and its photos are served all the same, and the tricklers are cut off.
TEST_F(PhoneServerTest, IdleAndTricklingConnectionsNeverHoldOffThePhone) {
  std::vector<int> idle, tricklers;
  // (Opening them takes a while: the kernel's short queue of connections waiting to be taken
  // makes the later ones try again.)
  for (int i = 0; i < 200; ++i) {
    int fd = open_connection(port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  for (int i = 0; i < 8; ++i) {
    int fd = open_connection(port());
    ASSERT_GE(fd, 0);
    const std::string start = "GET " + page + " HTTP/1.1\r\nHost: x\r\n";
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    tricklers.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // One more header line on each now and then, as slowly as the server allows.
    while (!done) {
      for (int fd : tricklers) ::send(fd, "X-Wait: 1\r\n", 11, MSG_NOSIGNAL);
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  Reply shown = exchange(port(), "GET " + page + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(shown.status, 200);
  const std::string jpeg = jpeg_bytes();
  Reply sent = exchange(port(), post(upload, "image/jpeg", jpeg));
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(tray->pages().size(), 1u);

  // A head that never ends is cut off after a few seconds, however often it sends.
  for (int fd : tricklers) EXPECT_TRUE(closed_by_server(fd, in::HEAD_SECONDS * 4));
  done = true;
  trickle.join();
  for (int fd : idle) EXPECT_TRUE(closed_by_server(fd, in::HEAD_SECONDS * 4));
  for (int fd : idle) ::close(fd);
  for (int fd : tricklers) ::close(fd);
}

namespace {

// The status of the answer that arrives on `fd` within `seconds`, or 0 when none does.
int answer_on(int fd, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string got;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    got.append(buf, static_cast<size_t>(k));
    if (got.find("\r\n\r\n") != std::string::npos) break;
  }
  return got.size() > 12 ? std::atoi(got.substr(9, 3).c_str()) : 0;
}

long rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

uintmax_t bytes_in(const fs::path& dir) {
  uintmax_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    auto n = it->file_size(e2);
    if (!e2) total += n;
  }
  return total;
}

size_t files_in(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Sends `bytes` zero bytes, blocking until the kernel has taken them all.
void send_zeros(int fd, size_t bytes) {
  static const std::string zeros(1 << 20, '\0');
  for (size_t sent = 0; sent < bytes;) {
    ssize_t k = ::send(fd, zeros.data(), std::min(zeros.size(), bytes - sent), MSG_NOSIGNAL);
    if (k <= 0) break;
    sent += static_cast<size_t>(k);
  }
}

}  // namespace

// More connections than the server serves at once each send a whole head and then their body a
// byte at a time: what isn't an upload under the token is answered from its head, so none of
// them holds a place and the phone is answered as ever.
TEST_F(PhoneServerTest, SlowBodiesNeverHoldOffThePhone) {
  std::vector<int> slow;
  struct Row {
    const char* what;
    std::string head;
    int status;
  } kinds[] = {
      {"no token", "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Type: image/jpeg\r\nContent-Length: 1000000\r\n\r\n", 403},
      {"another address", "POST " + page + "other HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", 404},
      {"a page with a body", "GET " + page + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", 200},
  };
  const size_t many = in::MOST_CONNECTIONS + 4;
  for (size_t i = 0; i < many; ++i) {
    int fd = open_connection(port());
    ASSERT_GE(fd, 0);
    const std::string& head = kinds[i % 3].head;
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int fd : slow) ::send(fd, "x", 1, MSG_NOSIGNAL);
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Every one is answered while its body still trickles (a bound for a hang, not a speed).
  for (size_t i = 0; i < slow.size(); ++i) EXPECT_EQ(answer_on(slow[i], 60), kinds[i % 3].status) << kinds[i % 3].what << " " << i;
  Reply shown = exchange(port(), "GET " + page + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(shown.status, 200);
  Reply sent = exchange(port(), post(upload, "image/jpeg", jpeg_bytes()));
  EXPECT_EQ(sent.status, 200) << sent.body;
  done = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
}

// An upload under the token that comes slower than the lowest rate is cut off once its pace is
// measured, and leaves nothing in the tray's folder.
TEST_F(PhoneServerTest, AnUploadSlowerThanTheLowestRateIsCutOff) {
  int fd = open_connection(port());
  ASSERT_GE(fd, 0);
  const std::string head = "POST " + upload + " HTTP/1.1\r\nHost: x\r\nContent-Type: image/jpeg\r\nContent-Length: 1000000\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // Ten bytes a second: a byte far more often than the read timeout, far below the rate.
    while (!done) {
      ::send(fd, "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // At 10 bytes a second the body would take a day; the bound is for a hang.
  EXPECT_TRUE(closed_by_server(fd, in::BODY_GRACE + 60));
  done = true;
  trickle.join();
  ::close(fd);
  EXPECT_EQ(files_in(tray->dir()), 0u);
  EXPECT_EQ(tray->count(), 0u);
}

// Uploads under the token that send most of a photo and then stop hold none of it in memory:
// bodies go to the tray's folder as they come, and what a stopped one wrote goes with it.
TEST_F(PhoneServerTest, StalledUploadsHoldNoMemory) {
  const long before = rss_kb();
  ASSERT_GT(before, 0);
  const int uploads = 24;
  const size_t sent = 20u << 20, announced = 24u << 20;
  // The kernel holds some megabytes of each connection's bytes; the server has the rest.
  const uintmax_t taken = static_cast<uintmax_t>(uploads) * (sent - (12u << 20));
  std::vector<int> fds;
  for (int i = 0; i < uploads; ++i) {
    int fd = open_connection(port());
    ASSERT_GE(fd, 0);
    const std::string head = "POST " + upload + " HTTP/1.1\r\nHost: x\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                             std::to_string(announced) + "\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    send_zeros(fd, sent);
    fds.push_back(fd);
  }
  // Wait until the server has taken most of what was sent (a bound for a hang).
  for (int i = 0; i < 1200 && bytes_in(tray->dir()) < taken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(bytes_in(tray->dir()), taken);
  const long after = rss_kb();
  // 24 bodies of 20 MB held in memory would be 480 MB.
  EXPECT_LT(after - before, 100 * 1024) << "RSS grew from " << before << " kB to " << after << " kB";
  for (int fd : fds) ::close(fd);
  for (int i = 0; i < 1200 && files_in(tray->dir()) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(files_in(tray->dir()), 0u) << "a stopped upload leaves nothing behind";
  EXPECT_EQ(tray->count(), 0u);
}
