// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/media_tools.h"

#include <regex>

#include "base/text.h"
#include "frame/helpers.h"
#include "frame/programs.h"
#include "intake/pdf_tools.h"
#include "intake/tools.h"

namespace vm::intake {
namespace {

struct Format {
  const char* starts;
  const char* ext;
  std::vector<std::string> args;
};

const Format& format_of(const std::string& value) {
  static const std::vector<Format> table = {
      {"MP4", ".mp4", {"-c:v", "libx264", "-preset", "fast", "-crf", "23", "-c:a", "aac", "-movflags", "+faststart"}},
      {"MP3", ".mp3", {"-vn", "-c:a", "libmp3lame", "-q:a", "2"}},
      {"WAV", ".wav", {"-vn"}},
      {"GIF", ".gif", {"-vf", "fps=12,scale=480:-1:flags=lanczos", "-loop", "0"}},
      {"", ".m4a", {"-vn", "-c:a", "aac", "-b:a", "192k"}},
  };
  for (const auto& f : table)
    if (value.rfind(f.starts, 0) == 0) return f;
  return table.back();
}

fs::path need_ffmpeg() {
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg)
    throw ToolError("Needs FFmpeg. Install it from your software centre, or in a terminal:  sudo apt install ffmpeg   then try again.");
  return *ffmpeg;
}

std::string tail_of(const std::string& err, size_t n) {
  std::string t = trim(err);
  return t.size() > n ? t.substr(t.size() - n) : t;
}

// One ffmpeg run into `out`; a failed run leaves nothing behind, so a half-written file is
// never placed as a result.
bool run_ffmpeg(const fs::path& file, const fs::path& out, std::vector<std::string> argv, const Log& log) {
  ProgramResult r;
  try {
    r = run_program({argv, static_cast<double>(programs().media_timeout), {}, {}});
  } catch (...) {
    std::error_code ec;
    fs::remove(out, ec);
    throw;
  }
  if (r.code != 0) {
    std::error_code ec;
    fs::remove(out, ec);
    log("FAILED " + file.filename().string() + ": " + tail_of(valid_utf8(r.err), 300));
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> _hms(const std::string& time) {
  std::string t = trim(time);
  if (t.empty()) return std::nullopt;
  static const std::regex seconds(R"(\d+(\.\d+)?)");
  static const std::regex clock(R"((\d+:)?\d{1,2}:\d{1,2}(\.\d+)?)");
  if (std::regex_match(t, seconds) || std::regex_match(t, clock)) return t;
  throw ToolError("Time '" + t + "' should look like 1:23 or 0:01:23 or 83 (seconds)");
}

std::vector<fs::path> media_convert(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  fs::path ffmpeg = need_ffmpeg();
  std::string value = text_opt(opts, "format");
  const Format& f = format_of(value.empty() ? "MP4 (video)" : value);
  std::vector<fs::path> made;
  for (const auto& file : files) {
    if (!MEDIA_EXTS.count(ext_of(file))) continue;
    fs::path out = out_path(file, opts, "", std::string(f.ext));
    log("converting " + file.filename().string() + " ...");
    std::vector<std::string> argv = {ffmpeg.string(), "-y", "-hide_banner", "-loglevel", "error", "-i",
                                     fs::absolute(file).string()};
    argv.insert(argv.end(), f.args.begin(), f.args.end());
    argv.push_back(out.string());
    if (!run_ffmpeg(file, out, argv, log)) continue;
    log("-> " + out.filename().string());
    made.push_back(out);
  }
  return made;
}

std::vector<fs::path> media_trim(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  std::optional<std::string> start = _hms(text_opt(opts, "start")), end = _hms(text_opt(opts, "end"));
  if (!start && !end) throw ToolError("Enter a start and/or end time, e.g. 0:30 and 2:15");
  fs::path ffmpeg = need_ffmpeg();
  std::vector<fs::path> made;
  for (const auto& file : files) {
    if (!MEDIA_EXTS.count(ext_of(file))) continue;
    fs::path out = out_path(file, opts, "_trimmed");
    std::vector<std::string> argv = {ffmpeg.string(), "-y", "-hide_banner", "-loglevel", "error"};
    // Both before the input, so both are places in the source.
    if (start) argv.insert(argv.end(), {"-ss", *start});
    if (end) argv.insert(argv.end(), {"-to", *end});
    argv.insert(argv.end(), {"-i", fs::absolute(file).string(), "-c", "copy", out.string()});
    if (!run_ffmpeg(file, out, argv, log)) continue;
    log(file.filename().string() + " -> " + out.filename().string());
    made.push_back(out);
  }
  return made;
}

}  // namespace vm::intake
