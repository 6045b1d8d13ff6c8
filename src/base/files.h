// The one way a finished file reaches the disk, and the one check of a path's text.
//
// A file is written to a new file of its own beside the target (created exclusively under a
// fresh name, never through a link), flushed to the disk, then moved over the target in one
// step: a kill leaves the old file or the new one, never half of one, and a link standing at
// the target is replaced, never followed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vm {

// A new, empty file beside `target`, open for writing; removed again when this goes unless
// put in place. Throws FileMissing for a folder that isn't there (or isn't a folder),
// AccessDenied for one that can't be written, std::system_error otherwise.
class FreshFile {
 public:
  explicit FreshFile(const std::filesystem::path& target, mode_t mode = 0666);
  ~FreshFile();
  FreshFile(const FreshFile&) = delete;
  FreshFile& operator=(const FreshFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Appends the bytes; throws the file error.
  void write(std::string_view bytes);
  // Flushes the data to the disk and closes the file; a failure here is a failed write.
  void finish();
  // Moves the finished file over the target (finishing it first when still open).
  void put_in_place();
  // Moves the finished file to `name` in the same folder only while nothing stands there (a file
  // that appeared meanwhile is never replaced): false, and the file stays ready, when one does.
  bool put_in_new_place(const std::filesystem::path& name);

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool placed_ = false;
};

// Writes `bytes` to `target` through a FreshFile. Throws as FreshFile does.
void write_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0666);

// Throws the error for `e` (an errno value) about `what`: FileMissing, AccessDenied or
// std::system_error.
[[noreturn]] void throw_file_error(int e, const std::string& what);

// The sentence for a path holding a NUL, which no path can hold, or "" when its text is fine.
// Every operation that takes a path from outside asks it first: any other character an existing
// file's name holds (a newline, a tab) is accepted as it is.
std::string bad_path_text(std::string_view text);
// Throws UserError with that sentence.
void check_path_text(std::string_view text);
// The sentence for a name still to be made that holds a control character, or "".
std::string bad_new_name(std::string_view name);

// A path the person gave for a file to write: checked as above (and its name as a new one when
// nothing stands there yet), a relative one starts in `folder` (the document's own), and the
// answer is absolute and normalised. A folder to write into that isn't there is a UserError.
std::filesystem::path chosen_path(const std::string& path, const std::filesystem::path& folder);

// The sentence for a folder given where a file was wanted: "<name> is a folder, not a file - ...".
std::string folder_sentence(const std::filesystem::path& path);

}  // namespace vm
