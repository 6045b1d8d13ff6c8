#include "pdf/mupdf.h"
#include "pdf/memory_budget.h"

#include <linux/futex.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

#include "pdf/page_work.h"

namespace vm::pdf {
namespace {

// MuPDF takes its own locks in a fixed order (lower numbers first); these are only its mutexes.
// It takes the allocator's lock around every allocation, free and reference count, hundreds of
// thousands of times for one page, nearly always with no other thread near: a plain futex lock
// costs a compare-exchange and an exchange, where the library's mutex spent a further twenty
// instructions each time on its kinds of mutex. Threads drawing side by side meet on the glyph
// cache's lock for every letter, each for a moment: a waiter spins briefly before it sleeps.
// 0 free, 1 held, 2 held with a sleeper perhaps waiting.
struct alignas(64) FutexLock {
  std::atomic<int> state{0};
};
FutexLock g_locks[FZ_LOCK_MAX];
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

long futex(std::atomic<int>* at, int op, int value) {
  return syscall(SYS_futex, reinterpret_cast<int*>(at), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void lock_slowly(std::atomic<int>& a) {
  for (int spin = 0; spin < 100; ++spin) {
    spin_pause();
    int free = 0;
    if (a.load(std::memory_order_relaxed) == 0 && a.compare_exchange_weak(free, 1, std::memory_order_acquire)) return;
  }
  while (a.exchange(2, std::memory_order_acquire) != 0) futex(&a, FUTEX_WAIT, 2);
}

void lock(void*, int n) {
  std::atomic<int>& a = g_locks[n].state;
  int free = 0;
  if (!a.compare_exchange_strong(free, 1, std::memory_order_acquire)) lock_slowly(a);
}
// MuPDF's errors reach us as exceptions and are logged there; its warnings are noise for a person.
void quiet(void*, const char*) {}
void unlock(void*, int n) {
  std::atomic<int>& a = g_locks[n].state;
  if (a.exchange(0, std::memory_order_release) == 2) futex(&a, FUTEX_WAKE, 1);
}

// ---- the memory budget ----
//
// A file can ask MuPDF for any amount of memory (a picture that claims 60,000 x 60,000 pixels
// wants 10 GB to draw): past the budget an allocation fails, MuPDF first empties its caches and
// then raises an error, and the page fails instead of the machine running out. Every block
// carries its size in front, so the count stays exact.

struct alignas(std::max_align_t) BlockHeader {
  size_t size;
};
constexpr size_t kHeader = sizeof(BlockHeader);

std::atomic<size_t> g_used{0};

// Counted by each thread for itself: no cache line shared between threads.
__attribute__((tls_model("initial-exec"))) thread_local long long t_kept = 0;

size_t budget() {
  static const size_t b = [] {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    size_t physical = pages > 0 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page) : size_t{4} << 30;
    size_t share = physical / 4;
    return share < (size_t{1} << 30) ? size_t{1} << 30 : share;
  }();
  return b;
}

// One block is at most this: a decoded picture is one block, and a file can claim a picture that
// fits the budget yet takes seconds to pad out and most of the memory (60,000 x 60,000 grey is
// 3.6 GB). A page drawn for the view is far smaller (40 million pixels); so is a 600 dpi scan.
size_t most_in_one_block() {
  static const size_t most = std::min(size_t{1} << 30, budget() / 2);
  return most;
}

bool take(size_t n) {
  size_t now = g_used.load(std::memory_order_relaxed);
  do {
    if (n > budget() || now > budget() - n) return false;
  } while (!g_used.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

// A worker's own context takes its share of the budget a few megabytes at a time: one counter
// for every allocation of several threads at once is a cache line they all fight over.
struct Credit {
  size_t spare = 0;  // taken from the budget, not yet handed out
  bool direct = false;  // its thread is ending: no more held spare
};
constexpr size_t kCreditStep = size_t{4} << 20;

bool credit_take(Credit* cr, size_t n) {
  if (cr->spare >= n) {
    cr->spare -= n;
    return true;
  }
  // Near the end of the budget a block still gets what is left, as with no credit at all.
  size_t want = std::max(n - cr->spare, kCreditStep);
  if (cr->direct || !take(want)) {
    want = n - cr->spare;
    if (!take(want)) return false;
  }
  cr->spare += want;
  cr->spare -= n;
  return true;
}

void credit_give(Credit* cr, size_t n) {
  if (cr->direct) {
    g_used.fetch_sub(n, std::memory_order_relaxed);
    return;
  }
  cr->spare += n;
  if (cr->spare > 2 * kCreditStep) {
    g_used.fetch_sub(cr->spare - kCreditStep, std::memory_order_relaxed);
    cr->spare = kCreditStep;
  }
}

// The clones of the base context draw side by side: each thread takes the budget a few
// megabytes at a time for itself too, and gives back what it holds spare when it ends.
__attribute__((tls_model("initial-exec"))) thread_local Credit t_credit;

void* budget_malloc(void*, size_t n) {
  if (n > most_in_one_block() || !credit_take(&t_credit, n)) return nullptr;
  auto* h = static_cast<BlockHeader*>(std::malloc(n + kHeader));
  if (!h) {
    credit_give(&t_credit, n);
    return nullptr;
  }
  h->size = n;
  t_kept += static_cast<long long>(n);
  return reinterpret_cast<char*>(h) + kHeader;
}

void budget_free(void*, void* p) {
  if (!p) return;
  auto* h = reinterpret_cast<BlockHeader*>(static_cast<char*>(p) - kHeader);
  credit_give(&t_credit, h->size);
  t_kept -= static_cast<long long>(h->size);
  std::free(h);
}

void* budget_realloc(void* opaque, void* p, size_t n) {
  if (!p) return budget_malloc(opaque, n);
  if (n == 0) {
    budget_free(opaque, p);
    return nullptr;
  }
  auto* h = reinterpret_cast<BlockHeader*>(static_cast<char*>(p) - kHeader);
  size_t old = h->size;
  if (n > most_in_one_block()) return nullptr;
  if (n > old && !credit_take(&t_credit, n - old)) return nullptr;
  auto* moved = static_cast<BlockHeader*>(std::realloc(h, n + kHeader));
  if (!moved) {
    if (n > old) credit_give(&t_credit, n - old);
    return nullptr;
  }
  if (n < old) credit_give(&t_credit, old - n);
  moved->size = n;
  t_kept += static_cast<long long>(n) - static_cast<long long>(old);
  return reinterpret_cast<char*>(moved) + kHeader;
}

void* credit_malloc(void* user, size_t n) {
  auto* cr = static_cast<Credit*>(user);
  if (n > most_in_one_block() || !credit_take(cr, n)) return nullptr;
  auto* h = static_cast<BlockHeader*>(std::malloc(n + kHeader));
  if (!h) {
    credit_give(cr, n);
    return nullptr;
  }
  h->size = n;
  return reinterpret_cast<char*>(h) + kHeader;
}

void credit_free(void* user, void* p) {
  if (!p) return;
  auto* h = reinterpret_cast<BlockHeader*>(static_cast<char*>(p) - kHeader);
  credit_give(static_cast<Credit*>(user), h->size);
  std::free(h);
}

void* credit_realloc(void* user, void* p, size_t n) {
  auto* cr = static_cast<Credit*>(user);
  if (!p) return credit_malloc(user, n);
  if (n == 0) {
    credit_free(user, p);
    return nullptr;
  }
  auto* h = reinterpret_cast<BlockHeader*>(static_cast<char*>(p) - kHeader);
  size_t old = h->size;
  if (n > most_in_one_block()) return nullptr;
  if (n > old && !credit_take(cr, n - old)) return nullptr;
  auto* moved = static_cast<BlockHeader*>(std::realloc(h, n + kHeader));
  if (!moved) {
    if (n > old) credit_give(cr, n - old);
    return nullptr;
  }
  if (n < old) credit_give(cr, old - n);
  moved->size = n;
  return reinterpret_cast<char*>(moved) + kHeader;
}

// Reading pages makes and drops millions of small objects and a few large buffers on every
// thread. With the C library's defaults a thread's heap hands memory back to the system as soon
// as a few hundred kilobytes lie free at its top, and a block over 128 KB is mapped afresh each
// time: the next page then pays for the same memory again (faults and zeroing). Workers reading
// a long manual's texts spent a fifth of their processor time so. Set once, before any context.
void keep_freed_memory() {
  static const bool done = [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    return true;
  }();
  (void)done;
}

fz_context* base_context() {
  keep_freed_memory();
  // Never dropped: thread clones may outlive any static destructor order.
  static fz_context* base = [] {
    static fz_locks_context locks{nullptr, lock, unlock};
    static fz_alloc_context alloc{nullptr, budget_malloc, budget_realloc, budget_free};
    fz_context* c = fz_new_context(&alloc, &locks, FZ_STORE_DEFAULT);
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

thread_local fz_context* t_own = nullptr;

struct ThreadContext {
  fz_context* c = nullptr;
  ~ThreadContext() {
    if (c) fz_drop_context(c);
    // What the thread held spare goes back, and whatever it frees from now on goes straight back.
    g_used.fetch_sub(t_credit.spare, std::memory_order_relaxed);
    t_credit.spare = 0;
    t_credit.direct = true;
  }
};

}  // namespace

fz_context* ctx() {
  if (t_own) return t_own;
  thread_local ThreadContext mine;
  if (!mine.c) {
    mine.c = fz_clone_context(base_context());
    if (!mine.c) throw std::bad_alloc();
    fz_set_warning_callback(mine.c, quiet, nullptr);
    fz_set_error_callback(mine.c, quiet, nullptr);
  }
  return mine.c;
}

OwnContext::OwnContext(size_t store_bytes) : before_(t_own) {
  keep_freed_memory();
  auto* credit = new Credit();
  credit_ = credit;
  fz_alloc_context alloc{credit, credit_malloc, credit_realloc, credit_free};
  c_ = fz_new_context(&alloc, nullptr, store_bytes);
  if (!c_) {
    delete credit;
    throw std::bad_alloc();
  }
  int failed = 0;
  fz_try(c_) { fz_register_document_handlers(c_); }
  fz_catch(c_) { failed = 1; }
  if (failed) {
    fz_drop_context(c_);
    g_used.fetch_sub(credit->spare, std::memory_order_relaxed);
    delete credit;
    throw std::bad_alloc();
  }
  fz_set_warning_callback(c_, quiet, nullptr);
  fz_set_error_callback(c_, quiet, nullptr);
  t_own = c_;
}

OwnContext::~OwnContext() {
  t_own = before_;
  fz_drop_context(c_);
  auto* credit = static_cast<Credit*>(credit_);
  g_used.fetch_sub(credit->spare, std::memory_order_relaxed);
  delete credit;
}

std::string to_string(fz_buffer* buffer) {
  unsigned char* data = nullptr;
  size_t n = fz_buffer_storage(ctx(), buffer, &data);
  return std::string(reinterpret_cast<const char*>(data), n);
}

int same_raw_stream(fz_context* c, pdf_document* a, int x, pdf_document* b, int y) {
  fz_buffer* bx = pdf_load_raw_stream_number(c, a, x);
  fz_buffer* by = nullptr;
  int same = 0;
  fz_var(by);
  fz_var(same);
  fz_try(c) {
    by = pdf_load_raw_stream_number(c, b, y);
    unsigned char *dx, *dy;
    size_t sx = fz_buffer_storage(c, bx, &dx), sy = fz_buffer_storage(c, by, &dy);
    same = sx == sy && (sx == 0 || std::memcmp(dx, dy, sx) == 0);
  }
  fz_always(c) {
    fz_drop_buffer(c, by);
    fz_drop_buffer(c, bx);
  }
  fz_catch(c) fz_rethrow(c);
  return same;
}

size_t memory_budget() { return budget(); }

long long kept_on_this_thread() { return t_kept; }

}  // namespace vm::pdf
