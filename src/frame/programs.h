// Outside programs the tools run (Tesseract, LibreOffice, ffmpeg...): finding them and running
// one with its output captured. Programs start directly, never through a shell, in a process
// group of their own so that a time-out ends everything they started.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vm {

struct ProgramResult {
  int code = -1;    // the exit status, or -1 when a signal ended it
  std::string out;  // standard output as it came
  std::string err;  // standard error as it came
};

// The program ran past its time-out and was stopped.
class ProgramTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The caller's stop test answered true; the program was stopped.
class ProgramStopped : public std::runtime_error {
 public:
  ProgramStopped() : std::runtime_error("stopped") {}
};

struct ProgramRun {
  std::vector<std::string> argv;                             // the program first
  double timeout = 600;                                      // seconds
  std::vector<std::pair<std::string, std::string>> env;      // added to (or replacing in) ours
  std::function<bool()> stop;                                // checked a few times a second; may be empty
};

// Runs the program to its end with standard input empty. Throws std::runtime_error when it
// cannot start, ProgramTimeout and ProgramStopped (its whole process group killed first).
// Should this program die first, even killed outright, the program's group is killed too.
ProgramResult run_program(const ProgramRun& run);
// The same with `input` written to its standard input (empty: the null device).
ProgramResult run_program(const ProgramRun& run, const std::string& input);

// Starts argv[0] (looked up on PATH when it has no slash) with the whole environment `env`,
// the given descriptors as its standard input, output and error (-1: the null device) and the
// descriptors in `keep` left open; `own_group` puts it in a process group of its own. Whatever
// way the thread that started it ends, the child is killed with it (a program killed outright
// leaves no child of its own behind; run_program also ends what a child started in turn).
// Throws std::runtime_error when it cannot start.
pid_t start_child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out, int err,
                  const std::vector<int>& keep, bool own_group);
// Our environment with `extra` added (or replacing), as start_child takes it.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra);

// Kills the process group of every program still running (also run when the program exits).
void end_programs();

// The first of the names found: bin/<name> beside the program, then on the search path.
std::optional<std::filesystem::path> which(std::initializer_list<const char*> names);
// The same with the search path given (null: PATH now), then the first of `places` that exists.
std::optional<std::filesystem::path> which(const std::vector<std::string>& names,
                                           const std::optional<std::string>& search_path,
                                           const std::vector<std::filesystem::path>& places);
std::optional<std::filesystem::path> find_tesseract();

// A new folder only its owner may enter, under the system's temporary folder, named
// "<prefix><process id>-XXXXXX". Throws the file error.
std::filesystem::path private_temp_folder(const std::string& prefix);
// Removes this person's folders made by private_temp_folder whose process no longer runs (a
// killed program leaves its job folders and page pieces behind). Run at start; never throws.
void clear_stale_temp_folders();
// Removes this program's own job folders (not a calendar file handed to another program): run
// when it ends, since the jobs that would remove theirs are not waited for. Never throws.
void clear_own_temp_folders();

}  // namespace vm
