// Outside programs started by the one helper: what they are given, what they answer, and that
// none outlives the program that started it, even one killed outright.
#include "frame/programs.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, name, state;
  return (stat >> id >> name >> state) && state != "Z";
}

// Whether the process ended, waiting for it up to `seconds`.
bool ends(pid_t pid, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (running(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

TEST(Programs, InputAndEnvironmentReachTheProgram) {
  struct Case {
    std::vector<std::string> argv;
    std::string input;
    std::vector<std::pair<std::string, std::string>> env;
    int code;
    std::string out, err;
  } cases[] = {
      {{"cat"}, "fed through standard input", {}, 0, "fed through standard input", ""},
      {{"sh", "-c", "printf %s \"$HOME\""}, "", {{"HOME", "/replaced"}}, 0, "/replaced", ""},
      {{"sh", "-c", "read line; echo \"[$line]\""}, "", {}, 0, "[]\n", ""},  // no input: the null device
  };
  for (const auto& c : cases) {
    vm::ProgramRun run;
    run.argv = c.argv;
    run.env = c.env;
    run.timeout = 60;
    vm::ProgramResult r = vm::run_program(run, c.input);
    EXPECT_EQ(r.code, c.code) << c.argv.back();
    EXPECT_EQ(r.out, c.out) << c.argv.back();
    EXPECT_EQ(r.err, c.err) << c.argv.back();
  }
}

// A program killed with SIGKILL runs none of its own clean-up: its children, and what they
// started in turn, must still end.
TEST(Programs, ChildrenEndWithAProgramKilledOutright) {
  fixtures::TempHome home;
  const fs::path pids = home.path() / "pids";
  const std::string script = "sleep 600 & echo $$ $! > '" + pids.string() + ".new'; mv '" + pids.string() + ".new' '" +
                             pids.string() + "'; wait";
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // The program of this test: it runs one child and waits for it on a thread of its own.
    std::thread([&] {
      try {
        vm::run_program({{"sh", "-c", script}, 600, {}, {}});
      } catch (...) {
      }
    }).join();
    ::_exit(0);
  }
  while (!fs::exists(pids)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_t child = 0, grandchild = 0;
  std::ifstream(pids) >> child >> grandchild;
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  EXPECT_TRUE(ends(child, 30)) << "the child outlived the program";
  EXPECT_TRUE(ends(grandchild, 30)) << "what the child started outlived the program";
  ::kill(grandchild, SIGKILL);
}
