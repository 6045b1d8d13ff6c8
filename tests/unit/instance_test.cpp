// The single running copy: a second start hands its files to the listener of the first.
#include "frame/instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "frame/log.h"
#include "frame/settings.h"

namespace fs = std::filesystem;
using namespace vm;
using fixtures::TempHome;
using json = nlohmann::json;

namespace {

// A missing file reads as an empty string: a search in it finds nothing, and json::parse on it
// throws.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the running copy was given, one list per accepted message.
class Received {
 public:
  // The callback keeps a pointer to this object, so the object has to outlive the listener. It
  // does in these tests: it is a fixture member, while each listener is a local of the test body.
  instance::Listener::OnFiles callback() {
    return [this](std::vector<std::string> files) {
      std::lock_guard hold(lock_);
      lists_.push_back(std::move(files));
      changed_.notify_all();
    };
  }
  // The n-th list; fails the test rather than hanging when it never comes.
  std::vector<std::string> wait(size_t n) {
    std::unique_lock hold(lock_);
    // The predicate is checked before any sleep, so a list that came in before this call counts
    // too. n starts at 1.
    if (!changed_.wait_for(hold, std::chrono::seconds(30), [&] { return lists_.size() >= n; })) {
      ADD_FAILURE() << "the listener never got message " << n;
      return {};
    }
    // The list is copied out while the lock is held, since a later push_back may move the vector's
    // storage.
    return lists_.at(n - 1);
  }
  size_t count() {
    std::lock_guard hold(lock_);
    return lists_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::vector<std::string>> lists_;
};

// Sends raw bytes to the port and answers everything the other side sent before closing.
std::string exchange(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // MSG_NOSIGNAL turns a connection closed by the other side into an error result; without it
  // SIGPIPE would end the whole test program.
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  std::string reply;
  char piece[256];
  // Reads until the other side closes or an error comes, so an empty reply means the connection
  // ended without an answer.
  for (ssize_t n; (n = ::recv(fd, piece, sizeof piece, 0)) > 0;) reply.append(piece, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

// A port on which nobody listens: bound once, then given back.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is left at zero, which asks the system to pick a free one; getsockname then tells
  // which it was.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Both copies live in one process here: the test starts the listener and then calls hand_off
// itself. The temporary home is a member, so it exists before SetUp opens the log in the config
// folder and goes only after TearDown has let go of the log.
class SingleCopy : public ::testing::Test {
 protected:
  void SetUp() override { log::attach(make_config_dir() / "log.txt"); }
  void TearDown() override { log::detach(); }
  // Makes a one-byte file. The stream creates no folders, so a name such as "real/letter.pdf"
  // needs its folder made first.
  fs::path file(const std::string& name) {
    const fs::path p = home / name;
    std::ofstream(p) << "x";
    return p;
  }
  TempHome home;
  Received received;
};

TEST_F(SingleCopy, ASecondStartHandsItsFilesOver) {
  instance::Listener listener(received.callback());
  listener.start();
  // Read without waiting: the info file has to be complete by the time start() returns.
  const json info = json::parse(read(instance::info_file()));
  EXPECT_EQ(info["port"], listener.port());
  EXPECT_EQ(info["pid"], ::getpid());
  EXPECT_EQ(info["token"].get<std::string>().size(), 32u);
  // The mask keeps only the group and other bits, so mode 0600 gives none and 0644 would fail.
  EXPECT_EQ(fs::status(instance::info_file()).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);

  fs::create_directory(home / "real");
  fs::create_symlink(home / "real", home / "link");
  const fs::path letter = file("real/letter.pdf");
  // Three paths go in: one through a linked folder, one that doesn't exist and an empty one. Only
  // the first arrives, under its real path, yet the log line checked below says 3, because it
  // counts what was passed in.
  ASSERT_TRUE(instance::hand_off({(home / "link/letter.pdf").string(), (home / "missing.pdf").string(), ""}));
  EXPECT_EQ(received.wait(1), std::vector<std::string>{letter.string()}) << "existing files, links followed";
  EXPECT_NE(read(home / ".vorlane/log.txt")
                .find("INFO handed 3 file(s) to the copy that's already running (pid " + std::to_string(::getpid()) + ")"),
            std::string::npos);

  ASSERT_TRUE(instance::hand_off({}));
  // wait also returns an empty list when it times out, but it records a failure then, so a message
  // that never came can't pass for an empty one.
  EXPECT_TRUE(received.wait(2).empty()) << "no files: only to the front";
}

TEST_F(SingleCopy, AtMostFiftyPathsAMessage) {
  instance::Listener listener(received.callback());
  listener.start();
  std::vector<std::string> files;
  // All 60 files exist, so none can be dropped for being missing. What arrives has to be f0.pdf to
  // f49.pdf in the order given.
  for (int i = 0; i < 60; ++i) files.push_back(file("f" + std::to_string(i) + ".pdf").string());
  ASSERT_TRUE(instance::hand_off(files));
  const auto got = received.wait(1);
  EXPECT_EQ(got, std::vector<std::string>(files.begin(), files.begin() + 50));
}

TEST_F(SingleCopy, AStaleOrBrokenFileIsNotTrusted) {
  // No listener runs in this test. The first entry is well formed and fails only at the
  // connection; the others fail on their content, and hand_off has to answer false for them rather
  // than throw.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"nobody listens at the port", json{{"port", free_port()}, {"token", std::string(32, 'a')}, {"pid", 1}}.dump()},
      {"not JSON", "port=8765"},
      {"no token", json{{"port", free_port()}}.dump()},
      {"port as text", json{{"port", "8765"}, {"token", "x"}}.dump()},
  };
  for (const auto& [what, text] : cases) {
    write_private_file(instance::info_file(), text);
    EXPECT_FALSE(instance::hand_off({file("a.pdf").string()})) << what;
  }
  fs::remove(instance::info_file());
  EXPECT_FALSE(instance::hand_off({})) << "no file at all";
}

TEST_F(SingleCopy, AMessageWithoutTheTokenIsRefused) {
  instance::Listener listener(received.callback());
  listener.start();
  // The file exists, so a refusal below can't be put down to a bad path.
  const std::string files = json{file("a.pdf").string()}.dump();
  // This token has the right length, 32 characters, but the wrong value. The next three messages
  // have no token, aren't JSON, and are JSON but not an object.
  EXPECT_EQ(exchange(listener.port(), R"({"token":"0123456789abcdef0123456789abcdef","files":)" + files + "}\n"), "");
  EXPECT_EQ(exchange(listener.port(), R"({"files":)" + files + "}\n"), "");
  EXPECT_EQ(exchange(listener.port(), "not json\n"), "");
  EXPECT_EQ(exchange(listener.port(), R"(["a list"])" "\n"), "");

  // A message that knows the token gets through, and is the only one the callback ever saw.
  EXPECT_EQ(exchange(listener.port(), json{{"token", listener.token()}, {"files", json::array()}}.dump() + "\n"),
            "ok\n");
  // Lists are stored in order of arrival. Had a refused message got through, the first list would
  // hold a.pdf instead of being empty.
  EXPECT_TRUE(received.wait(1).empty());
  EXPECT_EQ(received.count(), 1u);
  const std::string log = read(home / ".vorlane/log.txt");
  // The two log lines tell the cases apart: a wrong token is a warning, an unreadable message only
  // information.
  EXPECT_NE(log.find("WARNING ignored a message from another program (wrong token)"), std::string::npos);
  EXPECT_NE(log.find("INFO instance message not understood: "), std::string::npos);
}

TEST_F(SingleCopy, StoppingRemovesOnlyItsOwnFile) {
  {
    // The inner block ends the first listener's life before the second one starts and writes the
    // same info file.
    instance::Listener listener(received.callback());
    listener.start();
    listener.stop();
    EXPECT_FALSE(fs::exists(instance::info_file()));
    EXPECT_FALSE(instance::hand_off({})) << "a stopped listener takes nothing";
  }
  instance::Listener listener(received.callback());
  listener.start();
  // Overwrites the info file while the listener runs, with another port and token. stop() must
  // notice that the content is no longer its own and leave it.
  write_private_file(instance::info_file(), json{{"port", 1}, {"token", "another copy's"}, {"pid", 1}}.dump());
  listener.stop();
  EXPECT_TRUE(fs::exists(instance::info_file())) << "a file another copy wrote meanwhile stays";
}

}  // namespace
