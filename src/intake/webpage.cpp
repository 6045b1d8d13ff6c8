#include "intake/webpage.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "frame/log.h"
#include "frame/paths.h"
#include "frame/programs.h"

namespace vm::intake {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotAvailable = "Making a PDF of a webpage isn't available on this computer.";

fs::path printer_program() {
  // The program itself, in its printing mode; tests run from a folder below it.
  for (fs::path p : {program_dir() / "velmorant", program_dir().parent_path() / "velmorant"}) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// The child's last line: its sentence, or "OK - ...".
std::string last_line(const std::string& out) {
  std::string s = out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

}  // namespace

fs::path make_pdf(const std::string& url, const fs::path& out, double timeout, const std::string& allowed_host) {
  fs::path target = fs::absolute(out);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  fs::path program = printer_program();
  if (program.empty()) throw WebpageError(kNotAvailable);

  char limit[32];
  std::snprintf(limit, sizeof limit, "%g", timeout);
  ProgramRun run;
  run.argv = {program.string(), "--print-webpage", url, target.string(), limit};
  if (!allowed_host.empty()) run.argv.push_back(allowed_host);
  // The child keeps its own time and says which part took too long; this is the backstop
  // (its X server's start and its shut-down come on top).
  run.timeout = timeout + 15;
  ProgramResult r;
  auto remove_outputs = [&] {
    fs::remove(fs::path(target.string() + ".part"), ec);
  };
  try {
    r = run_program(run);
  } catch (const ProgramTimeout&) {
    remove_outputs();
    throw WebpageError("The webpage took too long to load.");
  } catch (const std::runtime_error& e) {
    log::warning(std::string("webpage pdf: the printer didn't start (") + e.what() + ")");
    throw WebpageError(kNotAvailable);
  }
  remove_outputs();
  std::string said = last_line(r.out);
  if (r.code != 0) {
    if (!r.err.empty()) log::info("webpage pdf: " + last_line(r.err));
    throw WebpageError(said.rfind("The ", 0) == 0 || said.rfind("Making ", 0) == 0
                           ? said
                           : "The webpage couldn't be printed to a PDF.");
  }
  std::error_code sz;
  auto size = fs::file_size(target, sz);
  if (sz || size < 200) throw WebpageError("The webpage couldn't be turned into a PDF.");
  return target;
}

}  // namespace vm::intake
