#include "pdf/pdf_model.h"

#include <fcntl.h>
#include <isa-l/crc64.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "base/errors.h"
#include "pdf/drawing.h"
#include "pdf/memory_budget.h"
#include "pdf/page_copy.h"
#include "pdf/writing.h"

namespace vm::pdf {
namespace {
Rect from_fitz(const fz_rect& r) { return {r.x0, r.y0, r.x1, r.y1}; }
}  // namespace
namespace {

// How far a walk up or down a PDF tree goes: deeper is a loop or a file made to hang us.
constexpr int kMaxTreeDepth = 256;

int normalise_rotation(int r) {
  r %= 360;
  if (r < 0) r += 360;
  return r;
}

pdf_write_options snapshot_options() {
  pdf_write_options o = pdf_default_write_options;
  o.do_garbage = 0;
  o.do_compress = 0;
  // A snapshot written with the default would keep the encryption and reopen locked.
  o.do_encrypt = PDF_ENCRYPT_NONE;
  return o;
}

// What identifies the file's contents on disk: a change means another program rewrote it.
FileStamp stamp_of(const struct stat& st) {
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
          static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
          static_cast<long long>(st.st_mtim.tv_nsec)};
}

// A checksum of every byte of an open file, read with pread so the stream's position is left alone.
// The descriptor is the caller's own (a dup), closed here.
unsigned long long content_sum(int fd) {
  std::vector<unsigned char> chunk(1 << 20);
  unsigned long long sum = 0;
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sum = crc64_ecma_refl(sum, chunk.data(), static_cast<uint64_t>(n));
    at += n;
  }
  ::close(fd);
  return sum;
}

// The file a document is read from, as the stream MuPDF reads: it holds the file open for as
// long as the document lives (MuPDF drops it with the document), so a Save As over it, or the
// file moved, renamed or deleted, leaves the bytes MuPDF may still need where they were.
// Callbacks that MuPDF calls: errors go out with fz_throw.
struct HeldFile {
  int fd;
  unsigned char buffer[64 * 1024];
};

int held_next(fz_context* c, fz_stream* stm, size_t) {
  auto* f = static_cast<HeldFile*>(stm->state);
  ssize_t n;
  do {
    n = ::read(f->fd, f->buffer, sizeof f->buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0) fz_throw(c, FZ_ERROR_GENERIC, "read error: %s", std::strerror(errno));
  stm->rp = f->buffer;
  stm->wp = f->buffer + n;
  stm->pos += n;
  if (n == 0) return EOF;
  return *stm->rp++;
}

void held_seek(fz_context* c, fz_stream* stm, int64_t offset, int whence) {
  auto* f = static_cast<HeldFile*>(stm->state);
  off_t at = ::lseek(f->fd, static_cast<off_t>(offset), whence);
  if (at < 0) fz_throw(c, FZ_ERROR_GENERIC, "cannot seek: %s", std::strerror(errno));
  stm->pos = at;
  stm->rp = stm->wp = f->buffer;
}

void held_drop(fz_context* c, void* state) {
  auto* f = static_cast<HeldFile*>(state);
  ::close(f->fd);
  fz_free(c, f);
}

// Takes ownership of `fd` (closed when MuPDF drops the stream, or here when making it fails).
fz_stream* held_stream(int fd) {
  return guarded<fz_stream*>([&](fz_context* c) {
    auto* f = static_cast<HeldFile*>(fz_calloc_no_throw(c, 1, sizeof(HeldFile)));
    if (!f) {
      ::close(fd);
      fz_throw(c, FZ_ERROR_MEMORY, "no memory for a file stream");
    }
    f->fd = fd;
    fz_stream* stm = fz_new_stream(c, f, held_next, held_drop);  // drops f (and the file) if it fails
    stm->seek = held_seek;
    return stm;
  });
}

// The file descriptor under a document's stream when it is one of ours, else -1.
int held_fd(pdf_document* d) {
  if (!d || !d->file || d->file->next != held_next) return -1;
  return static_cast<HeldFile*>(d->file->state)->fd;
}

}  // namespace

PdfModel::PdfModel(const std::string& file) : path(file) {
  // Only a regular file is read: a pipe or a device would never end (or never start).
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    int e = errno;
    if (e == EACCES) throw AccessDenied(file + ": " + std::strerror(e));
    throw FileMissing(file + ": " + std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) throw UnreadableDocument(FZ_ERROR_GENERIC, file + ": not a regular file");
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e == EACCES || e == EPERM) throw AccessDenied(file + ": " + std::strerror(e));
    throw FileMissing(file + ": " + std::strerror(e));
  }
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    throw UnreadableDocument(FZ_ERROR_GENERIC, file + ": not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  Stream stream(nullptr);
  try {
    stream.reset(held_stream(fd));
  } catch (const MupdfError& e) {
    throw FileMissing(file + ": " + e.what());
  }
  open_from(stream.get());
  opened_sections_ = doc()->num_xref_sections;
  source_ = file;
  stamp_ = stamp_of(opened);
  // Read now, before anything else can write into the file: a sum taken later could be of
  // bytes another program changed meanwhile.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) content_sum_ = content_sum(copy);
}

PdfModel::~PdfModel() {
  if (auto tell = std::exchange(on_replace, nullptr)) tell();
}

void PdfModel::open_from(fz_stream* stream) {
  Document d;
  try {
    d.reset(guarded<pdf_document*>([&](fz_context* c) { return pdf_open_document_with_stream(c, stream); }));
  } catch (const MupdfError& e) {
    throw UnreadableDocument(e.code(), e.what());
  }
  // A locked file can't be counted yet; it is checked again once unlocked.
  int locked = guarded<int>([&](fz_context* c) { return pdf_needs_password(c, d.get()); });
  if (!locked) {
    int pages = 0;
    try {
      pages = guarded<int>([&](fz_context* c) { return pdf_count_pages(c, d.get()); });
    } catch (const MupdfError& e) {
      throw UnreadableDocument(e.code(), e.what());
    }
    if (pages <= 0) throw UnreadableDocument(FZ_ERROR_GENERIC, "no pages");
  }
  _held_page.reset();  // its handles belong to the document being replaced
  forget_shown();
  doc_ = std::move(d);
  base_.reset();
  ++generation_;
  ++changes_;
  if (auto tell = std::exchange(on_replace, nullptr)) tell();
  if (!locked) check_readable();
}

void PdfModel::check_readable() const {
  // What describing the document reads (page tree, fields, title): a file that fails here is damaged.
  try {
    shapes();
    signature_count();
    title();
  } catch (const UnreadableDocument&) {
    throw;
  } catch (const MupdfError& e) {
    throw UnreadableDocument(e.code(), e.what());
  }
}

bool PdfModel::needs_password() const {
  return guarded<int>([&](fz_context* c) { return pdf_needs_password(c, doc()); }) != 0;
}

bool PdfModel::authenticate(const std::string& password) {
  bool ok = guarded<int>([&](fz_context* c) { return pdf_authenticate_password(c, doc(), password.c_str()); }) != 0;
  if (ok && page_count() <= 0) throw UnreadableDocument(FZ_ERROR_GENERIC, "no pages");
  if (ok) check_readable();
  return ok;
}

int PdfModel::page_count() const {
  return guarded<int>([&](fz_context* c) { return pdf_count_pages(c, doc()); });
}

pdf_obj* PdfModel::page_object(int i) const {
  return guarded<pdf_obj*>([&](fz_context* c) { return pdf_lookup_page_obj(c, doc(), i); });
}

namespace {

PageShape shape_of(pdf_obj* page) {
  fz_rect box;
  fz_matrix ctm;
  int rot = 0;
  guard([&](fz_context* c) {
    pdf_page_obj_transform(c, page, &box, &ctm);
    rot = pdf_to_int(c, pdf_dict_get_inheritable(c, page, PDF_NAME(Rotate)));
  });
  rot = normalise_rotation(rot);
  rot = (rot + 45) / 90 * 90 % 360;  // as MuPDF shows an odd rotation
  return {box.x1 - box.x0, box.y1 - box.y0, rot};
}

}  // namespace

PageShape PdfModel::shape(int i) const { return shape_of(page_object(i)); }

std::vector<PageShape> PdfModel::shapes() const {
  std::vector<PageShape> out;
  for (pdf_obj* page : page_objects()) out.push_back(shape_of(page));
  return out;
}

std::vector<pdf_obj*> PdfModel::page_objects() const {
  std::vector<pdf_obj*> pages;
  std::vector<int> seen;
  bool broken = false;
  pdf_obj* root = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_getp(c, pdf_trailer(c, doc()), "Root/Pages"); });
  // Depth-first over /Kids, as MuPDF counts pages: a node with /Kids is a branch, anything else a page.
  std::vector<std::pair<pdf_obj*, int>> stack{{root, 0}};
  while (!stack.empty() && !broken) {
    // Named, not bound: clang does not let a lambda capture a structured binding.
    pdf_obj* node = stack.back().first;
    int& next = stack.back().second;
    pdf_obj* kids = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get(c, node, PDF_NAME(Kids)); });
    int n = guarded<int>([&](fz_context* c) { return pdf_array_len(c, kids); });
    if (next >= n) {
      stack.pop_back();
      continue;
    }
    pdf_obj* kid = guarded<pdf_obj*>([&](fz_context* c) { return pdf_array_get(c, kids, next); });
    ++next;
    int num = guarded<int>([&](fz_context* c) { return pdf_to_num(c, kid); });
    bool branch = guarded<int>([&](fz_context* c) { return pdf_is_array(c, pdf_dict_get(c, kid, PDF_NAME(Kids))); }) != 0;
    if (branch) {
      if (std::find(seen.begin(), seen.end(), num) != seen.end() || stack.size() > kMaxTreeDepth) broken = true;
      seen.push_back(num);
      stack.emplace_back(kid, 0);
    } else {
      pages.push_back(kid);
    }
  }
  // A tree MuPDF reads differently (repaired, looped) is looked up page by page instead.
  int count = page_count();
  if (broken || static_cast<int>(pages.size()) != count) {
    pages.clear();
    for (int i = 0; i < count; ++i) pages.push_back(page_object(i));
  }
  return pages;
}

fz_matrix PdfModel::fitz_to_page(int i) const {
  pdf_obj* page = page_object(i);
  fz_rect box;
  fz_matrix ctm;
  guard([&](fz_context* c) { pdf_page_obj_transform(c, page, &box, &ctm); });
  // PDF space -> page space: origin at the visible box's top left, y downwards.
  fz_matrix unrotated = fz_make_matrix(1, 0, 0, -1, -box.x0, box.y1);
  return fz_concat(fz_invert_matrix(ctm), unrotated);
}

std::string PdfModel::title() const {
  char buf[1024];
  int n = guarded<int>([&](fz_context* c) { return pdf_lookup_metadata(c, doc(), "info:Title", buf, sizeof buf); });
  return n > 0 ? std::string(buf) : std::string();
}

namespace {

template <class F>
void each_widget(const std::vector<pdf_obj*>& pages, F f) {
  for (pdf_obj* page : pages) {
    pdf_obj* annots = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get(c, page, PDF_NAME(Annots)); });
    int count = guarded<int>([&](fz_context* c) { return pdf_array_len(c, annots); });
    for (int k = 0; k < count; ++k) {
      pdf_obj* a = guarded<pdf_obj*>([&](fz_context* c) { return pdf_array_get(c, annots, k); });
      bool widget = guarded<int>([&](fz_context* c) {
        return pdf_name_eq(c, pdf_dict_get(c, a, PDF_NAME(Subtype)), PDF_NAME(Widget));
      });
      if (widget && !f(a)) return;
    }
  }
}

}  // namespace

bool PdfModel::has_forms() const {
  bool found = false;
  each_widget(page_objects(), [&](pdf_obj*) {
    found = true;
    return false;
  });
  return found;
}

int PdfModel::signature_count() const { return signatures_among(page_objects(), nullptr); }

PdfModel::Description PdfModel::describe() const {
  std::vector<pdf_obj*> pages = page_objects();
  Description out;
  for (pdf_obj* page : pages) out.shapes.push_back(shape_of(page));
  out.signatures = signatures_among(pages, &out.has_forms);
  return out;
}

int PdfModel::signatures_among(const std::vector<pdf_obj*>& pages, bool* any_widget) const {
  std::map<int, bool> fields;
  if (any_widget) *any_widget = false;
  each_widget(pages, [&](pdf_obj* w) {
    if (any_widget) *any_widget = true;
    int field = 0;
    bool signed_ = false;
    guard([&](fz_context* c) {
      if (!pdf_name_eq(c, pdf_dict_get_inheritable(c, w, PDF_NAME(FT)), PDF_NAME(Sig))) return;
      // The field is the nearest dictionary that holds /V (the widget itself when merged).
      // A /Parent chain that loops (or is absurdly long) counts as no value.
      pdf_obj* holder = w;
      for (int up = 0; holder && !pdf_dict_get(c, holder, PDF_NAME(V)); ++up)
        holder = up < kMaxTreeDepth ? pdf_dict_get(c, holder, PDF_NAME(Parent)) : nullptr;
      if (!holder) return;
      pdf_obj* v = pdf_dict_get(c, holder, PDF_NAME(V));
      signed_ = v && !pdf_is_null(c, v);
      field = pdf_to_num(c, holder);
    });
    if (signed_) fields[field] = true;
    return true;
  });
  // The form's own list too: a signature whose widget an update took off its page is still
  // the document's signature.
  std::vector<std::pair<pdf_obj*, int>> stack;
  std::set<int> seen;
  auto push_all = [&](pdf_obj* list, int depth) {
    for (int k = guarded<int>([&](fz_context* c) { return pdf_array_len(c, list); }) - 1; k >= 0; --k)
      stack.push_back({guarded<pdf_obj*>([&](fz_context* c) { return pdf_array_get(c, list, k); }), depth});
  };
  push_all(guarded<pdf_obj*>([&](fz_context* c) {
             return pdf_dict_getl(c, pdf_trailer(c, doc()), PDF_NAME(Root), PDF_NAME(AcroForm), PDF_NAME(Fields), nullptr);
           }),
           0);
  while (!stack.empty() && seen.size() < 100000) {
    auto [field, depth] = stack.back();
    stack.pop_back();
    int num = guarded<int>([&](fz_context* c) { return pdf_to_num(c, field); });
    if (depth > kMaxTreeDepth || (num > 0 && !seen.insert(num).second)) continue;
    pdf_obj* kids = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get(c, field, PDF_NAME(Kids)); });
    bool child_fields = guarded<int>([&](fz_context* c) {
      for (int k = 0, n = pdf_array_len(c, kids); k < n; ++k)
        if (pdf_dict_get(c, pdf_array_get(c, kids, k), PDF_NAME(T))) return 1;
      return 0;
    });
    if (child_fields) {
      push_all(kids, depth + 1);
      continue;
    }
    bool signed_ = guarded<int>([&](fz_context* c) {
      pdf_obj* v = pdf_dict_get(c, field, PDF_NAME(V));
      return pdf_name_eq(c, pdf_dict_get_inheritable(c, field, PDF_NAME(FT)), PDF_NAME(Sig)) && v && !pdf_is_null(c, v);
    });
    if (signed_) fields[num] = true;
  }
  return static_cast<int>(fields.size());
}

// ---- undo ----

std::string PdfModel::serialise() const {
  auto write = [&](pdf_write_options opts) {
    Buffer buf(guarded<fz_buffer*>([](fz_context* c) { return fz_new_buffer(c, 64 * 1024); }));
    Output out(guarded<fz_output*>([&](fz_context* c) { return fz_new_output_with_buffer(c, buf.get()); }));
    guard([&](fz_context* c) {
      pdf_write_document(c, doc(), out.get(), &opts);
      fz_close_output(c, out.get());
    });
    return to_string(buf.get());
  };
  pdf_write_options opts = snapshot_options();
  try {
    return write(opts);
  } catch (const MupdfError& e) {
    if (e.code() == FZ_ERROR_MEMORY) throw;
    // An object MuPDF can't read (a damaged dictionary, say) stops a write of every object;
    // written from what the document uses, as MuPDF's clean-up writes it, the damage stays out.
    opts.do_garbage = 1;
    return write(opts);
  }
}

namespace {

// What the document changed since it was read (the objects of MuPDF's incremental section),
// written as an update to append to `base_size` bytes of the file it was read from, whose last
// cross-reference table is at `prev`. The document itself is only read.
std::string update_of(pdf_document* d, size_t base_size, int64_t prev) {
  int n = guarded<int>([&](fz_context* c) { return pdf_xref_len(c, d); });
  // A file whose cross-references are streams gets its update's as a stream too: MuPDF takes
  // no further update (a signature's) on a file that mixes the two kinds.
  const bool as_stream = d->has_xref_streams && !d->has_old_style_xrefs;
  std::vector<char> type(static_cast<size_t>(std::max(n, 1)), 0);
  std::vector<int> gen(type.size(), 0);
  char* types = type.data();
  int* gens = gen.data();
  guard([&](fz_context* c) {
    for (int num = 1; num < n; ++num) {
      if (!pdf_xref_is_incremental(c, d, num)) continue;
      pdf_xref_entry* e = pdf_get_incremental_xref_entry(c, d, num);
      // An object changed since it was read from an object stream keeps that stream's mark in
      // the incremental section, though it now lives in memory: it is written like any other.
      types[num] = e->type == 'o' ? 'n' : e->type;
      gens[num] = e->type == 'o' ? 0 : e->gen;
    }
  });
  Buffer buf(guarded<fz_buffer*>([](fz_context* c) { return fz_new_buffer(c, 16 * 1024); }));
  Output out(guarded<fz_output*>([&](fz_context* c) { return fz_new_output_with_buffer(c, buf.get()); }));
  auto write = [&](const std::string& text) {
    guard([&](fz_context* c) { fz_write_data(c, out.get(), text.data(), text.size()); });
  };
  auto tell = [&] { return static_cast<int64_t>(base_size) + guarded<int64_t>([&](fz_context* c) { return fz_tell_output(c, out.get()); }); };
  std::vector<int64_t> offset(type.size(), 0);
  write("\n");
  for (int num = 1; num < n; ++num) {
    if (types[num] != 'n') continue;
    offset[static_cast<size_t>(num)] = tell();
    write(std::to_string(num) + " " + std::to_string(gens[num]) + " obj\n");
    Obj obj(guarded<pdf_obj*>([&](fz_context* c) { return pdf_load_object(c, d, num); }));
    if (guarded<int>([&](fz_context* c) { return pdf_obj_num_is_stream(c, d, num); })) {
      Buffer raw(guarded<fz_buffer*>([&](fz_context* c) { return pdf_load_raw_stream_number(c, d, num); }));
      Obj dict(guarded<pdf_obj*>([&](fz_context* c) { return pdf_copy_dict(c, obj.get()); }));
      guard([&](fz_context* c) {
        unsigned char* data = nullptr;
        size_t len = fz_buffer_storage(c, raw.get(), &data);
        pdf_dict_put_int(c, dict.get(), PDF_NAME(Length), static_cast<int64_t>(len));
        pdf_print_obj(c, out.get(), dict.get(), 1, 0);
        fz_write_string(c, out.get(), "\nstream\n");
        fz_write_data(c, out.get(), data, len);
        fz_write_string(c, out.get(), "\nendstream");
      });
    } else {
      guard([&](fz_context* c) { pdf_print_obj(c, out.get(), obj.get(), 1, 0); });
    }
    write("\nendobj\n");
  }
  int64_t xref = tell();
  // The runs [first, end) of changed or freed objects: the update's cross-reference sections.
  std::vector<std::pair<int, int>> runs;
  for (int num = 1; num < n;) {
    if (types[num] != 'n' && types[num] != 'f') {
      ++num;
      continue;
    }
    int end = num;
    while (end < n && (types[end] == 'n' || types[end] == 'f')) ++end;
    runs.emplace_back(num, end);
    num = end;
  }
  if (as_stream) {
    // The stream is object n, so the file's size grows by one; its entries are the changed and
    // freed objects in runs (Index), then itself.
    std::vector<int> index;
    std::vector<XrefEntry> rows;
    for (auto [num, end] : runs) {
      index.push_back(num);
      index.push_back(end - num);
      for (; num < end; ++num)
        rows.push_back({static_cast<unsigned char>(types[num] == 'n' ? 1 : 0),
                        types[num] == 'n' ? offset[static_cast<size_t>(num)] : 0, gens[num] & 0xffff});
    }
    index.push_back(n);
    index.push_back(1);
    rows.push_back({1, xref, 0});
    const int* spans = index.data();
    const int count = static_cast<int>(index.size());
    const XrefEntry* entries = rows.data();
    const int entry_count = static_cast<int>(rows.size());
    int width = 1;
    Buffer data(guarded<fz_buffer*>([&](fz_context* c) { return xref_stream_data(c, entries, entry_count, &width); }));
    Obj trailer(guarded<pdf_obj*>([&](fz_context* c) { return pdf_copy_dict(c, pdf_trailer(c, d)); }));
    guard([&](fz_context* c) {
      pdf_obj* t = trailer.get();
      pdf_dict_del(c, t, PDF_NAME(XRefStm));
      put_xref_stream_keys(c, t, width);
      pdf_dict_put_int(c, t, PDF_NAME(Size), n + 1);
      pdf_dict_put_int(c, t, PDF_NAME(Prev), prev);
      pdf_dict_put_int(c, t, PDF_NAME(Length), static_cast<int64_t>(fz_buffer_storage(c, data.get(), nullptr)));
      pdf_obj* ix = pdf_dict_put_array(c, t, PDF_NAME(Index), count);
      for (int k = 0; k < count; ++k) pdf_array_push_int(c, ix, spans[k]);
    });
    write(std::to_string(n) + " 0 obj\n");
    guard([&](fz_context* c) {
      pdf_print_obj(c, out.get(), trailer.get(), 1, 0);
      fz_write_string(c, out.get(), "\nstream\n");
      fz_write_buffer(c, out.get(), data.get());
    });
    write("\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
    guard([&](fz_context* c) { fz_close_output(c, out.get()); });
    return to_string(buf.get());
  }
  std::string table = "xref\n";
  for (auto [num, end] : runs) {
    table += std::to_string(num) + " " + std::to_string(end - num) + "\n";
    for (; num < end; ++num) {
      char line[32];
      std::snprintf(line, sizeof line, "%010lld %05d %c \n", static_cast<long long>(offset[static_cast<size_t>(num)]),
                    gens[num] & 0xffff, types[num]);
      table += line;
    }
  }
  write(table + "trailer\n");
  Obj trailer(guarded<pdf_obj*>([&](fz_context* c) { return pdf_copy_dict(c, pdf_trailer(c, d)); }));
  guard([&](fz_context* c) {
    pdf_obj* t = trailer.get();
    // An xref stream's own keys describe that stream, not this table.
    pdf_dict_del(c, t, PDF_NAME(Type));
    pdf_dict_del(c, t, PDF_NAME(W));
    pdf_dict_del(c, t, PDF_NAME(Index));
    pdf_dict_del(c, t, PDF_NAME(Length));
    pdf_dict_del(c, t, PDF_NAME(Filter));
    pdf_dict_del(c, t, PDF_NAME(DecodeParms));
    pdf_dict_del(c, t, PDF_NAME(XRefStm));
    pdf_dict_put_int(c, t, PDF_NAME(Size), n);
    pdf_dict_put_int(c, t, PDF_NAME(Prev), prev);
    pdf_print_obj(c, out.get(), t, 1, 0);
  });
  write("\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
  guard([&](fz_context* c) { fz_close_output(c, out.get()); });
  return to_string(buf.get());
}

// ---- fonts kept over undo ----
//
// Undo and redo reopen the document, and MuPDF keeps a loaded font under its object in the
// document it came from: every font of the page would be read, inflated and parsed again by
// the first look at the page after each step. A font whose objects are the same in both
// versions, to the last byte of its programs, is handed to the new document's store as it is.

constexpr int kMaxFontObjects = 256;  // objects one font may reach before it is simply reloaded

// Whether `a` (of the old document) and `b` (of the new) are the same, following references;
// `seen` holds the objects already found equal.
bool same_objects(pdf_obj* a, pdf_obj* b, std::set<int>& seen, int depth) {
  if (depth > 32 || static_cast<int>(seen.size()) > kMaxFontObjects) return false;
  bool indirect_a = guarded<int>([&](fz_context* c) { return pdf_is_indirect(c, a); }) != 0;
  bool indirect_b = guarded<int>([&](fz_context* c) { return pdf_is_indirect(c, b); }) != 0;
  if (indirect_a != indirect_b) return false;
  if (indirect_a) {
    int num = 0;
    bool same_ref = guarded<int>([&](fz_context* c) {
      num = pdf_to_num(c, a);
      return num == pdf_to_num(c, b) && pdf_to_gen(c, a) == pdf_to_gen(c, b);
    }) != 0;
    if (!same_ref) return false;
    if (!seen.insert(num).second) return true;
    pdf_document* da = guarded<pdf_document*>([&](fz_context* c) { return pdf_get_indirect_document(c, a); });
    pdf_document* db = guarded<pdf_document*>([&](fz_context* c) { return pdf_get_indirect_document(c, b); });
    // An object the old document changed after loading may have changed under its loaded font.
    if (guarded<int>([&](fz_context* c) { return pdf_xref_is_incremental(c, da, num); })) return false;
    int streams = guarded<int>([&](fz_context* c) { return pdf_is_stream(c, a) * 2 + pdf_is_stream(c, b); });
    if (streams == 1 || streams == 2) return false;
    if (streams == 3) {
      Buffer ra(guarded<fz_buffer*>([&](fz_context* c) { return pdf_load_raw_stream_number(c, da, num); }));
      Buffer rb(guarded<fz_buffer*>([&](fz_context* c) { return pdf_load_raw_stream_number(c, db, num); }));
      unsigned char *pa = nullptr, *pb = nullptr;
      size_t na = guarded<size_t>([&](fz_context* c) { return fz_buffer_storage(c, ra.get(), &pa); });
      size_t nb = guarded<size_t>([&](fz_context* c) { return fz_buffer_storage(c, rb.get(), &pb); });
      if (na != nb || (na && std::memcmp(pa, pb, na) != 0)) return false;
    }
    a = guarded<pdf_obj*>([&](fz_context* c) { return pdf_resolve_indirect(c, a); });
    b = guarded<pdf_obj*>([&](fz_context* c) { return pdf_resolve_indirect(c, b); });
  }
  enum { kOther, kDict, kArray };
  auto kind = [](pdf_obj* o) {
    return guarded<int>([&](fz_context* c) { return pdf_is_dict(c, o) ? kDict : pdf_is_array(c, o) ? kArray : kOther; });
  };
  int k = kind(a);
  if (k != kind(b)) return false;
  if (k == kOther) return guarded<int>([&](fz_context* c) { return pdf_objcmp(c, a, b); }) == 0;
  int n = guarded<int>([&](fz_context* c) { return k == kDict ? pdf_dict_len(c, a) : pdf_array_len(c, a); });
  if (n != guarded<int>([&](fz_context* c) { return k == kDict ? pdf_dict_len(c, b) : pdf_array_len(c, b); })) return false;
  for (int i = 0; i < n; ++i) {
    if (k == kDict) {
      bool same_key = guarded<int>([&](fz_context* c) {
        return pdf_objcmp(c, pdf_dict_get_key(c, a, i), pdf_dict_get_key(c, b, i)) == 0;
      }) != 0;
      if (!same_key) return false;
    }
    pdf_obj* va = guarded<pdf_obj*>([&](fz_context* c) { return k == kDict ? pdf_dict_get_val(c, a, i) : pdf_array_get(c, a, i); });
    pdf_obj* vb = guarded<pdf_obj*>([&](fz_context* c) { return k == kDict ? pdf_dict_get_val(c, b, i) : pdf_array_get(c, b, i); });
    if (!same_objects(va, vb, seen, depth + 1)) return false;
  }
  return true;
}

// The fonts the old document has loaded, found by their objects in memory, that the new one
// holds unchanged: put into the store under the new document's objects. Best effort: a font
// that can't be compared is left to be loaded again.
void carry_fonts(pdf_document* old, pdf_document* now) {
  if (!old || !now || old->crypt || now->crypt || old->repair_attempted || now->repair_attempted) return;
  // The store tells its kinds of item apart by how they are dropped; MuPDF's font drop is
  // private to it, and every font description carries it.
  fz_store_drop_fn* font_drop = guarded<fz_store_drop_fn*>([&](fz_context* c) {
    pdf_font_desc* probe = pdf_new_font_desc(c);
    fz_store_drop_fn* drop = probe->storable.drop;
    pdf_drop_font(c, probe);
    return drop;
  });
  int len = guarded<int>([&](fz_context* c) { return std::min(pdf_xref_len(c, old), pdf_xref_len(c, now)); });
  for (int num = 1; num < len; ++num) {
    // Only objects already read: the walk loads nothing of the old document.
    pdf_obj* held = guarded<pdf_obj*>([&](fz_context* c) -> pdf_obj* {
      pdf_xref_entry* e = pdf_get_xref_entry(c, old, num);
      return e && e->obj && pdf_is_dict(c, e->obj) && pdf_name_eq(c, pdf_dict_get(c, e->obj, PDF_NAME(Type)), PDF_NAME(Font)) ? e->obj : nullptr;
    });
    if (!held) continue;
    try {
      int gen = guarded<int>([&](fz_context* c) { return pdf_get_xref_entry(c, old, num)->gen; });
      Obj was(guarded<pdf_obj*>([&](fz_context* c) { return pdf_new_indirect(c, old, num, gen); }));
      pdf_font_desc* desc = static_cast<pdf_font_desc*>(
          guarded<void*>([&](fz_context* c) { return pdf_find_item(c, font_drop, was.get()); }));
      if (!desc) continue;
      Handle<pdf_font_desc, pdf_drop_font> kept(desc);
      // A Type 3 font runs content of its own document.
      if (desc->font && (desc->font->t3procs || desc->font->t3doc)) continue;
      Obj is(guarded<pdf_obj*>([&](fz_context* c) { return pdf_new_indirect(c, now, num, gen); }));
      std::set<int> seen;
      if (!same_objects(was.get(), is.get(), seen, 0)) continue;
      guard([&](fz_context* c) {
        if (pdf_font_desc* there = static_cast<pdf_font_desc*>(pdf_find_item(c, font_drop, is.get())))
          pdf_drop_font(c, there);
        else
          pdf_store_item(c, is.get(), desc, desc->size);
      });
    } catch (const MupdfError&) {
    }
  }
}

}  // namespace

std::string PdfModel::state_bytes() const {
  pdf_document* d = doc();
  // A repaired file takes no update; an encrypted one would keep its encryption and reopen
  // locked; unsaved signatures are written by MuPDF alone; past a few updates of our own the
  // whole file is smaller to reopen.
  constexpr int kMaxUpdates = 8;
  if (d->repair_attempted || d->crypt || d->num_xref_sections >= opened_sections_ + kMaxUpdates ||
      guarded<int>([&](fz_context* c) { return pdf_has_unsaved_sigs(c, d); }))
    return serialise();
  if (!base_) {
    Buffer all(guarded<fz_buffer*>([&](fz_context* c) {
      fz_seek(c, d->file, 0, SEEK_SET);
      return fz_read_all(c, d->file, static_cast<size_t>(std::max<int64_t>(d->file_size, 1024)));
    }));
    std::string bytes = to_string(all.get());
    // Bytes that are not the ones MuPDF read when it opened the file can't carry the update.
    if (static_cast<int64_t>(bytes.size()) != d->file_size) return serialise();
    base_ = std::move(bytes);
  }
  // Nothing changed since it was read: an empty update would only pile up at each undo.
  if (!guarded<int>([&](fz_context* c) { return pdf_has_unsaved_changes(c, d); })) return *base_;
  std::string update = update_of(d, base_->size(), d->startxref);
  std::string out;
  out.reserve(base_->size() + update.size());
  out += *base_;
  out += update;
  return out;
}

void PdfModel::restore(const std::string& bytes) {
  pdf_document* was_doc = doc();
  Document was(was_doc ? guarded<pdf_document*>([&](fz_context* c) { return pdf_keep_document(c, was_doc); }) : nullptr);
  Buffer buf(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }));
  Stream stream(guarded<fz_stream*>([&](fz_context* c) { return fz_open_buffer(c, buf.get()); }));
  open_from(stream.get());
  source_.clear();  // read from memory from now on: the file on disk no longer matters
  base_ = bytes;
  carry_fonts(was.get(), doc());
  dirty = true;
}

void PdfModel::snapshot() {
  ++changes_;
  forget_shown();
  undo_stack.push_back(state_bytes());
  if (undo_stack.size() > kMaxUndo) undo_stack.pop_front();
  redo_stack.clear();
  dirty = true;
}

bool PdfModel::undo() {
  if (undo_stack.empty()) return false;
  std::string now = state_bytes();
  restore(undo_stack.back());
  undo_stack.pop_back();
  redo_stack.push_back(std::move(now));
  return true;
}

bool PdfModel::redo() {
  if (redo_stack.empty()) return false;
  std::string now = state_bytes();
  restore(redo_stack.back());
  redo_stack.pop_back();
  undo_stack.push_back(std::move(now));
  return true;
}

// ---- saving ----

void PdfModel::check_source() const {
  if (source_.empty()) return;
  // The file as held open, not whatever now stands at its name: only another program writing
  // into it (changing it in place, cutting it short) takes bytes MuPDF may still need.
  struct stat st;
  const int fd = held_fd(doc());
  bool same = fd >= 0 && ::fstat(fd, &st) == 0 && stamp_of(st) == stamp_;
  // Only the time moved (a touch, a sync program, the same bytes copied back): the bytes decide.
  if (!same && fd >= 0 && content_sum_ && st.st_size == stamp_.size) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    same = copy >= 0 && content_sum(copy) == *content_sum_;
  }
  if (!same)
    throw UserError("The original file changed on disk while it was open, so nothing was saved. Your changes "
                    "are still here, kept as unsaved changes.");
}

void PdfModel::save(const std::string& target, const std::string& user_password, const std::string& owner_password) {
  write_copy(target, user_password, owner_password);
  path = target;
  dirty = false;
}

std::unique_ptr<PdfModel> PdfModel::copy() const {
  std::unique_ptr<PdfModel> out(new PdfModel());
  out->restore(serialise());
  out->path = path;
  out->dirty = false;
  return out;
}

void PdfModel::write_copy(const std::string& target, const std::string& user_password,
                          const std::string& owner_password) const {
  copy_to_save(user_password, owner_password).write(target);
}

PdfModel::SavedCopy PdfModel::copy_to_save(const std::string& user_password, const std::string& owner_password) const {
  pdf_write_options o = finished_options(user_password, owner_password);
  check_source();
  // Cleaning renumbers objects, which would pull them from under the open pages and handles:
  // the copy written is cleaned, the open document stays as it is.
  return {serialise(), o, user_password.empty() ? owner_password : user_password};
}

void PdfModel::SavedCopy::write(const std::string& target) const {
  Buffer buf(guarded<fz_buffer*>([&](fz_context* c) {
    return fz_new_buffer_from_shared_data(c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }));
  Stream stream(guarded<fz_stream*>([&](fz_context* c) { return fz_open_buffer(c, buf.get()); }));
  Document copy(guarded<pdf_document*>([&](fz_context* c) { return pdf_open_document_with_stream(c, stream.get()); }));
  write_finished(copy.get(), target, options, password);
}

// ---- pictures ----

DisplayList PdfModel::display_list(int i) const {
  return DisplayList(guarded<fz_display_list*>([&](fz_context* c) {
    return fz_new_display_list_from_page_number(c, &doc()->super, i);
  }));
}

namespace {
// A page of plain text is a few hundred kilobytes of drawing commands; a map or a drawing with
// a hundred thousand paths is tens of megabytes, and is not kept.
constexpr size_t kShownBytes = size_t{64} << 20;
constexpr size_t kShownOneList = size_t{16} << 20;
constexpr size_t kShownPages = 100;
}  // namespace

void PdfModel::forget_shown() const {
  shown_.clear();
  shown_bytes_ = 0;
  shown_state_ = {changes_, generation_};
}

DisplayList PdfModel::shown_list(int i) const {
  if (shown_state_ != std::pair{changes_, generation_}) forget_shown();
  auto keep = [](fz_display_list* list) {
    return DisplayList(guarded<fz_display_list*>([&](fz_context* c) { return fz_keep_display_list(c, list); }));
  };
  for (auto it = shown_.begin(); it != shown_.end(); ++it)
    if (it->page == i) {
      std::rotate(it, it + 1, shown_.end());
      return keep(shown_.back().list.get());
    }
  const long long before = kept_on_this_thread();
  DisplayList list = display_list(i);
  // What making it kept on this thread: the list, and whatever MuPDF's caches took meanwhile.
  const size_t bytes = static_cast<size_t>(std::max(0LL, kept_on_this_thread() - before));
  if (bytes > kShownOneList) return list;
  while (!shown_.empty() && (shown_.size() >= kShownPages || shown_bytes_ + bytes > kShownBytes)) {
    shown_bytes_ -= shown_.front().bytes;
    shown_.erase(shown_.begin());
  }
  shown_.push_back({i, bytes, keep(list.get())});
  shown_bytes_ += bytes;
  return list;
}

Picture PdfModel::render(int i, double zoom) const { return draw(display_list(i).get(), zoom); }

namespace {

Picture picture_of(fz_pixmap* pix) {
  fz_context* c = ctx();
  Picture p;
  p.width = fz_pixmap_width(c, pix);
  p.height = fz_pixmap_height(c, pix);
  const unsigned char* samples = fz_pixmap_samples(c, pix);
  ptrdiff_t stride = fz_pixmap_stride(c, pix);
  size_t row = static_cast<size_t>(p.width) * 3;
  p.rgb.resize(row * p.height);
  for (int y = 0; y < p.height; ++y) std::memcpy(p.rgb.data() + row * y, samples + stride * y, row);
  return p;
}

}  // namespace

Pixmap draw_pixmap(fz_display_list* list, double zoom) {
  return Pixmap(guarded<fz_pixmap*>([&](fz_context* c) {
    return fz_new_pixmap_from_display_list(c, list, fz_scale(static_cast<float>(zoom), static_cast<float>(zoom)),
                                           fz_device_rgb(c), 0);
  }));
}

Picture draw(fz_display_list* list, double zoom) {
  // Drawn straight into the picture's own bytes, made white as they are made: no second
  // picture to fill and copy, no second pass over them.
  const fz_irect area = drawn_area(list, zoom);
  Picture p;
  p.width = std::max(0, area.x1 - area.x0);
  p.height = std::max(0, area.y1 - area.y0);
  p.rgb.assign(static_cast<size_t>(p.width) * 3 * static_cast<size_t>(p.height), '\xff');
  draw_into(list, zoom, area, reinterpret_cast<unsigned char*>(p.rgb.data()), true);
  return p;
}

Picture draw_area(fz_display_list* list, const Rect& shown, double zoom) {
  fz_matrix ctm = fz_scale(static_cast<float>(zoom), static_cast<float>(zoom));
  fz_rect clip = fz_transform_rect(fz_make_rect(static_cast<float>(shown.x0), static_cast<float>(shown.y0),
                                                static_cast<float>(shown.x1), static_cast<float>(shown.y1)),
                                   ctm);
  fz_irect area = fz_round_rect(clip);
  Pixmap pix(guarded<fz_pixmap*>([&](fz_context* c) { return fz_new_pixmap_with_bbox(c, fz_device_rgb(c), area, nullptr, 0); }));
  guard([&](fz_context* c) { fz_clear_pixmap_with_value(c, pix.get(), 255); });
  Device dev(guarded<fz_device*>([&](fz_context* c) { return fz_new_draw_device(c, fz_identity, pix.get()); }));
  guard([&](fz_context* c) {
    fz_run_display_list(c, list, dev.get(), ctm, clip, nullptr);
    fz_close_device(c, dev.get());
  });
  return picture_of(pix.get());
}

// ---- display points ----

Point PdfModel::to_page(int i, double x, double y, double zoom) const {
  return shape(i).to_page(Point{x / zoom, y / zoom});
}

Rect PdfModel::rect_to_page(int i, double x0, double y0, double x1, double y1, double zoom) const {
  return shape(i).to_page(Rect{x0 / zoom, y0 / zoom, x1 / zoom, y1 / zoom}.normalised());
}

Rect PdfModel::rect_to_canvas(int i, const Rect& r, double zoom) const {
  Rect d = shape(i).to_display(r);
  return {d.x0 * zoom, d.y0 * zoom, d.x1 * zoom, d.y1 * zoom};
}

// ---- page operations ----

void PdfModel::rotate(int i, int degrees) {
  if (degrees % 90 != 0) throw ValueError("Pages can only be turned by quarter turns (90 degrees at a time).");
  int now = shape(i).rotation;
  pdf_obj* page = page_object(i);
  snapshot();
  int next = normalise_rotation(now + degrees);
  guard([&](fz_context* c) { pdf_dict_put_int(c, page, PDF_NAME(Rotate), next); });
}

void PdfModel::delete_page(int i) {
  if (page_count() <= 1) throw ValueError("A PDF needs at least one page.");
  snapshot();
  guard([&](fz_context* c) { pdf_delete_page(c, doc(), i); });
}

void PdfModel::move_page(int i, int target) {
  int n = page_count();
  if (target == i || target < 0 || target >= n) return;
  snapshot();
  pdf_obj* page = page_object(i);
  flatten_inherited(doc(), page);
  Obj held(guarded<pdf_obj*>([&](fz_context* c) { return pdf_keep_obj(c, page); }));
  guard([&](fz_context* c) {
    pdf_delete_page(c, doc(), i);
    pdf_insert_page(c, doc(), target, held.get());
  });
}

void PdfModel::duplicate_page(int i) {
  snapshot();
  Obj copy = copy_page_in_document(doc(), i);
  guard([&](fz_context* c) { pdf_insert_page(c, doc(), i + 1, copy.get()); });
}

void PdfModel::insert_blank(int i) {
  PageShape s = shape(i);
  snapshot();
  fz_rect box = fz_make_rect(0, 0, static_cast<float>(s.shown_w()), static_cast<float>(s.shown_h()));
  Obj page(guarded<pdf_obj*>([&](fz_context* c) { return pdf_add_page(c, doc(), box, 0, nullptr, nullptr); }));
  guard([&](fz_context* c) { pdf_insert_page(c, doc(), i + 1, page.get()); });
}

void PdfModel::extract_pages(const std::vector<int>& pages, const std::string& out_path) const {
  Document out(guarded<pdf_document*>([](fz_context* c) { return pdf_create_document(c); }));
  copy_pages_to(doc(), pages, out.get());
  write_finished(out.get(), out_path, finished_options());
}

void PdfModel::crop(int i, const Rect& r) {
  pdf_obj* page = page_object(i);
  fz_rect box;
  fz_matrix ctm;
  fz_rect media;
  guard([&](fz_context* c) {
    pdf_page_obj_transform(c, page, &box, &ctm);
    media = pdf_to_rect(c, pdf_dict_get_inheritable(c, page, PDF_NAME(MediaBox)));
  });
  // Page space -> PDF space is the inverse of the unrotated mapping.
  fz_matrix page_to_pdf = fz_invert_matrix(fz_make_matrix(1, 0, 0, -1, -box.x0, box.y1));
  fz_rect wanted = fz_transform_rect(
      fz_make_rect(static_cast<float>(r.x0), static_cast<float>(r.y0), static_cast<float>(r.x1), static_cast<float>(r.y1)),
      page_to_pdf);
  fz_rect crop = fz_intersect_rect(wanted, media);
  if (fz_is_empty_rect(crop)) throw ValueError("That area is outside the page.");
  snapshot();
  guard([&](fz_context* c) { pdf_dict_put_rect(c, page, PDF_NAME(CropBox), crop); });
}

fz_stext_options word_options() {
  fz_stext_options opts{};
  opts.flags = FZ_STEXT_PRESERVE_LIGATURES | FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;
  return opts;
}

std::vector<Word> words_of(fz_stext_page* text, fz_matrix m) {
  std::vector<Word> out;
  int block_no = 0;
  for (fz_stext_block* b = text->first_block; b; b = b->next) {
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    int line_no = 0;
    for (fz_stext_line* l = b->u.t.first_line; l; l = l->next, ++line_no) {
      fz_rect box = fz_empty_rect;
      std::string word;
      auto flush = [&]() {
        if (!word.empty()) out.push_back({from_fitz(fz_transform_rect(box, m)), word, block_no, line_no});
        word.clear();
        box = fz_empty_rect;
      };
      for (fz_stext_char* ch = l->first_char; ch; ch = ch->next) {
        int c = ch->c;
        if (c == ' ' || c == '\t' || c == 0xa0 || c == '\n' || c == '\r' || c == 0x3000) {
          flush();
          continue;
        }
        char buf[8];
        word.append(buf, static_cast<size_t>(fz_runetochar(buf, c)));
        box = fz_union_rect(box, fz_rect_from_quad(ch->quad));
      }
      flush();
    }
    ++block_no;
  }
  return out;
}

std::vector<Word> PdfModel::words(int i) const {
  Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &doc()->super, i); }));
  fz_stext_options opts = word_options();
  TextPage text(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page.get(), &opts); }));
  return words_of(text.get(), fitz_to_page(i));
}

std::vector<Rect> PdfModel::words_in(int i, const Rect& r) const {
  std::vector<Rect> out;
  for (const Word& w : words(i))
    if (w.box.intersects(r)) out.push_back(w.box);
  return out;
}

// The redo list is moved aside, not copied: each entry is a whole PDF, and the snapshot empties
// the list anyway. A snapshot that fails leaves it where it was.
Attempt::Attempt(PdfModel& m) : m_(m), was_dirty_(m.dirty), redo_(std::move(m.redo_stack)) {
  m_.redo_stack.clear();
  try {
    if (m_.undo_stack.size() >= PdfModel::kMaxUndo) oldest_ = m_.undo_stack.front();
    m_.snapshot();
  } catch (...) {
    m_.redo_stack = std::move(redo_);
    throw;
  }
}

void Attempt::roll_back() {
  if (!m_.undo_stack.empty()) {
    std::string snap = std::move(m_.undo_stack.back());
    m_.undo_stack.pop_back();
    m_.restore(snap);
  }
  if (oldest_) m_.undo_stack.push_front(std::move(*oldest_));
  m_.redo_stack = std::move(redo_);
  m_.dirty = was_dirty_;
}

}  // namespace vm::pdf
