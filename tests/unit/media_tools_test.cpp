// Video and audio through the real ffmpeg, on short clips ffmpeg makes; results read by ffprobe.
#include "intake/media_tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "fixtures.h"
#include "task_fixtures.h"
#include "frame/bridge.h"
#include "intake/tools.h"

using fixtures::TempHome;
using vm::json;
namespace fs = std::filesystem;
namespace in = vm::intake;

namespace {

// Only standard output is collected, and the exit status is dropped, so a failed command shows up
// as empty or short text. pclose waits for the command to end, so the files it writes are complete
// when this returns.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  char b[4096];
  for (size_t n; (n = fread(b, 1, sizeof b, f)) > 0;) out.append(b, n);
  pclose(f);
  return out;
}

// atof stops at the newline after the number and gives 0 for empty output, so a missing file reads
// as 0.0 and fails the EXPECT_NEAR checks. The single quotes let names such as "clip_trimmed
// (2).mp4" through the shell; a name holding a single quote would break the command.
double duration(const fs::path& p) {
  return std::atof(shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + p.string() + "'").c_str());
}

// One codec name per stream, in stream order. Each newline becomes a space, the last one too, so a
// video with sound reads "h264 aac " with a space at the end.
std::string codecs(const fs::path& p) {
  std::string s = shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + p.string() + "'");
  for (auto& c : s)
    if (c == '\n') c = ' ';
  return s;
}

class MediaToolsTest : public ::testing::Test {
 protected:
  TempHome home;
  vm::Bridge bridge;
  // Copied before the test body runs, so TearDown can put the process-wide setting back after a
  // test that points the search path elsewhere. Without it later tests would not find ffmpeg.
  in::Programs saved = in::programs();
  void TearDown() override { in::set_programs(saved); }
  json run(const std::string& task, json paths, json opts = json::object()) {
    return fixtures::run_task(bridge, task, paths, opts);
  }
  // Streams as ffprobe lists them: "<codec>,<width>,<height>,<attached picture>" each.
  std::vector<std::string> streams(const fs::path& p) {
    // ffprobe leaves out fields a stream doesn't have, so a sound stream has no width or height
    // and reads "aac,0".
    std::string s = shell("ffprobe -v error -show_entries stream=codec_name,width,height:stream_disposition=attached_pic "
                          "-of csv=p=0 '" + p.string() + "'");
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
      if (nl > start) out.push_back(s.substr(start, nl - start));
    return out;
  }
  // A 6-second clip with a picture every 0.1 s and a sound, each frame a key frame so cuts land
  // where asked.
  fs::path clip(const std::string& name) {
    // ffmpeg picks the container from the extension, so the same command gives a .mov or an .mp4
    // with the same H.264 and AAC streams.
    fs::path p = home / name;
    shell("ffmpeg -v error -y -f lavfi -i testsrc=duration=6:size=64x48:rate=10 -f lavfi -i sine=duration=6 "
          "-c:v libx264 -g 1 -c:a aac -shortest '" + p.string() + "'");
    return p;
  }
};

}  // namespace

TEST(MediaTimes, AreTakenAsWrittenOrRefused) {
  // Accepted times come back trimmed but otherwise as typed: " 2:15 " gives "2:15", and "10:5"
  // keeps its single digit.
  for (const char* t : {"83", "83.5", "1:23", "0:01:23", "1:23.5", " 2:15 ", "10:5"})
    EXPECT_EQ(in::_hms(t), std::string(vm::trim(t))) << t;
  // Minutes or seconds past 59 are read plainly (62 minutes), and handed over in seconds, which
  // ffmpeg takes where it refuses "62:50".
  struct Case {
    // For example 62:50 is 62 * 60 + 50 = 3770, and 1:62:50.5 is 3600 + 3720 + 50.5 = 7370.5, with
    // the fraction kept.
    const char* typed;
    const char* given;
  } plain[] = {{"62:50", "3770"}, {"1:75", "135"}, {"1:62:50.5", "7370.5"}, {" 99:00 ", "5940"}};
  for (const auto& c : plain) EXPECT_EQ(in::_hms(c.typed), std::string(c.given)) << c.typed;
  // A blank box means no time was given, which is not an error; media_trim relies on this to take
  // a start or an end alone.
  EXPECT_EQ(in::_hms("  "), std::nullopt);
  // Too many parts, three digits after a colon, letters, a bare trailing dot or colon, and a minus
  // sign. ADD_FAILURE is reached only when nothing was thrown.
  for (const char* t : {"1:2:3:4", "1:234", "abc", "1.", "-5", "1:23:"}) {
    try {
      in::_hms(t);
      ADD_FAILURE() << t;
    } catch (const in::ToolError& e) {
      EXPECT_EQ(std::string(e.what()), "Time '" + std::string(t) + "' should look like 1:23 or 0:01:23 or 83 (seconds)");
    }
  }
}

TEST_F(MediaToolsTest, ConvertsAndCutsWithFfmpeg) {
  fs::path mov = clip("clip.mov"), mp4 = clip("clip.mp4");
  // shell drops the exit status, so this stops the test early if ffmpeg made no clip.
  ASSERT_TRUE(fs::exists(mov));

  // clip.mov to MP4 is clip.mp4 (taken here, so the next free name); clip.mp4 to MP4 is clip_converted.mp4.
  json s = run("media_convert", {mov.string()}, {{"format", "MP4 video (plays everywhere)"}});
  ASSERT_EQ(s["state"], "done") << s.dump();
  EXPECT_EQ(s["outputs"][0]["path"], (home / "clip (2).mp4").string());
  // With no format given the result is still an MP4. Its natural name is that of the source
  // itself, hence the "_converted" ending.
  s = run("media_convert", {mp4.string()});
  ASSERT_EQ(s["state"], "done") << s.dump();
  EXPECT_EQ(s["outputs"][0]["name"], "clip_converted.mp4");
  EXPECT_EQ(codecs(home / "clip_converted.mp4"), "h264 aac ");

  s = run("media_convert", {mov.string()}, {{"format", "MP3 audio only"}});
  ASSERT_EQ(s["state"], "done") << s.dump();
  EXPECT_EQ(codecs(home / "clip.mp3"), "mp3 ");
  EXPECT_EQ(s["log"][1], "converting clip.mov ...");
  EXPECT_EQ(s["log"][2], "-> clip.mp3");

  // A start alone runs to the end of the clip: 6 - 2 = 4 seconds. The 0.3 leaves room for frames
  // 0.1 s apart and for sound packets that don't end exactly at the cut.
  s = run("media_trim", {mp4.string()}, {{"start", "0:02"}});
  ASSERT_EQ(s["state"], "done") << s.dump();
  EXPECT_EQ(s["log"][1], "clip.mp4 -> clip_trimmed.mp4");
  EXPECT_NEAR(duration(home / "clip_trimmed.mp4"), 4.0, 0.3);
  // An end alone starts from the beginning. The first trim already took clip_trimmed.mp4, so this
  // one gets " (2)".
  s = run("media_trim", {mp4.string()}, {{"end", "1.5"}});
  ASSERT_EQ(s["state"], "done") << s.dump();
  EXPECT_NEAR(duration(home / "clip_trimmed (2).mp4"), 1.5, 0.3);

  EXPECT_EQ(run("media_trim", {mp4.string()}, {{"start", " "}, {"end", ""}})["error"],
            "Enter a start and/or end time, e.g. 0:30 and 2:15");
  EXPECT_EQ(run("media_trim", {mp4.string()}, {{"start", "1:2:3:4"}})["error"],
            "Time '1:2:3:4' should look like 1:23 or 0:01:23 or 83 (seconds)");

  // A damaged file is a FAILED line; nothing half-made is left beside it.
  fs::path bad = home / "broken.mp4";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // conversion reads it.
  std::ofstream(bad) << "not a video at all";
  s = run("media_convert", {bad.string()}, {{"format", "WAV audio only"}});
  EXPECT_EQ(s["error"], "It didn't work for 1 file. The file may be damaged or protected - see Details.");
  // rfind with position 0 tests only the start of the line; the reason that follows is left open.
  EXPECT_EQ(s["log"][2].get<std::string>().rfind("FAILED broken.mp4: ", 0), 0u) << s.dump();
  EXPECT_FALSE(fs::exists(home / "broken.wav"));

  in::Programs p;
  // A folder that doesn't exist hides ffmpeg even where it is installed. The page call then
  // answers with the short add-on sentence, while media_convert called directly throws a ToolError
  // with the install command.
  p.search_path = (home / "nothing").string();
  in::set_programs(p);
  EXPECT_EQ(run("media_convert", {mov.string()})["error"], "This needs the free FFmpeg add-on - install it first.");
  vm::intake::Log quiet = [](const std::string&) {};
  try {
    in::media_convert({mov}, {{"outdir", (home / "out").string()}}, quiet);
    ADD_FAILURE();
  } catch (const in::ToolError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Needs FFmpeg. Install it from your software centre, or in a terminal:  sudo apt install ffmpeg   then try again.");
  }
}

TEST_F(MediaToolsTest, OddSizesAndAlbumCoversBecomeMp4) {
  // A healthy video 321 x 241 (VP8 takes odd sizes, libx264 doesn't), and songs with their cover
  // as PNG, JPEG and BMP; a video whose file carries a cover picture too.
  auto make = [&](const std::string& name, const std::string& args) {
    fs::path p = home / name;
    shell("ffmpeg -v error -y " + args + " '" + p.string() + "'");
    return p;
  };
  const std::string tone = "-f lavfi -i sine=duration=3 ";
  // -frames:v 1 is an output option, so this piece has to follow the last input. In the songs the
  // tone is therefore input 0 and the picture input 1, which the -map arguments count on.
  const std::string picture = "-f lavfi -i testsrc=size=301x300:duration=1 -frames:v 1 ";
  fs::path odd = make("odd.webm", "-f lavfi -i testsrc=duration=3:size=321x241:rate=10 " + tone + "-c:v libvpx -c:a libvorbis -shortest");
  fs::path png = make("png.mp3", tone + picture + "-map 0:a -map 1:v -c:a libmp3lame -c:v png -disposition:v attached_pic");
  fs::path jpg = make("jpg.mp3", tone + picture + "-map 0:a -map 1:v -c:a libmp3lame -c:v mjpeg -disposition:v attached_pic");
  fs::path bmp = make("bmp.mp3", tone + picture + "-map 0:a -map 1:v -c:a libmp3lame -c:v bmp -disposition:v attached_pic");
  fs::path cover = make("cover.jpg", picture);
  // Inputs are the film (0), the tone (1) and the cover (2). The cover becomes the second video
  // stream, v:1, and is copied, so it stays a JPEG instead of being encoded as H.264.
  fs::path film = make("film.m4v", "-f lavfi -i testsrc=duration=3:size=320x240:rate=10 " + tone + "-i '" + cover.string() +
                                       "' -map 0:v -map 1:a -map 2:v -c:v:0 libx264 -c:v:1 copy -disposition:v:1 attached_pic -c:a aac -shortest");
  // Checks the samples themselves first, so a failure further down is about the conversion and not
  // about how ffmpeg built its input.
  ASSERT_EQ(streams(odd), (std::vector<std::string>{"vp8,321,241,0", "vorbis,0"}));
  ASSERT_EQ(streams(jpg), (std::vector<std::string>{"mp3,0", "mjpeg,301,300,1"}));
  ASSERT_EQ(streams(film).size(), 3u);

  // Odd sides of a film grow by one, 321 x 241 to 322 x 242, and even ones stay. Covers keep their
  // codec and their 301 x 300, odd side included, because they don't go through libx264.
  struct Case {
    fs::path source;
    std::vector<std::string> made;
  } cases[] = {
      {odd, {"h264,322,242,0", "aac,0"}},
      {png, {"aac,0", "png,301,300,1"}},
      {jpg, {"aac,0", "mjpeg,301,300,1"}},
      {bmp, {"aac,0"}},  // an MP4 holds no BMP cover: it is left out
      {film, {"h264,320,240,0", "aac,0", "mjpeg,301,300,1"}},
  };
  for (const auto& c : cases) {
    json s = run("media_convert", {c.source.string()}, {{"format", "MP4 video (plays everywhere)"}});
    ASSERT_EQ(s["state"], "done") << c.source << s.dump();
    fs::path out = s["outputs"][0]["path"].get<std::string>();
    EXPECT_EQ(out.extension(), ".mp4");
    EXPECT_EQ(streams(out), c.made) << c.source;
    EXPECT_NEAR(duration(out), 3.0, 0.3) << c.source;
  }
}

TEST_F(MediaToolsTest, ACutThatLeavesNothingSaysSo) {
  fs::path mp4 = clip("clip.mp4");
  // 0:10 and 62:50 (3770 seconds) both lie past the 6-second end. 3 and 3.0 are compared as
  // numbers, and an equal start and end is refused too. The messages quote the times as typed.
  struct Case {
    const char *start, *end, *error;
  } cases[] = {
      {"0:10", "", "clip.mp4 is only 0:06 long - choose a start before its end."},
      {"62:50", "", "clip.mp4 is only 0:06 long - choose a start before its end."},
      {"0:04", "0:02", "Choose a start that comes before the end (0:04 is not before 0:02)."},
      {"3", "3.0", "Choose a start that comes before the end (3 is not before 3.0)."},
  };
  for (const auto& c : cases) {
    json s = run("media_trim", {mp4.string()}, {{"start", c.start}, {"end", c.end}});
    EXPECT_EQ(s["error"], c.error) << c.start << " " << c.end << s.dump();
    EXPECT_FALSE(fs::exists(home / "clip_trimmed.mp4")) << c.start;
  }
  // One file too short beside one long enough: the short one is a FAILED line, the other is cut.
  fs::path longer = home / "longer.mp4";
  shell("ffmpeg -v error -y -f lavfi -i testsrc=duration=12:size=64x48:rate=10 -c:v libx264 -g 1 '" + longer.string() + "'");
  // 8 seconds is past the end of the 6-second clip but leaves 12 - 8 = 4 seconds of the longer
  // one. One good result is enough for the task to end as done.
  json s = run("media_trim", {mp4.string(), longer.string()}, {{"start", "0:08"}});
  ASSERT_EQ(s["state"], "done") << s.dump();
  ASSERT_EQ(s["outputs"].size(), 1u);
  EXPECT_EQ(s["outputs"][0]["name"], "longer_trimmed.mp4");
  EXPECT_NEAR(duration(home / "longer_trimmed.mp4"), 4.0, 0.3);
  EXPECT_NE(s["log"].dump().find("FAILED clip.mp4: it is only 0:06 long, so nothing comes after 0:08."), std::string::npos) << s;

  // A source whose length can't be told ahead (here an ffprobe that answers 100 seconds for it):
  // the cut clip itself is measured, and one of no length is no result.
  fs::path bin = home / "bin";
  fs::create_directories(bin);
  // The search path will hold only this folder, so the real ffmpeg is linked into it. The substr
  // drops the newline that command -v prints.
  fs::create_symlink(shell("command -v ffmpeg").substr(0, shell("command -v ffmpeg").find('\n')), bin / "ffmpeg");
  std::string real_probe = shell("command -v ffprobe");
  real_probe = real_probe.substr(0, real_probe.find('\n'));
  // If an argument contains "_trimmed" the script hands over to the real ffprobe; otherwise it
  // answers 100 seconds. The start of 0:10 so passes the check made ahead, and the cut file gets
  // its true measure. The script depends on that part of the output name.
  std::ofstream(bin / "ffprobe") << "#!/bin/sh\ncase \"$*\" in *_trimmed*) exec '" << real_probe
                                 << "' \"$@\";; esac\necho '{\"format\": {\"duration\": \"100.0\"}}'\n";
  // A file written by ofstream has no execute permission, and without it the script could not be
  // run as ffprobe.
  fs::permissions(bin / "ffprobe", fs::perms::owner_all);
  in::Programs p;
  p.search_path = bin.string();
  in::set_programs(p);
  s = run("media_trim", {mp4.string()}, {{"start", "0:10"}});
  EXPECT_EQ(s["error"], "Nothing of clip.mp4 is left between 0:10 and its end - choose a longer stretch.") << s.dump();
  EXPECT_FALSE(fs::exists(home / "clip_trimmed.mp4"));
}
