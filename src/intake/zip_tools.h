// Zipping files and folders into one .zip (deflated on several cores) and unpacking zips, with
// or without a password (the classic ZIP encryption and AES). Unpacking never writes outside its
// folder, never makes a link, and stops a zip that would unpack to far more than it should.
#pragma once

#include <cstdint>

#include "intake/task_table.h"

namespace vm::intake {

std::vector<fs::path> zip_files(const std::vector<fs::path>& files, const json& opts, const Log& log);
std::vector<fs::path> unzip_files(const std::vector<fs::path>& files, const json& opts, const Log& log);

// What a zip may unpack to: past `floor` bytes, at most `ratio` times the zip's own size; and
// never so much that less than `keep_free` bytes stay free where it unpacks. Tests make them small.
struct UnzipLimits {
  uint64_t floor = uint64_t(1) << 30;
  double ratio = 200;
  uint64_t keep_free = uint64_t(1) << 30;
};
UnzipLimits unzip_limits();
void set_unzip_limits(UnzipLimits limits);

}  // namespace vm::intake
