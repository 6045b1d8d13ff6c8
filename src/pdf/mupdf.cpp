#include "pdf/mupdf.h"

#include <mutex>
#include <new>

namespace vm::pdf {
namespace {

// MuPDF takes its own locks in a fixed order (lower numbers first); these are only its mutexes.
std::mutex g_locks[FZ_LOCK_MAX];

void lock(void*, int n) { g_locks[n].lock(); }
// MuPDF's errors reach us as exceptions and are logged there; its warnings are noise for a person.
void quiet(void*, const char*) {}
void unlock(void*, int n) { g_locks[n].unlock(); }

fz_context* base_context() {
  // Never dropped: thread clones may outlive any static destructor order.
  static fz_context* base = [] {
    static fz_locks_context locks{nullptr, lock, unlock};
    fz_context* c = fz_new_context(nullptr, &locks, FZ_STORE_DEFAULT);
    if (!c) throw std::bad_alloc();
    int failed = 0;
    fz_try(c) { fz_register_document_handlers(c); }
    fz_catch(c) { failed = 1; }
    if (failed) throw std::bad_alloc();
    fz_set_warning_callback(c, quiet, nullptr);
    fz_set_error_callback(c, quiet, nullptr);
    return c;
  }();
  return base;
}

struct ThreadContext {
  fz_context* c = nullptr;
  ~ThreadContext() {
    if (c) fz_drop_context(c);
  }
};

}  // namespace

fz_context* ctx() {
  thread_local ThreadContext mine;
  if (!mine.c) {
    mine.c = fz_clone_context(base_context());
    if (!mine.c) throw std::bad_alloc();
    fz_set_warning_callback(mine.c, quiet, nullptr);
    fz_set_error_callback(mine.c, quiet, nullptr);
  }
  return mine.c;
}

std::string to_string(fz_buffer* buffer) {
  unsigned char* data = nullptr;
  size_t n = fz_buffer_storage(ctx(), buffer, &data);
  return std::string(reinterpret_cast<const char*>(data), n);
}

}  // namespace vm::pdf
