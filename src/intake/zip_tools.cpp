// SPDX-License-Identifier: AGPL-3.0-or-later
#include "intake/zip_tools.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zip.h>
#include <zlib.h>

#include "base/text.h"
#include "intake/pdf_tools.h"
#include "intake/tools.h"

namespace vm::intake {
namespace {

// Packs chosen files and folders into one new zip, and unpacks zips into folders under limits on
// size and free space, with libzip handling the archive format. For zipping, the list of entries
// is fixed first and a source is registered for each one; zip_close then pulls the bytes. Small
// files come from a pool that deflates them whole, large ones from BigFile, which deflates pieces
// in parallel and hands them over in order. For unpacking, each member flows from a plain or an
// AES reader through one buffer into a file opened relative to the destination's descriptor. The
// limits are process-wide, guarded by their own lock.
std::mutex g_limits_lock;
UnzipLimits g_limits;

std::string name_of(const fs::path& p) { return p.filename().string(); }

// ---------------------------------------------------------------------------------------------
// Zipping

struct Entry {
  fs::path file;
  std::string name;
  uintmax_t size = 0;
  time_t mtime = 0;
  // Permission bits only; the file type is added when the attributes are written into the zip.
  mode_t mode = 0644;
};

// Files up to this size are deflated on the pool, whole in memory; larger ones are deflated in
// pieces on threads of their own, a bounded stretch ahead of what libzip writes, so that no
// file is ever held whole.
constexpr uintmax_t kPoolFile = 16u << 20;
// Input bytes deflated ahead of what libzip has written.
constexpr uintmax_t kAhead = 256u << 20;

// Filled by one worker and published as a whole. `failure` carries an exception over to the thread
// that asks for the bytes, and `ready` is set in that case too, so the asker isn't left waiting.
struct Packed {
  std::string data;
  uint32_t crc = 0;
  bool deflated = false, ready = false;
  std::exception_ptr failure;
};

std::string read_whole(const fs::path& p, uintmax_t expect) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw fs::filesystem_error("read", p, std::error_code(errno, std::generic_category()));
  std::string data;
  // `expect` is only a first guess at the size. Reading goes on until the system reports the end,
  // so a file that grew or shrank since it was listed is taken at its present length.
  data.resize(static_cast<size_t>(expect));
  size_t got = 0;
  for (;;) {
    // A full buffer is enlarged before the next read, because a read of zero bytes would look like
    // the end of the file.
    if (got == data.size()) data.resize(data.size() + (64 << 10));
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved first.
      int e = errno;
      ::close(fd);
      throw fs::filesystem_error("read", p, std::error_code(e, std::generic_category()));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

// Raw deflate at zip's usual level; kept stored when deflating doesn't make it smaller.
void pack(const Entry& e, Packed& out) {
  std::string raw = read_whole(e.file, e.size);
  out.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uInt>(raw.size())));
  z_stream z{};
  // The negative window size asks for raw deflate without zlib's header and checksum, which is the
  // form a zip entry holds.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate didn't start");
  std::string packed;
  // With room for deflateBound bytes a single call with Z_FINISH can complete the stream, so no
  // output loop is needed.
  packed.resize(deflateBound(&z, static_cast<uLong>(raw.size())));
  z.next_in = reinterpret_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  int rc = deflate(&z, Z_FINISH);
  size_t made = packed.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed on " + e.file.string());
  // An empty file shows the case: its deflate stream still takes a few bytes, which isn't fewer
  // than 0, so it is stored.
  if (made < raw.size()) {
    packed.resize(made);
    out.data = std::move(packed);
    out.deflated = true;
  } else {
    out.data = std::move(raw);
  }
}

// Deflates the small entries on several threads, a bounded stretch ahead of the one libzip is
// writing; libzip asks for each entry's bytes in order.
class Packer {
 public:
  // The entries and flags are held by reference and have to outlive the Packer. The threads start
  // in the body, after the other members have been initialised.
  Packer(const std::vector<Entry>& entries, const std::vector<bool>& pooled)
      : entries_(entries), pooled_(pooled), packed_(entries.size()) {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Packer() {
    {
      // The flag is set under the lock so that a worker between its test and its sleep can't miss
      // the wake-up. A worker busy with an entry finishes it before it can be joined.
      std::lock_guard hold(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // The entry's packed bytes, once they are ready.
  Packed& get(size_t i) {
    // Only to be asked for pooled entries, as no slot is promised for the others and the wait
    // could go on without end. The reference stays valid after the lock is dropped because packed_
    // keeps its size.
    std::unique_lock hold(lock_);
    changed_.wait(hold, [&] { return packed_[i].ready; });
    return packed_[i];
  }
  // libzip is done with the entry: its bytes go.
  void release(size_t i) {
    std::lock_guard hold(lock_);
    // released_ makes a second close of the same entry harmless: its size would otherwise be taken
    // off ahead_ twice and the unsigned count would wrap. After the release the packed bytes can't
    // be read again.
    if (packed_[i].ready && !released_.count(i)) {
      packed_[i].data = std::string();
      ahead_ -= entries_[i].size;
      released_.insert(i);
    }
    changed_.notify_all();
  }

 private:
  void work() {
    std::unique_lock hold(lock_);
    for (;;) {
      while (next_ < entries_.size() && !pooled_[next_]) ++next_;
      // An entry starts when it fits the budget, or when nothing is held at all, so that one
      // larger than the budget can't block the queue. Sixteen files of 16 MB fill the 256 MB; the
      // next waits until libzip closes one. The count uses input sizes, not packed ones.
      changed_.wait(hold, [&] {
        return stop_ || next_ >= entries_.size() || ahead_ == 0 || ahead_ + entries_[next_].size <= kAhead;
      });
      if (stop_ || next_ >= entries_.size()) return;
      size_t i = next_++;
      ahead_ += entries_[i].size;
      hold.unlock();
      Packed p;
      // Packing runs without the lock so that the workers overlap. An exception leaving a thread
      // function would end the program, so it is kept in the slot instead.
      try {
        pack(entries_[i], p);
      } catch (...) {
        p.failure = std::current_exception();
      }
      hold.lock();
      p.ready = true;
      packed_[i] = std::move(p);
      changed_.notify_all();
    }
  }

  const std::vector<Entry>& entries_;
  const std::vector<bool>& pooled_;
  std::vector<Packed> packed_;
  std::set<size_t> released_;
  std::mutex lock_;
  std::condition_variable changed_;
  size_t next_ = 0;
  uintmax_t ahead_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// A large file deflated as pigz does: pieces of it on several threads at once, each piece
// primed with the 32 KB before it and ended on a byte boundary (a sync flush), so that the
// pieces joined are one deflate stream, within a few bytes a piece of deflating it whole.
class BigFile {
 public:
  static constexpr size_t kPiece = size_t{1} << 20;
  // Deflate can refer back 32 KB at most, so a longer stretch before the piece would bring
  // nothing.
  static constexpr size_t kWindow = size_t{32} << 10;

  explicit BigFile(const Entry& e) : file_(e.file) {}
  ~BigFile() { stop(); }

  void open() {
    // Stopping first lets the source be opened again from the start: old threads are joined and
    // the old descriptor closed before the state they use is reset.
    stop();
    fd_ = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) throw fs::filesystem_error("read", file_, std::error_code(errno, std::generic_category()));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw fs::filesystem_error("read", file_, std::error_code(errno, std::generic_category()));
    size_ = static_cast<uint64_t>(st.st_size);
    // Rounded up, so 2.5 MiB makes 3 pieces. An empty file still gets one piece, because something
    // has to write the end of the deflate stream.
    count_ = std::max<size_t>(1, static_cast<size_t>((size_ + kPiece - 1) / kPiece));
    pieces_.assign(count_, Piece{});
    next_ = taken_ = 0;
    crc_ = 0;
    read_ = 0;
    stop_ = false;
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    // Two pieces for each thread keep the workers busy while the reader drains one. With 8 threads
    // at most 16 pieces, 16 MiB of input, are in progress or waiting.
    ahead_ = 2 * n;
    for (unsigned k = 0; k < n; ++k) threads_.emplace_back([this] { work(); });
  }

  // Up to `len` deflated bytes, in order; 0 at the end.
  size_t read(unsigned char* data, size_t len) {
    size_t given = 0;
    while (given < len && taken_ < count_) {
      // Pieces finish in whatever order the threads reach them, but are handed out strictly by
      // index. A finished slot isn't written again by a worker, so the copy needs no lock.
      Piece& p = wait(taken_);
      if (p.failure) std::rethrow_exception(p.failure);
      size_t n = std::min(len - given, p.out.size() - p.pos);
      std::memcpy(data + given, p.out.data() + p.pos, n);
      p.pos += n;
      given += n;
      if (p.pos == p.out.size()) {
        std::lock_guard hold(lock_);
        // crc32_combine joins the checksum so far with the piece's own as if the bytes had been
        // read in one run. It needs the length of the second part in input bytes, not the deflated
        // length.
        crc_ = static_cast<uint32_t>(crc32_combine(crc_, p.crc, static_cast<z_off_t>(p.length)));
        read_ += p.length;
        // Emptying the slot frees its memory; moving taken_ on opens the window for a worker
        // waiting to start a later piece.
        p = Piece{};
        ++taken_;
        changed_.notify_all();
      }
    }
    return given;
  }

  // Once this holds, crc() and size() describe the whole file; before that they cover only the
  // pieces already handed out.
  bool finished() const { return taken_ == count_ && count_ > 0; }
  uint32_t crc() const { return crc_; }
  uint64_t size() const { return read_; }
  void stop() {
    {
      // May be called repeatedly, by open, by the close command and by the destructor: without
      // threads or a descriptor it does nothing more. The descriptor is closed only after the
      // joins, since workers read from it.
      std::lock_guard hold(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  struct Piece {
    std::vector<unsigned char> out;
    // `pos` counts deflated bytes already handed out, `length` the input bytes the piece stands
    // for.
    size_t pos = 0, length = 0;
    uint32_t crc = 0;
    bool ready = false;
    std::exception_ptr failure;
  };

  Piece& wait(size_t k) {
    std::unique_lock hold(lock_);
    changed_.wait(hold, [&] { return pieces_[k].ready; });
    return pieces_[k];
  }

  void work() {
    // Each thread keeps one deflate state and one input buffer for all its pieces, and
    // deflate_piece resets the state instead of allocating it anew.
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      fail(std::make_exception_ptr(std::runtime_error("deflate didn't start")));
      return;
    }
    std::vector<unsigned char> raw(kWindow + kPiece);
    for (;;) {
      size_t k;
      {
        std::unique_lock hold(lock_);
        // A worker claims a piece only within ahead_ of the one being read, which bounds the
        // memory when the output is slower than the deflating.
        changed_.wait(hold, [&] { return stop_ || next_ >= count_ || next_ < taken_ + ahead_; });
        if (stop_ || next_ >= count_) break;
        k = next_++;
      }
      Piece p;
      try {
        deflate_piece(z, raw, k, p);
      } catch (...) {
        p.failure = std::current_exception();
      }
      p.ready = true;
      std::lock_guard hold(lock_);
      pieces_[k] = std::move(p);
      changed_.notify_all();
    }
    deflateEnd(&z);
  }

  void deflate_piece(z_stream& z, std::vector<unsigned char>& raw, size_t k, Piece& p) {
    const uint64_t at = static_cast<uint64_t>(k) * kPiece;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kPiece, size_ - at));
    // Piece 2 starts at 2097152, so its read starts 32768 earlier, at 2064384, and takes up to
    // 1081344 bytes. The first piece has nothing before it.
    const size_t before = k == 0 ? 0 : kWindow;
    const size_t want = before + length;
    size_t got = 0;
    while (got < want) {
      // pread takes its own offset, so threads can share the descriptor without moving each
      // other's position.
      ssize_t n = ::pread(fd_, raw.data() + got, want - got, static_cast<off_t>(at - before + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw fs::filesystem_error("read", file_, std::error_code(errno, std::generic_category()));
      if (n == 0) throw std::runtime_error(file_.string() + " got shorter while it was zipped");
      got += static_cast<size_t>(n);
    }
    if (deflateReset(&z) != Z_OK) throw std::runtime_error("deflate failed on " + file_.string());
    // The dictionary has to be set after the reset and before any input. Matches may then reach
    // into the end of the piece before, which a decoder has already put out when it gets here.
    if (before && deflateSetDictionary(&z, raw.data(), static_cast<uInt>(before)) != Z_OK)
      throw std::runtime_error("deflate failed on " + file_.string());
    // The window belongs to the previous piece and is left out, or its bytes would count twice in
    // the combined checksum.
    p.crc = static_cast<uint32_t>(crc32(0, raw.data() + before, static_cast<uInt>(length)));
    p.length = length;
    // The extra bytes leave room for the marker of the sync flush.
    p.out.resize(deflateBound(&z, static_cast<uLong>(length)) + 16);
    z.next_in = raw.data() + before;
    z.avail_in = static_cast<uInt>(length);
    z.next_out = p.out.data();
    z.avail_out = static_cast<uInt>(p.out.size());
    const bool last = k + 1 == count_;
    // Only the last piece ends the stream. A sync flush finishes the pending block and pads to a
    // whole byte without marking the end, so the next piece can simply follow.
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (rc != (last ? Z_STREAM_END : Z_OK) || z.avail_in != 0) throw std::runtime_error("deflate failed on " + file_.string());
    p.out.resize(p.out.size() - z.avail_out);
  }

  void fail(std::exception_ptr e) {
    std::lock_guard hold(lock_);
    // Pieces not yet claimed are marked failed and ready, so the reader gets the exception instead
    // of waiting on them. Setting next_ to the end also sends the other workers home after the
    // piece they are on.
    for (size_t k = next_; k < count_; ++k) {
      pieces_[k].failure = e;
      pieces_[k].ready = true;
    }
    next_ = count_;
    changed_.notify_all();
  }

  fs::path file_;
  int fd_ = -1;
  uint64_t size_ = 0, read_ = 0;
  size_t count_ = 0, next_ = 0, ahead_ = 0;
  // Atomic because read() and finished() look at it without the lock; it changes only under the
  // lock, so waiting workers see the change.
  std::atomic<size_t> taken_{0};
  uint32_t crc_ = 0;
  bool stop_ = false;
  std::vector<Piece> pieces_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
};

// What every source of ours answers alike: its error, its end, what it supports.
template <class State>
zip_int64_t other_command(State* s, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  switch (cmd) {
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      // libzip owns the state once the source exists and sends this command last, so nothing may
      // touch `s` after it.
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Seeking isn't offered, so libzip has to take the bytes from front to back. The -1 ends the
      // argument list.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

struct BigSource {
  // Points into the list built by zip_files, which must not move until libzip has closed or
  // discarded the archive.
  const Entry* entry;
  BigFile file;
  zip_error_t error;
  std::exception_ptr failure;
};

// libzip takes the pieces as deflated bytes as they are; the CRC and the size are known once
// the last piece is read, when libzip asks again before it writes the entry's header.
zip_int64_t big_source_cb(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<BigSource*>(state);
  // No exception may pass through libzip's C code. It is kept here and answered as a read error,
  // and zip_files throws it again once zip_close has failed.
  try {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        s->file.open();
        return 0;
      case ZIP_SOURCE_READ:
        return static_cast<zip_int64_t>(s->file.read(static_cast<unsigned char*>(data), static_cast<size_t>(len)));
      case ZIP_SOURCE_CLOSE:
        s->file.stop();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
        if (!st) return -1;
        zip_stat_init(st);
        st->comp_method = ZIP_CM_DEFLATE;
        st->mtime = s->entry->mtime;
        // The size from the listing is only provisional. After the last piece the count of bytes
        // really read replaces it and the CRC is added.
        st->size = s->entry->size;
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_MTIME;
        if (s->file.finished()) {
          st->size = s->file.size();
          st->crc = s->file.crc();
          st->valid |= ZIP_STAT_CRC;
        }
        return sizeof(*st);
      }
      default:
        return other_command(s, data, len, cmd);
    }
  } catch (...) {
    // The first failure is the cause; later ones would only follow from it.
    if (!s->failure) s->failure = std::current_exception();
    zip_error_set(&s->error, ZIP_ER_READ, EIO);
    return -1;
  }
}

struct Source {
  Packer* packer;
  const Entry* entry;
  size_t index;
  size_t pos = 0;
  zip_error_t error;
};

// A libzip source whose stat gives the method, both sizes and the CRC: libzip then writes the
// deflated bytes as they are.
zip_int64_t source_cb(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<Source*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      Packed& p = s->packer->get(s->index);
      if (p.failure) {
        zip_error_set(&s->error, ZIP_ER_READ, EIO);
        return -1;
      }
      size_t n = std::min<size_t>(static_cast<size_t>(len), p.data.size() - s->pos);
      std::memcpy(data, p.data.data() + s->pos, n);
      s->pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      s->packer->release(s->index);
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
      if (!st) return -1;
      // STAT waits for the pool just as READ does, because the packed size, the CRC and the choice
      // between deflated and stored exist only after packing.
      Packed& p = s->packer->get(s->index);
      if (p.failure) {
        zip_error_set(&s->error, ZIP_ER_READ, EIO);
        return -1;
      }
      zip_stat_init(st);
      st->size = s->entry->size;
      st->comp_size = p.data.size();
      st->crc = p.crc;
      st->comp_method = p.deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
      st->mtime = s->entry->mtime;
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_MTIME;
      return sizeof(*st);
    }
    default:
      return other_command(s, data, len, cmd);
  }
}

// "report.pdf", "report (2).pdf"...; a folder's name the same without the extension rule.
std::string free_name(const std::string& name, bool folder, const std::set<std::string>& taken) {
  if (!taken.count(name)) return name;
  std::string stem = name, ext;
  size_t dot = name.rfind('.');
  // The number goes before the last dot: "a.tar.gz" becomes "a.tar (2).gz". A dot in first place
  // starts a hidden name and not an extension, so ".profile" becomes ".profile (2)".
  if (!folder && dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 2;; ++n) {
    std::string c = stem + " (" + std::to_string(n) + ")" + ext;
    if (!taken.count(c)) return c;
  }
}

[[noreturn]] void zip_failed(zip_t* z, const std::string& what) {
  // The message is copied before the discard, since the text belongs to the archive handle.
  std::string msg = what + ": " + zip_strerror(z);
  zip_discard(z);
  throw std::runtime_error(msg);
}

// ---------------------------------------------------------------------------------------------
// Unzipping

int open_beneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a mode given without O_CREAT, so it is passed as 0 then.
  how.mode = (flags & O_CREAT) ? mode : 0;
  // The kernel itself refuses a path that leaves `dirfd` or passes through a symbolic link, at the
  // moment of opening, so there is no gap between a check and its use.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  return static_cast<int>(fd);
}

// The folder `parts` under the destination, made as needed, opened; -1 (errno set) when it can't be.
int folder_beneath(int root, const std::vector<std::string>& parts) {
  // A duplicate, so that each level can be closed on the way down while the caller's descriptor
  // stays open. With no parts the result is the destination itself; the caller closes whatever is
  // returned.
  int fd = ::dup(root);
  for (const auto& part : parts) {
    if (fd < 0) return -1;
    // A name that exists already is fine here. If it is a file or a link, the open below fails and
    // the member is skipped.
    if (::mkdirat(fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
      int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
    int next = open_beneath(fd, part, O_DIRECTORY | O_RDONLY, 0);
    int e = errno;
    ::close(fd);
    errno = e;
    fd = next;
  }
  return fd;
}

uint64_t free_bytes(const fs::path& p) {
  struct statvfs v;
  // When the space can't be found out, the largest value lets the room checks pass, so an unknown
  // doesn't stop the work.
  if (::statvfs(p.c_str(), &v) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

struct ZipGuard {
  zip_t* z;
  ~ZipGuard() {
    if (z) zip_discard(z);
  }
};

// One member's bytes as they come out, whatever protects them. read() answers 0 at the end and
// throws the sentences for a wrong password or damage.
class MemberStream {
 public:
  virtual ~MemberStream() = default;
  virtual size_t read(char* buf, size_t n) = 0;
};

std::string damaged_zip() { return "That zip file is damaged, or isn't really a zip."; }
std::string wrong_password(const std::string& zip_name) { return "That password doesn't open " + zip_name + "."; }

// Stored, deflated or classic-encrypted members, through libzip.
class PlainMember : public MemberStream {
 public:
  PlainMember(zip_t* z, zip_uint64_t index, const zip_stat_t& st, const std::string& zip_name, const std::string& member)
      : st_(st), zip_name_(zip_name) {
    // Without a password argument libzip uses the default one that unzip_one set on the archive.
    f_ = zip_fopen_index(z, index, 0);
    if (!f_) {
      int ze = zip_error_code_zip(zip_get_error(z));
      if (ze == ZIP_ER_NOPASSWD) throw ToolError(zip_name + " needs its password - type it under More options and try again.");
      if (ze == ZIP_ER_WRONGPASSWD) throw ToolError(wrong_password(zip_name));
      // A method libzip can't handle is kept apart from damage: it goes out as a plain
      // runtime_error with libzip's own text.
      if (ze == ZIP_ER_ENCRNOTSUPP || ze == ZIP_ER_COMPNOTSUPP)
        throw std::runtime_error(member + " of " + zip_name + ": " + zip_strerror(z));
      throw ToolError(damaged_zip());
    }
  }
  ~PlainMember() override { zip_fclose(f_); }
  size_t read(char* buf, size_t n) override {
    zip_int64_t got = zip_fread(f_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    int ze = zip_error_code_zip(zip_file_get_error(f_));
    bool encrypted = (st_.valid & ZIP_STAT_ENCRYPTION_METHOD) && st_.encryption_method != ZIP_EM_NONE;
    // The classic encryption checks only one byte of the password: a wrong one shows as a bad CRC.
    if ((ze == ZIP_ER_CRC && encrypted) || ze == ZIP_ER_WRONGPASSWD) throw ToolError(wrong_password(zip_name_));
    throw ToolError(damaged_zip());
  }

 private:
  zip_file_t* f_ = nullptr;
  zip_stat_t st_;
  std::string zip_name_;
};

// A WinZip AES member (what 7-Zip and WinZip write), decrypted here: libzip also checks the CRC,
// which AE-2 members leave 0 by design, so it refuses them with the right password. The
// authentication code over the encrypted bytes is what proves them whole, and the CRC is checked
// only when the member has one (AE-1).
class AesMember : public MemberStream {
 public:
  AesMember(zip_t* z, zip_uint64_t index, const zip_stat_t& st, const std::string& password, const std::string& zip_name,
            const std::string& member)
      : zip_name_(zip_name), crc_wanted_(st.crc) {
    size_t key = st.encryption_method == ZIP_EM_AES_128 ? 16 : st.encryption_method == ZIP_EM_AES_192 ? 24 : 32;
    // The salt is half the key length: 8, 12 or 16 bytes.
    size_t salt_len = key / 2;
    if (password.empty()) throw ToolError(zip_name + " needs its password - type it under More options and try again.");
    // The stored size covers the salt, a 2-byte password check, the data and the 10-byte
    // authentication code. For AES-256 that is 16 + 2 + 10 = 28 bytes around the data, so a stored
    // size of 128 leaves 100. The test comes first because the subtraction would wrap on a shorter
    // member.
    if (!(st.valid & ZIP_STAT_COMP_SIZE) || st.comp_size < salt_len + 2 + kMac) throw ToolError(damaged_zip());
    left_ = st.comp_size - salt_len - 2 - kMac;
    if (!(st.valid & ZIP_STAT_COMP_METHOD) || (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE))
      throw std::runtime_error(member + " of " + zip_name + ": compression method " + std::to_string(st.comp_method));
    deflated_ = st.comp_method == ZIP_CM_DEFLATE;
    // This flag makes libzip hand out the member as it lies in the zip, still encrypted and
    // compressed, with no check of its own.
    f_ = zip_fopen_index(z, index, ZIP_FL_ENCRYPTED);
    if (!f_) throw ToolError(damaged_zip());
    unsigned char head[18];
    raw(head, salt_len + 2);
    unsigned char keys[66];
    // One derivation yields three things in a row: the cipher key, the authentication key and the
    // 2-byte password check. For the longest key that is 32 + 32 + 2 = 66 bytes, the size of
    // `keys`.
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), head, static_cast<int>(salt_len), 1000,
                               static_cast<int>(2 * key + 2), keys) != 1)
      throw std::runtime_error("key derivation failed");
    // Two bytes let about one wrong password in 65536 through. Such a one fails later, at the
    // authentication code, and is then reported as damage.
    if (std::memcmp(keys + 2 * key, head + salt_len, 2) != 0) throw ToolError(wrong_password(zip_name));
    aes_ = EVP_CIPHER_CTX_new();
    // The block cipher encrypts only the counter, and its output is XORed onto the data. OpenSSL's
    // own counter mode counts big-endian, which doesn't fit this format, so refill keeps the
    // counter itself.
    const EVP_CIPHER* cipher = key == 16 ? EVP_aes_128_ecb() : key == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    if (!aes_ || EVP_EncryptInit_ex(aes_, cipher, nullptr, keys, nullptr) != 1) throw std::runtime_error("AES didn't start");
    EVP_CIPHER_CTX_set_padding(aes_, 0);
    mac_type_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    mac_ = mac_type_ ? EVP_MAC_CTX_new(mac_type_) : nullptr;
    char sha1[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha1, 0), OSSL_PARAM_construct_end()};
    if (!mac_ || EVP_MAC_init(mac_, keys + key, key, params) != 1) throw std::runtime_error("HMAC didn't start");
    OPENSSL_cleanse(keys, sizeof keys);
    if (deflated_ && inflateInit2(&zs_, -15) != Z_OK) throw std::runtime_error("inflate didn't start");
    inflating_ = deflated_;
  }
  ~AesMember() override {
    if (inflating_) inflateEnd(&zs_);
    EVP_MAC_CTX_free(mac_);
    EVP_MAC_free(mac_type_);
    EVP_CIPHER_CTX_free(aes_);
    if (f_) zip_fclose(f_);
  }

  size_t read(char* buf, size_t n) override {
    for (;;) {
      if (deflated_) {
        if (ended_) return 0;
        if (zs_.avail_in == 0) {
          if (left_ == 0) throw ToolError(damaged_zip());  // the deflated data stops short
          refill();
        }
        zs_.next_out = reinterpret_cast<Bytef*>(buf);
        zs_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
        int rc = inflate(&zs_, Z_NO_FLUSH);
        size_t made = static_cast<size_t>(reinterpret_cast<char*>(zs_.next_out) - buf);
        // Z_BUF_ERROR means only that no progress was possible with the bytes at hand, so the loop
        // goes on.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw ToolError(damaged_zip());
        counted(buf, made);
        if (rc == Z_STREAM_END) {
          ended_ = true;
          // Encrypted bytes left after the end of the deflate stream count as damage. Their
          // absence also means that the authentication code comes next, which finish relies on.
          if (left_ > 0 || zs_.avail_in > 0) throw ToolError(damaged_zip());
          finish();
        }
        // A return of 0 means the end, so a round that made no bytes loops instead of returning.
        if (made > 0) return made;
        continue;
      }
      if (pos_ < plain_.size()) {
        size_t k = std::min(n, plain_.size() - pos_);
        std::memcpy(buf, plain_.data() + pos_, k);
        pos_ += k;
        counted(buf, k);
        return k;
      }
      if (left_ == 0) {
        // The authentication code can be tested only after the last encrypted byte, so stored data
        // has been handed out before it is proven. A caller has to read until 0, or the check
        // doesn't run.
        if (!ended_) {
          ended_ = true;
          finish();
        }
        return 0;
      }
      refill();
    }
  }

 private:
  static constexpr size_t kMac = 10;

  void raw(unsigned char* into, size_t n) {
    size_t got = 0;
    while (got < n) {
      zip_int64_t k = zip_fread(f_, into + got, n - got);
      if (k <= 0) throw ToolError(damaged_zip());
      got += static_cast<size_t>(k);
    }
  }

  // The next stretch of encrypted bytes, authenticated and decrypted (the counter runs little-endian from 1).
  void refill() {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left_, 64u << 10));
    plain_.resize(n);
    pos_ = 0;
    raw(reinterpret_cast<unsigned char*>(plain_.data()), n);
    left_ -= n;
    auto* p = reinterpret_cast<unsigned char*>(plain_.data());
    // The code covers the encrypted bytes, so it has to take them in before the loop below
    // decrypts them in place.
    if (EVP_MAC_update(mac_, p, n) != 1) throw std::runtime_error("HMAC failed");
    for (size_t i = 0; i < n; ++i) {
      if (used_ == 16) {
        // Adds one to the counter, lowest byte first, and carries on only when a byte wraps to 0:
        // 255, 0 becomes 0, 1. It runs before the block is encrypted, so the first block uses 1.
        for (int b = 0; b < 16 && ++counter_[b] == 0; ++b) {
        }
        int len = 0;
        if (EVP_EncryptUpdate(aes_, stream_, &len, counter_, 16) != 1 || len != 16) throw std::runtime_error("AES failed");
        used_ = 0;
      }
      // used_ lives on between calls, so the key stream continues without a break from one stretch
      // to the next.
      p[i] ^= stream_[used_++];
    }
    if (deflated_) {
      // inflate reads straight from plain_, so the buffer may not be resized until that input is
      // used up.
      zs_.next_in = p;
      zs_.avail_in = static_cast<uInt>(n);
    }
  }

  void counted(const char* buf, size_t n) { crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(n)); }

  void finish() {
    unsigned char stored[kMac];
    // Takes the next bytes of the member, so it is right only when left_ is 0.
    raw(stored, kMac);
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (EVP_MAC_final(mac_, mac, &len, sizeof mac) != 1 || len < kMac) throw std::runtime_error("HMAC failed");
    if (CRYPTO_memcmp(mac, stored, kMac) != 0) throw ToolError(damaged_zip());
    // A wanted CRC of 0 counts as none given; the authentication code above has then already
    // vouched for the data.
    if (crc_wanted_ != 0 && crc_ != crc_wanted_) throw ToolError(damaged_zip());
  }

  zip_file_t* f_ = nullptr;
  std::string zip_name_;
  uint32_t crc_wanted_ = 0;
  uLong crc_ = crc32(0, nullptr, 0);
  uint64_t left_ = 0;
  bool deflated_ = false, inflating_ = false, ended_ = false;
  z_stream zs_{};
  EVP_CIPHER_CTX* aes_ = nullptr;
  EVP_MAC* mac_type_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  unsigned char counter_[16] = {0};
  unsigned char stream_[16] = {0};
  size_t used_ = 16;
  std::string plain_;
  size_t pos_ = 0;
};

std::unique_ptr<MemberStream> open_member(zip_t* z, zip_uint64_t index, const zip_stat_t& st, const std::string& password,
                                          const std::string& zip_name, const std::string& member) {
  bool aes = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
             (st.encryption_method == ZIP_EM_AES_128 || st.encryption_method == ZIP_EM_AES_192 ||
              st.encryption_method == ZIP_EM_AES_256);
  if (aes) return std::make_unique<AesMember>(z, index, st, password, zip_name, member);
  return std::make_unique<PlainMember>(z, index, st, zip_name, member);
}

void unzip_one(const fs::path& zip, const fs::path& dest, const std::string& password, const UnzipLimits& limits,
               const Log& log) {
  std::string zip_name = name_of(zip);
  int err = 0;
  ZipGuard g{zip_open(zip.c_str(), ZIP_RDONLY, &err)};
  if (!g.z) {
    // Trouble with reading or memory is reported as a system error, apart from a file that isn't a
    // proper zip.
    if (err == ZIP_ER_OPEN || err == ZIP_ER_READ || err == ZIP_ER_MEMORY)
      throw fs::filesystem_error("open", zip, std::error_code(err == ZIP_ER_MEMORY ? ENOMEM : EIO, std::generic_category()));
    throw ToolError("That zip file is damaged, or isn't really a zip.");
  }
  if (!password.empty()) zip_set_default_password(g.z, password.c_str());
  std::error_code ec;
  uint64_t zip_size = fs::file_size(zip, ec);
  // The larger of the two bounds holds, so small zips aren't refused for a high ratio alone. With
  // a floor of 1000 and a ratio of 10, a zip of 50 bytes may unpack to 1000 and one of 500 to
  // 5000.
  uint64_t cap = std::max<uint64_t>(limits.floor, static_cast<uint64_t>(limits.ratio * static_cast<double>(zip_size)));
  std::string bomb = zip_name + " would unpack to far more than a zip of its size should, so nothing was unpacked.";
  std::string no_room = "There isn't enough free space to unpack " + zip_name + ".";

  zip_int64_t n = zip_get_num_entries(g.z, 0);
  uint64_t declared = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(g.z, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) declared += st.size;
  }
  // Tested before the destination folder is made, so a refusal on declared sizes leaves nothing
  // behind.
  if (declared > cap) throw ToolError(bomb);

  fs::create_directories(dest);
  if (declared + limits.keep_free > free_bytes(dest)) throw ToolError(no_room);
  // Members are placed relative to this descriptor and not by path, so what the path later points
  // to doesn't matter to them.
  int root = ::open(dest.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (root < 0) throw fs::filesystem_error("open", dest, std::error_code(errno, std::generic_category()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } close_root{root};

  uint64_t written = 0, checked = 0;
  std::vector<char> buf(64 << 10);
  for (zip_int64_t i = 0; i < n; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(g.z, index, ZIP_FL_ENC_GUESS);
    if (!raw) continue;
    std::string member = raw;
    std::string unified = member;
    // Some Windows tools write backslashes between folders. Turning them into slashes before the
    // split lets the checks below see every step of the path.
    std::replace(unified.begin(), unified.end(), '\\', '/');
    // On Linux "C:" or "5:30" is a plain name: only a leading slash makes a path absolute.
    bool absolute = !unified.empty() && unified[0] == '/';
    std::vector<std::string> parts;
    bool climbs = false;
    for (size_t at = 0; at <= unified.size();) {
      size_t slash = unified.find('/', at);
      if (slash == std::string::npos) slash = unified.size();
      std::string part = unified.substr(at, slash - at);
      // A ".." anywhere in the name counts, even where it would cancel out, as in "a/../b". Empty
      // and "." steps vanish, so "a//./b" is a, b.
      if (part == "..") climbs = true;
      if (!part.empty() && part != ".") parts.push_back(part);
      at = slash + 1;
    }
    if (absolute || climbs) {
      log("skip " + member + ": it would land outside the folder");
      continue;
    }
    if (parts.empty()) continue;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // Stands for members without Unix permission bits. Where they have them, write access for
    // others is taken away and reading and writing by the owner added: 0777 becomes 0775 and 0444
    // becomes 0644.
    mode_t mode = 0644;
    zip_file_get_external_attributes(g.z, index, 0, &opsys, &attr);
    bool folder = unified.back() == '/';
    if (opsys == ZIP_OPSYS_UNIX) {
      // Zips made on Unix keep the file mode in the upper 16 bits of the attributes.
      mode_t m = static_cast<mode_t>(attr >> 16);
      if (S_ISLNK(m)) {
        log("skip " + member + ": a link");
        continue;
      }
      if ((m & S_IFMT) && !S_ISREG(m) && !S_ISDIR(m)) {
        log("skip " + member + ": not a plain file");
        continue;
      }
      if (S_ISDIR(m)) folder = true;
      // No setuid, setgid or sticky bit, and nobody else may write to it.
      if (m & 0777) mode = (m & 0777 & ~static_cast<mode_t>(S_IWOTH)) | S_IRUSR | S_IWUSR;
    }
    if (folder) {
      int fd = folder_beneath(root, parts);
      // A member that can't be placed is logged and left out, and the rest of the zip goes on.
      if (fd < 0) log("skip " + member + ": " + std::strerror(errno));
      else ::close(fd);
      continue;
    }
    std::string leaf = parts.back();
    parts.pop_back();
    int dir = folder_beneath(root, parts);
    if (dir < 0) {
      log("skip " + member + ": " + std::strerror(errno));
      continue;
    }
    struct Closer dir_closer{dir};
    zip_stat_t st;
    zip_stat_index(g.z, index, 0, &st);
    // Opened before the output file is created, so a wrong password found here leaves no empty
    // file behind.
    std::unique_ptr<MemberStream> in = open_member(g.z, index, st, password, zip_name, member);
    // A name met again takes the next free one, as results do.
    int out = -1;
    std::string made = leaf;
    for (int k = 1; out < 0; ++k) {
      // O_EXCL makes the kernel decide whether the name is free, so an existing file isn't
      // overwritten. When "a.txt" is taken, the next tries are "a (2).txt", "a (3).txt" and so on;
      // an error other than a taken name ends the search at once.
      out = open_beneath(dir, made, O_WRONLY | O_CREAT | O_EXCL, mode);
      if (out >= 0) break;
      if (errno != EEXIST || k > 10000) break;
      size_t dot = leaf.rfind('.');
      bool has_ext = dot != std::string::npos && dot > 0;
      made = (has_ext ? leaf.substr(0, dot) : leaf) + " (" + std::to_string(k + 1) + ")" + (has_ext ? leaf.substr(dot) : "");
    }
    if (out < 0) {
      log("skip " + member + ": " + std::strerror(errno));
      continue;
    }
    struct Closer out_closer{out};
    for (;;) {
      auto got = static_cast<zip_int64_t>(in->read(buf.data(), buf.size()));
      if (got == 0) break;
      // Counted as written: the sizes a zip declares can lie.
      written += static_cast<uint64_t>(got);
      if (written > cap) throw ToolError(bomb);
      // Free space is looked up again after each further 64 MiB or so, since other programs may
      // fill the disk meanwhile and asking at every buffer would be wasteful.
      if (written - checked > (64u << 20)) {
        checked = written;
        if (free_bytes(dest) < limits.keep_free) throw ToolError(no_room);
      }
      // write may take only part of the buffer, so the rest is offered again.
      for (zip_int64_t done = 0; done < got;) {
        ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(got - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw fs::filesystem_error("write", dest / member, std::error_code(errno, std::generic_category()));
        done += w;
      }
    }
    // Set after the last write, which would otherwise replace the time with the present one. The
    // access time is left as it is.
    if (st.valid & ZIP_STAT_MTIME) {
      struct timespec times[2] = {{0, UTIME_OMIT}, {st.mtime, 0}};
      ::futimens(out, times);
    }
  }
  log(zip_name + " -> " + dest.string());
}

}  // namespace

UnzipLimits unzip_limits() {
  std::lock_guard hold(g_limits_lock);
  return g_limits;
}

void set_unzip_limits(UnzipLimits limits) {
  std::lock_guard hold(g_limits_lock);
  g_limits = limits;
}

std::vector<fs::path> zip_files(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  if (files.empty()) throw ToolError("Select files or folders to zip.");
  std::string name = text_opt(opts, "name");
  fs::path target = out_path(files[0], opts, "", ".zip", name.empty() ? std::string("Archive") : name);

  std::vector<Entry> entries;
  std::set<std::string> used, roots;
  auto add_file = [&](const fs::path& file, const std::string& entry_name, const struct stat& st) {
    Entry e;
    e.file = file;
    e.name = entry_name;
    e.size = static_cast<uintmax_t>(st.st_size);
    e.mtime = st.st_mtime;
    e.mode = st.st_mode & 0777;
    entries.push_back(std::move(e));
    used.insert(entry_name);
  };
  for (const auto& item : files) {
    // A path with a trailing slash has an empty last part, so its parent is taken: "docs/" becomes
    // "docs".
    fs::path it = item.filename().empty() ? item.parent_path() : item;
    struct stat st;
    // The chosen item itself is taken as the person chose it, link or not; nothing under a
    // folder is followed (a link to a folder above loops for ever).
    if (::stat(it.c_str(), &st) != 0) throw fs::filesystem_error("zip", it, std::error_code(errno, std::generic_category()));
    std::string item_name = name_of(it);
    if (S_ISDIR(st.st_mode)) {
      // Names of files and of top folders are compared together, so a file and a folder of one
      // name can't share it. A second folder "docs" becomes "docs (2)", which keeps everything
      // below it apart too.
      std::set<std::string> taken = roots;
      taken.insert(used.begin(), used.end());
      std::string top = free_name(item_name, true, taken);
      roots.insert(top);
      std::error_code ec;
      fs::recursive_directory_iterator walk(it, fs::directory_options::none, ec), end;
      if (ec) throw fs::filesystem_error("zip", it, ec);
      for (; walk != end; walk.increment(ec)) {
        if (ec) throw fs::filesystem_error("zip", walk->path(), ec);
        const fs::path& p = walk->path();
        struct stat s;
        // An item that vanished since the folder was read is passed over.
        if (::lstat(p.c_str(), &s) != 0) continue;
        // Folders get no entry of their own: they exist in the zip through the names of their
        // files, and an empty one leaves no trace.
        if (S_ISDIR(s.st_mode)) continue;
        // The path inside the zip starts at the chosen folder's name, so "/home/docs/a/b.txt" with
        // "/home/docs" chosen becomes "docs/a/b.txt".
        std::string rel = p.lexically_relative(it).generic_string();
        if (S_ISLNK(s.st_mode)) {
          log("skip " + top + "/" + rel + ": a link");
          continue;
        }
        if (!S_ISREG(s.st_mode)) {
          log("skip " + top + "/" + rel + ": not a plain file");
          continue;
        }
        add_file(p, top + "/" + rel, s);
      }
    } else if (S_ISREG(st.st_mode)) {
      std::set<std::string> taken = used;
      taken.insert(roots.begin(), roots.end());
      add_file(it, free_name(item_name, false, taken), st);
    } else {
      log("skip " + item_name + ": not a plain file");
      continue;
    }
    log("added " + item_name);
  }

  // Returns before the archive is opened, so no zip is made for an empty choice.
  if (entries.empty()) {
    log("nothing to zip: no files in what was chosen");
    return {};
  }
  std::vector<bool> pooled(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) pooled[i] = entries[i].size <= kPoolFile;
  int err = 0;
  // ZIP_EXCL refuses a target that exists already, so an older archive isn't changed.
  zip_t* z = zip_open(target.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!z) throw std::runtime_error("the zip couldn't be made: error " + std::to_string(err));
  {
    // The block has to enclose zip_close, because the pooled sources take their bytes from the
    // Packer while libzip writes.
    Packer packer(entries, pooled);
    std::vector<BigSource*> bigs;  // libzip's until it frees them, at the close or the discard
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      zip_source_t* src;
      if (pooled[i]) {
        // Once zip_source_function succeeds, libzip frees the state through its free command. Only
        // when that call fails is it deleted here, and a later failure to add the entry goes
        // through zip_source_free instead.
        auto* s = new Source{&packer, &e, i, 0, {}};
        zip_error_init(&s->error);
        src = zip_source_function(z, source_cb, s);
        if (!src) {
          zip_error_fini(&s->error);
          delete s;
        }
      } else {
        auto* s = new BigSource{&e, BigFile(e), {}, nullptr};
        zip_error_init(&s->error);
        bigs.push_back(s);
        src = zip_source_function(z, big_source_cb, s);
        if (!src) {
          bigs.pop_back();
          zip_error_fini(&s->error);
          delete s;
        }
      }
      if (!src) zip_failed(z, "adding " + e.name);
      zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_GUESS);
      if (idx < 0) {
        zip_source_free(src);
        zip_failed(z, "adding " + e.name);
      }
      auto u = static_cast<zip_uint64_t>(idx);
      // The upper 16 bits hold the Unix mode, the place unzip_one reads it from. A mode of 0644
      // with the regular file type is 0100644, or 0x81A4 before the shift.
      zip_file_set_external_attributes(z, u, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(S_IFREG | e.mode) << 16);
      zip_file_set_mtime(z, u, e.mtime, 0);
    }
    // The entries were only registered so far; the sources are opened and read and the archive is
    // written inside this call. If it fails, the handle is still ours to discard.
    if (zip_close(z) != 0) {
      // A file that couldn't be read says so itself.
      for (size_t i = 0; i < entries.size(); ++i)
        if (pooled[i]) {
          Packed& p = packer.get(i);
          if (p.failure) {
            zip_discard(z);
            std::rethrow_exception(p.failure);
          }
        }
      for (BigSource* b : bigs)
        if (b->failure) {
          // Copied first because the discard frees the BigSource that holds it.
          std::exception_ptr failure = b->failure;
          zip_discard(z);
          std::rethrow_exception(failure);
        }
      zip_failed(z, "writing " + target.string());
    }
  }
  log("-> " + target.string());
  return {target};
}

std::vector<fs::path> unzip_files(const std::vector<fs::path>& files, const json& opts, const Log& log) {
  std::string password = text_opt(opts, "password");
  // Taken once for the whole job, so a change of the limits meanwhile affects only later jobs.
  UnzipLimits limits = unzip_limits();
  std::vector<fs::path> made;
  for (const auto& f : files) {
    if (ext_of(f) != ".zip") continue;
    // Two zips of one name in a job unpack into folders of their own.
    fs::path dest = out_path(f, opts, "", std::string());
    unzip_one(f, dest, password, limits, log);
    // Listed only after the zip was unpacked without an exception; one that throws ends the job
    // for the zips after it as well.
    made.push_back(dest);
  }
  return made;
}

}  // namespace vm::intake
