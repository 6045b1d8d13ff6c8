// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/media_tools.h"

#include <charconv>
#include <cmath>
#include <regex>

#include <nlohmann/json.hpp>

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

// What ffprobe tells of a file: its length and its streams; left empty where it can't tell.
struct Stream {
  int index = 0;
  std::string type, codec;
  bool cover = false;  // a picture attached to the file (an album's cover), not a video
};

struct Probe {
  std::optional<double> duration;
  std::vector<Stream> streams;
};

std::optional<double> number_of(const std::string& text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || at != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

// ffprobe comes with ffmpeg: beside it, else on the search path.
std::optional<fs::path> find_ffprobe(const fs::path& ffmpeg) {
  std::error_code ec;
  fs::path beside = ffmpeg.parent_path() / "ffprobe";
  if (fs::is_regular_file(beside, ec)) return beside;
  return which({"ffprobe"}, programs().search_path, {});
}

// A look that can't be had (the program won't start) tells nothing; a time-out still ends the run.
ProgramResult look(std::vector<std::string> argv) {
  try {
    return run_program({std::move(argv), 60.0, {}, {}});
  } catch (const ProgramTimeout&) {
    throw;
  } catch (const ProgramStopped&) {
    throw;
  } catch (const std::runtime_error&) {
    return {};
  }
}

Probe probe(const fs::path& ffmpeg, const fs::path& file) {
  Probe p;
  auto ffprobe = find_ffprobe(ffmpeg);
  if (!ffprobe) {
    // ffmpeg alone still says how long the file is.
    ProgramResult r = look({ffmpeg.string(), "-hide_banner", "-i", fs::absolute(file).string()});
    static const std::regex length(R"(Duration: (\d+):(\d\d):(\d\d(\.\d+)?))");
    std::smatch m;
    if (std::regex_search(r.err, m, length)) {
      auto h = number_of(m[1].str()), mi = number_of(m[2].str()), se = number_of(m[3].str());
      if (h && mi && se) p.duration = *h * 3600 + *mi * 60 + *se;
    }
    return p;
  }
  ProgramResult r = look({ffprobe->string(), "-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                          fs::absolute(file).string()});
  if (r.code != 0) return p;
  nlohmann::json info = nlohmann::json::parse(r.out, nullptr, false);
  if (!info.is_object()) return p;
  auto text = [](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto f = info.find("format"); f != info.end() && f->is_object()) p.duration = number_of(text(*f, "duration"));
  if (auto list = info.find("streams"); list != info.end() && list->is_array())
    for (const auto& s : *list) {
      if (!s.is_object() || !s.contains("index") || !s["index"].is_number_integer()) continue;
      Stream st;
      st.index = s["index"].get<int>();
      st.type = text(s, "codec_type");
      st.codec = text(s, "codec_name");
      if (auto d = s.find("disposition"); d != s.end() && d->is_object())
        st.cover = d->value("attached_pic", 0) == 1;
      p.streams.push_back(st);
    }
  return p;
}

// A time handed to ffmpeg, in seconds.
double seconds_of(const std::string& time) {
  double total = 0;
  size_t start = 0;
  while (true) {
    size_t colon = time.find(':', start);
    total = total * 60 + number_of(time.substr(start, colon == std::string::npos ? std::string::npos : colon - start)).value_or(0);
    if (colon == std::string::npos) return total;
    start = colon + 1;
  }
}

// A length for a sentence, as the times are typed: 0:06, 2:15, 1:02:03.
std::string clock_of(double seconds) {
  long s = std::lround(std::max(0.0, seconds));
  char b[32];
  if (s >= 3600) std::snprintf(b, sizeof b, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else std::snprintf(b, sizeof b, "%ld:%02ld", s / 60, s % 60);
  return b;
}

// libx264 takes only even sizes, so the picture is scaled to the next even width and height
// (the shape kept through the pixels' aspect).
constexpr const char* kEven = "scale=ceil(iw/2)*2:ceil(ih/2)*2";

// The output arguments of an MP4 for this source. A picture attached to the file (an album's
// cover) is no video to encode: it is kept as the MP4's cover when it is a JPEG or PNG, which
// MP4 holds as it is, and otherwise left out.
std::vector<std::string> mp4_args(const std::vector<std::string>& base, const Probe& p) {
  const Stream* cover = nullptr;
  int videos = 0;
  for (const auto& s : p.streams) {
    if (s.type != "video") continue;
    if (!s.cover) ++videos;
    else if (!cover) cover = &s;
  }
  std::vector<std::string> args;
  if (!cover) {
    args = {"-vf", kEven};
    args.insert(args.end(), base.begin(), base.end());
    return args;
  }
  bool keep = cover->codec == "mjpeg" || cover->codec == "png";
  args = {"-map", "0:V?", "-map", "0:a?"};
  if (keep) args.insert(args.end(), {"-map", "0:" + std::to_string(cover->index)});
  for (int i = 0; i < videos; ++i) args.insert(args.end(), {"-filter:v:" + std::to_string(i), kEven});
  args.insert(args.end(), base.begin(), base.end());
  if (keep) {
    std::string n = std::to_string(videos);
    args.insert(args.end(), {"-c:v:" + n, "copy", "-disposition:v:" + n, "attached_pic"});
  }
  return args;
}

}  // namespace

std::optional<std::string> _hms(const std::string& time) {
  std::string t = trim(time);
  if (t.empty()) return std::nullopt;
  static const std::regex seconds(R"(\d+(\.\d+)?)");
  static const std::regex clock(R"((\d+:)?\d{1,2}:\d{1,2}(\.\d+)?)");
  if (std::regex_match(t, seconds)) return t;
  if (std::regex_match(t, clock)) {
    // ffmpeg refuses minutes or seconds past 59: "62:50" reads plainly as 62 minutes.
    size_t point = t.find('.');
    std::string whole = t.substr(0, point), fraction = point == std::string::npos ? "" : t.substr(point);
    size_t last = whole.rfind(':'), before = whole.rfind(':', last - 1);
    size_t from = before == std::string::npos ? 0 : before + 1;
    double minutes = number_of(whole.substr(from, last - from)).value_or(0), secs = number_of(whole.substr(last + 1)).value_or(0);
    double total = seconds_of(whole);
    if ((minutes < 60 && secs < 60) || total > 1e12) return t;
    return std::to_string(static_cast<long long>(total)) + fraction;
  }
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
    if (std::string(f.ext) == ".mp4") {
      std::vector<std::string> args = mp4_args(f.args, probe(ffmpeg, file));
      argv.insert(argv.end(), args.begin(), args.end());
    } else {
      argv.insert(argv.end(), f.args.begin(), f.args.end());
    }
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
  if (start && end && seconds_of(*start) >= seconds_of(*end))
    throw ToolError("Choose a start that comes before the end (" + trim(text_opt(opts, "start")) + " is not before " +
                    trim(text_opt(opts, "end")) + ").");
  const std::string start_text = start ? trim(text_opt(opts, "start")) : "its start";
  const std::string end_text = end ? trim(text_opt(opts, "end")) : "its end";
  fs::path ffmpeg = need_ffmpeg();
  std::vector<fs::path> made;
  std::vector<std::string> nothing_left;  // a sentence for each file the times leave nothing of
  for (const auto& file : files) {
    if (!MEDIA_EXTS.count(ext_of(file))) continue;
    const std::string name = file.filename().string();
    if (start) {
      Probe source = probe(ffmpeg, file);
      if (source.duration && seconds_of(*start) >= *source.duration) {
        log("FAILED " + name + ": it is only " + clock_of(*source.duration) + " long, so nothing comes after " + start_text + ".");
        nothing_left.push_back(name + " is only " + clock_of(*source.duration) + " long - choose a start before its end.");
        continue;
      }
    }
    fs::path out = out_path(file, opts, "_trimmed");
    std::vector<std::string> argv = {ffmpeg.string(), "-y", "-hide_banner", "-loglevel", "error"};
    // Both before the input, so both are places in the source.
    if (start) argv.insert(argv.end(), {"-ss", *start});
    if (end) argv.insert(argv.end(), {"-to", *end});
    argv.insert(argv.end(), {"-i", fs::absolute(file).string(), "-c", "copy", out.string()});
    if (!run_ffmpeg(file, out, argv, log)) continue;
    // Copied streams can leave a clip of no length (a start in the last moment of the source).
    Probe cut = probe(ffmpeg, out);
    if (cut.duration && *cut.duration <= 0) {
      std::error_code ec;
      fs::remove(out, ec);
      log("FAILED " + name + ": nothing is left between " + start_text + " and " + end_text + ".");
      nothing_left.push_back("Nothing of " + name + " is left between " + start_text + " and " + end_text +
                             " - choose a longer stretch.");
      continue;
    }
    log(name + " -> " + out.filename().string());
    made.push_back(out);
  }
  if (made.empty() && !nothing_left.empty()) throw ToolError(nothing_left.front());
  return made;
}

}  // namespace vm::intake
