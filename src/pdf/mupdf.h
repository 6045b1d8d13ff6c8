// The one door to MuPDF. MuPDF reports errors with setjmp/longjmp (fz_try), which skips C++
// destructors and breaks if a C++ exception crosses it. So every MuPDF call goes through
// `guard`, whose body may only call MuPDF's C functions and store plain values; the error is
// turned into a C++ exception after the fz_try frame has ended. MuPDF objects are held in the
// RAII handles below, made outside any fz_try.
//
// Contexts: one base context with locks for the whole process, one clone per thread (`ctx()`).
// A document may be used from any thread, by one thread at a time (the Bridge's lock).
#pragma once

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include <stdexcept>
#include <string>
#include <utility>

namespace vm::pdf {

// A failure reported by MuPDF. `code` is MuPDF's error code (FZ_ERROR_*).
class MupdfError : public std::runtime_error {
 public:
  MupdfError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The file's data could not be read as a document (or holds no pages). Thrown by opening only.
class UnreadableDocument : public MupdfError {
 public:
  using MupdfError::MupdfError;
};

// The calling thread's MuPDF context, cloned from the base on first use. Does not throw
// except on allocation failure at first use (std::bad_alloc).
fz_context* ctx();

// Runs `body(ctx)` inside fz_try. Throws MupdfError when MuPDF raised an error.
// `body` must not create C++ objects with destructors, nor throw.
template <class Body>
void guard(Body&& body) {
  fz_context* c = ctx();
  int failed = 0;
  int code = 0;
  char message[256];
  fz_try(c) { body(c); }
  fz_catch(c) {
    failed = 1;
    code = fz_caught(c);
    fz_strlcpy(message, fz_caught_message(c), sizeof message);
  }
  if (failed) throw MupdfError(code, message);
}

// Same as guard, answering the value `body` returns (which must be a plain value or pointer).
template <class T, class Body>
T guarded(Body&& body) {
  T value{};
  guard([&](fz_context* c) { value = body(c); });
  return value;
}

// A reference-counted MuPDF object: drops its reference when it goes. Never throws.
template <class T, void (*Drop)(fz_context*, T*)>
class Handle {
 public:
  Handle() = default;
  explicit Handle(T* p) : p_(p) {}  // takes ownership
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset(T* p = nullptr) noexcept {
    if (p_) Drop(ctx(), p_);
    p_ = p;
  }
  T* get() const noexcept { return p_; }
  T* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

using Document = Handle<pdf_document, pdf_drop_document>;
using Page = Handle<fz_page, fz_drop_page>;
using Pixmap = Handle<fz_pixmap, fz_drop_pixmap>;
using Buffer = Handle<fz_buffer, fz_drop_buffer>;
using Stream = Handle<fz_stream, fz_drop_stream>;
using Output = Handle<fz_output, fz_drop_output>;
using Obj = Handle<pdf_obj, pdf_drop_obj>;
using TextPage = Handle<fz_stext_page, fz_drop_stext_page>;
using Annot = Handle<pdf_annot, pdf_drop_annot>;
using Image = Handle<fz_image, fz_drop_image>;
using Device = Handle<fz_device, fz_drop_device>;
using DisplayList = Handle<fz_display_list, fz_drop_display_list>;

// The bytes of a buffer as a string. Does not throw (but for std::bad_alloc).
std::string to_string(fz_buffer* buffer);

// Whether stream object x of a and stream object y of b hold the same raw (still encoded)
// bytes. MuPDF calls only, for use inside a guard: MuPDF's error is raised again.
int same_raw_stream(fz_context* c, pdf_document* a, int x, pdf_document* b, int y);

}  // namespace vm::pdf
