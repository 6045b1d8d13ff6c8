/*
 * Puts a file on the disk through a temporary file that is renamed into place, and checks path
 * texts before they are used. A FreshFile goes from its constructor through write to one of the
 * two placing calls, which run finish themselves. fd_ tells whether the file is still open and
 * placed_ whether the temporary name is gone, and the destructor cleans up by these two. Failed
 * system calls mostly end in throw_file_error, which picks the exception by errno, while refusals
 * the person can act on are thrown as UserError.
 */
#include "base/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include "base/errors.h"

namespace vm {

namespace fs = std::filesystem;

// std::system_error adds the system's text for `e` by itself, so it gets the bare `what` and not
// `message`.
void throw_file_error(int e, const std::string& what) {
  std::string message = what + ": " + std::strerror(e);
  if (e == EACCES || e == EPERM || e == EROFS) throw AccessDenied(message);
  if (e == ENOENT || e == ENOTDIR) throw FileMissing(message);
  throw std::system_error(e, std::generic_category(), what);
}

FreshFile::FreshFile(const fs::path& target, mode_t mode) : target_(target) {
  // What stands at the name is replaced, never written into: a folder or a pipe there is refused.
  struct stat st;
  // lstat looks at a link itself, not at what it points to: a link to a folder passes here and is
  // later replaced by the rename.
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      throw UserError("There's a folder called " + target.filename().string() + " there - choose another name.");
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
      throw UserError(target.filename().string() + " isn't a file that can be replaced - choose another name.");
  }
  // The temporary file must share the target's folder, since rename cannot cross file systems. A
  // bare name has no parent and means the current folder.
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(rd()));
    fs::path candidate = folder / (target.filename().string() + suffix);
    // O_EXCL makes open fail with EEXIST when anything, even a dangling link, has the name; the
    // loop then tries another random suffix.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      // An owner-only file stays so whatever the umask left of it.
      if ((mode & 077) == 0) ::fchmod(fd, mode);
      fd_ = fd;
      path_ = candidate;
      return;
    }
    if (errno == ENOENT) {
      // A folder that is there but where no file can be made (as in /proc) refuses the write.
      int e = errno;
      // The first error is kept in `e` because this stat may overwrite errno.
      struct stat dir;
      if (::stat(folder.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode)) throw AccessDenied(candidate.string() + ": no file can be made there");
      throw_file_error(e, candidate.string());
    }
    if (errno != EEXIST) throw_file_error(errno, candidate.string());
  }
  throw std::runtime_error("no free name for a temporary file beside " + target.string());
}

// When an exception comes between construction and placing, this removes the temporary file. After
// a successful rename the name is no longer ours to unlink.
FreshFile::~FreshFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_ && !path_.empty()) ::unlink(path_.c_str());
}

// write may take fewer bytes than asked: if 4 of 10 go out, the loop goes on with the other 6. A
// result of 0 is reported as EIO, which keeps the loop from spinning.
void FreshFile::write(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n > 0) {
    ssize_t k = ::write(fd_, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) throw_file_error(k < 0 ? errno : EIO, path_.string());
    p += k;
    n -= static_cast<size_t>(k);
  }
}

// Does nothing on a second call. EINVAL from fsync is let pass, as it means the file does not
// support syncing.
void FreshFile::finish() {
  if (fd_ < 0) return;
  if (::fsync(fd_) != 0 && errno != EINVAL) throw_file_error(errno, path_.string());
  // fd_ is cleared before close so that the destructor never closes the same number again when
  // close reports an error.
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw_file_error(errno, path_.string());
}

// The data is flushed before the rename, so the target's name never points at contents still
// unwritten.
void FreshFile::put_in_place() {
  finish();
  if (::rename(path_.c_str(), target_.c_str()) != 0) throw_file_error(errno, target_.string());
  placed_ = true;
}

// RENAME_NOREPLACE joins the check and the move in one kernel step. After false, the caller can
// try another name on the same object, and finish returns at once.
bool FreshFile::put_in_new_place(const fs::path& name) {
  finish();
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return false;
    throw_file_error(errno, name.string());
  }
  placed_ = true;
  return true;
}

void write_file(const fs::path& target, std::string_view bytes, mode_t mode) {
  FreshFile file(target, mode);
  file.write(bytes);
  file.put_in_place();
}

std::string bad_path_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return "That name holds a character a file name can't have (a control character). Type the name again.";
  return "";
}

// Without the unsigned cast, bytes from 0x80 up are negative where char is signed, and every
// accented letter in UTF-8 would count as a control character.
std::string bad_new_name(std::string_view name) {
  for (char ch : name) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f)
      return "That name holds a character a file name can't have (a control character). Type the name again.";
  }
  return "";
}

void check_path_text(std::string_view text) {
  std::string why = bad_path_text(text);
  if (!why.empty()) throw UserError(why);
}

// "../b.pdf" with the folder "/home/a" becomes "/home/b.pdf". With no folder, a relative path
// starts in the current directory.
fs::path chosen_path(const std::string& path, const fs::path& folder) {
  check_path_text(path);
  fs::path file = path;
  if (file.is_relative() && !folder.empty()) file = folder / file;
  file = fs::absolute(file).lexically_normal();
  struct stat where;
  fs::path parent = file.parent_path();
  // stat follows links, so a link to a folder is accepted as the parent.
  if (::stat(parent.c_str(), &where) != 0 || !S_ISDIR(where.st_mode))
    throw UserError("There's no folder " + parent.string() + " - choose another place to save it.");
  // A file that is there is written as it is named; only a name still to be made is checked.
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) {
    std::string why = bad_new_name(file.filename().string());
    if (!why.empty()) throw UserError(why);
  }
  return file;
}

std::string folder_sentence(const fs::path& path) {
  // A path ending in a slash has an empty filename: "/a/b/" is cut to "/a/b" so that the sentence
  // names "b".
  fs::path p = path.filename().empty() ? path.parent_path() : path;
  return p.filename().string() + " is a folder, not a file - choose a file inside it.";
}

}  // namespace vm
