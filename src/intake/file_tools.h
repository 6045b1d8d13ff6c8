// The file tools that work in the person's own folders: renaming many files (with the preview the
// page shows before anything moves), tidying a folder into category folders, and finding
// duplicate files. None of them ever replaces a file: every move is a rename that refuses a
// taken name, so a name that appears after the check is skipped, not overwritten.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "intake/task_table.h"

namespace vm::intake {

// The tool's rename options: `mode` (a tool mode name), `text`, `replace`, `start`.
// Pairs (old path, new path) in the order of the files' lower-cased names; nothing is touched.
std::vector<std::pair<fs::path, fs::path>> rename_preview(const std::vector<fs::path>& files, const json& opts);
// Whether a new name can't be given at all: empty, ".", "..", holding "/" or over 255 bytes.
bool bad_name(const std::string& name);
std::vector<fs::path> bulk_rename(const std::vector<fs::path>& files, const json& opts, const Log& log);

// The category folder of a lower-cased extension ("Other" for none).
std::string tidy_category(const std::string& ext);
std::vector<fs::path> tidy_folder(const std::vector<fs::path>& files, const json& opts, const Log& log);

std::vector<fs::path> find_duplicates(const std::vector<fs::path>& files, const json& opts, const Log& log);

// Moves a file to `to` without replacing anything there (the next free name of `unique` when it
// is taken); across file systems it is copied beside the target, checked, and only then removed.
// Answers where it went.
fs::path move_file(const fs::path& from, const fs::path& to);

// Runs work(0..count-1) on up to `workers` threads (0: one per core); the first failure, in index
// order, is thrown after every started piece has ended, and pieces not yet started are skipped.
void for_each_parallel(size_t count, const std::function<void(size_t)>& work, unsigned workers = 0);

}  // namespace vm::intake
