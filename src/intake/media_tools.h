// Video and audio through ffmpeg: converting to a format that plays anywhere (or keeping just the
// sound) and cutting a clip with its streams copied as they are.
#pragma once

#include <optional>
#include <string>

#include "intake/task_table.h"

namespace vm::intake {

// A cutting time as ffmpeg takes it ("83", "83.5", "1:23", "0:01:23", "1:23.5"), trimmed, and in
// seconds when its minutes or seconds pass 59 ("62:50" as "3770"); nothing for an empty one;
// ToolError "Time '<time>' should look like ..." for anything else.
std::optional<std::string> _hms(const std::string& time);

std::vector<fs::path> media_convert(const std::vector<fs::path>& files, const json& opts, const Log& log);
std::vector<fs::path> media_trim(const std::vector<fs::path>& files, const json& opts, const Log& log);

}  // namespace vm::intake
