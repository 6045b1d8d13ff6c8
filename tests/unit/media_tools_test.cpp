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

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  char b[4096];
  for (size_t n; (n = fread(b, 1, sizeof b, f)) > 0;) out.append(b, n);
  pclose(f);
  return out;
}

double duration(const fs::path& p) {
  return std::atof(shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + p.string() + "'").c_str());
}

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
  in::Programs saved = in::programs();
  void TearDown() override { in::set_programs(saved); }
  json run(const std::string& task, json paths, json opts = json::object()) {
    return fixtures::run_task(bridge, task, paths, opts);
  }
  // A 6-second clip with a picture every 0.1 s and a sound, each frame a key frame so cuts land
  // where asked.
  fs::path clip(const std::string& name) {
    fs::path p = home / name;
    shell("ffmpeg -v error -y -f lavfi -i testsrc=duration=6:size=64x48:rate=10 -f lavfi -i sine=duration=6 "
          "-c:v libx264 -g 1 -c:a aac -shortest '" + p.string() + "'");
    return p;
  }
};

}  // namespace

TEST(MediaTimes, AreTakenAsWrittenOrRefused) {
  for (const char* t : {"83", "83.5", "1:23", "0:01:23", "1:23.5", " 2:15 ", "10:5"})
    EXPECT_EQ(in::_hms(t), std::string(vm::trim(t))) << t;
  EXPECT_EQ(in::_hms("  "), std::nullopt);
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
  ASSERT_TRUE(fs::exists(mov));

  // clip.mov to MP4 is clip.mp4 (taken here, so the next free name); clip.mp4 to MP4 is clip_converted.mp4.
  json s = run("media_convert", {mov.string()}, {{"format", "MP4 video (plays everywhere)"}});
  ASSERT_EQ(s["state"], "done") << s.dump();
  EXPECT_EQ(s["outputs"][0]["path"], (home / "clip (2).mp4").string());
  s = run("media_convert", {mp4.string()});
  ASSERT_EQ(s["state"], "done") << s.dump();
  EXPECT_EQ(s["outputs"][0]["name"], "clip_converted.mp4");
  EXPECT_EQ(codecs(home / "clip_converted.mp4"), "h264 aac ");

  s = run("media_convert", {mov.string()}, {{"format", "MP3 audio only"}});
  ASSERT_EQ(s["state"], "done") << s.dump();
  EXPECT_EQ(codecs(home / "clip.mp3"), "mp3 ");
  EXPECT_EQ(s["log"][1], "converting clip.mov ...");
  EXPECT_EQ(s["log"][2], "-> clip.mp3");

  s = run("media_trim", {mp4.string()}, {{"start", "0:02"}});
  ASSERT_EQ(s["state"], "done") << s.dump();
  EXPECT_EQ(s["log"][1], "clip.mp4 -> clip_trimmed.mp4");
  EXPECT_NEAR(duration(home / "clip_trimmed.mp4"), 4.0, 0.3);
  s = run("media_trim", {mp4.string()}, {{"end", "1.5"}});
  ASSERT_EQ(s["state"], "done") << s.dump();
  EXPECT_NEAR(duration(home / "clip_trimmed (2).mp4"), 1.5, 0.3);

  EXPECT_EQ(run("media_trim", {mp4.string()}, {{"start", " "}, {"end", ""}})["error"],
            "Enter a start and/or end time, e.g. 0:30 and 2:15");
  EXPECT_EQ(run("media_trim", {mp4.string()}, {{"start", "1:2:3:4"}})["error"],
            "Time '1:2:3:4' should look like 1:23 or 0:01:23 or 83 (seconds)");

  // A damaged file is a FAILED line; nothing half-made is left beside it.
  fs::path bad = home / "broken.mp4";
  std::ofstream(bad) << "not a video at all";
  s = run("media_convert", {bad.string()}, {{"format", "WAV audio only"}});
  EXPECT_EQ(s["error"], "It didn't work for 1 file. The file may be damaged or protected - see Details.");
  EXPECT_EQ(s["log"][2].get<std::string>().rfind("FAILED broken.mp4: ", 0), 0u) << s.dump();
  EXPECT_FALSE(fs::exists(home / "broken.wav"));

  in::Programs p;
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
