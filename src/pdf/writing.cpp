#include "pdf/writing.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "pdf/outline.h"

namespace vm::pdf {
namespace {

namespace fs = std::filesystem;

// ---- duplicate objects ----

constexpr int kMaxNesting = 64;  // deeper direct objects are hashed and walked no further

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdull;
}

uint64_t bytes_hash(const unsigned char* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return mix(h, n);
}

// The hash of an object as pdf_objcmp sees it: references by number, not followed; a
// dictionary's entries in any order. Plain MuPDF calls only.
uint64_t object_hash(fz_context* c, pdf_obj* o, int depth) {
  if (!o) return 11;
  if (pdf_is_indirect(c, o)) return mix(mix(1, pdf_to_num(c, o)), pdf_to_gen(c, o));
  if (depth > kMaxNesting) return 12;
  if (pdf_is_null(c, o)) return 2;
  if (pdf_is_bool(c, o)) return 3 + pdf_to_bool(c, o);
  if (pdf_is_int(c, o)) return mix(4, static_cast<uint64_t>(pdf_to_int64(c, o)));
  if (pdf_is_real(c, o)) {
    float f = pdf_to_real(c, o);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return mix(5, bits);
  }
  if (pdf_is_string(c, o))
    return mix(6, bytes_hash(reinterpret_cast<const unsigned char*>(pdf_to_str_buf(c, o)), pdf_to_str_len(c, o)));
  if (pdf_is_name(c, o)) {
    const char* s = pdf_to_name(c, o);
    return mix(7, bytes_hash(reinterpret_cast<const unsigned char*>(s), std::strlen(s)));
  }
  if (pdf_is_array(c, o)) {
    uint64_t h = 8;
    int n = pdf_array_len(c, o);
    for (int i = 0; i < n; ++i) h = mix(h, object_hash(c, pdf_array_get(c, o, i), depth + 1));
    return h;
  }
  if (pdf_is_dict(c, o)) {
    int n = pdf_dict_len(c, o);
    uint64_t h = mix(9, n);
    for (int i = 0; i < n; ++i)
      h += mix(object_hash(c, pdf_dict_get_key(c, o, i), depth + 1), object_hash(c, pdf_dict_get_val(c, o, i), depth + 1));
    return h;
  }
  return 10;
}

// Whether two objects are the same as object_hash sees them. pdf_objcmp won't do: it never
// finds two stream dictionaries equal. Plain MuPDF calls only.
bool same_object(fz_context* c, pdf_obj* a, pdf_obj* b, int depth) {
  if (!a || !b) return a == b;
  bool ia = pdf_is_indirect(c, a), ib = pdf_is_indirect(c, b);
  if (ia || ib) return ia && ib && pdf_to_num(c, a) == pdf_to_num(c, b) && pdf_to_gen(c, a) == pdf_to_gen(c, b);
  if (depth > kMaxNesting) return false;
  if (pdf_is_dict(c, a)) {
    if (!pdf_is_dict(c, b)) return false;
    int n = pdf_dict_len(c, a);
    if (n != pdf_dict_len(c, b)) return false;
    for (int i = 0; i < n; ++i) {
      pdf_obj* other = pdf_dict_get(c, b, pdf_dict_get_key(c, a, i));
      if (!other || !same_object(c, pdf_dict_get_val(c, a, i), other, depth + 1)) return false;
    }
    return true;
  }
  if (pdf_is_array(c, a)) {
    if (!pdf_is_array(c, b)) return false;
    int n = pdf_array_len(c, a);
    if (n != pdf_array_len(c, b)) return false;
    for (int i = 0; i < n; ++i)
      if (!same_object(c, pdf_array_get(c, a, i), pdf_array_get(c, b, i), depth + 1)) return false;
    return true;
  }
  if (pdf_is_array(c, b) || pdf_is_dict(c, b)) return false;
  return pdf_objcmp(c, a, b) == 0;
}

// Objects that stand for one thing each and must not be merged with an equal twin: a page
// listed twice, or a field or annotation reached from two places, is no longer the same file.
bool kept_apart(fz_context* c, pdf_obj* o) {
  if (!pdf_is_dict(c, o)) return false;
  static pdf_obj* const kKeys[] = {PDF_NAME(Parent), PDF_NAME(P), PDF_NAME(Kids), PDF_NAME(FT), PDF_NAME(T)};
  for (pdf_obj* k : kKeys)
    if (pdf_dict_get(c, o, k)) return true;
  pdf_obj* type = pdf_dict_get(c, o, PDF_NAME(Type));
  return pdf_name_eq(c, type, PDF_NAME(Page)) || pdf_name_eq(c, type, PDF_NAME(Pages)) ||
         pdf_name_eq(c, type, PDF_NAME(Annot)) || pdf_name_eq(c, type, PDF_NAME(Catalog)) ||
         pdf_name_eq(c, type, PDF_NAME(ObjStm)) || pdf_name_eq(c, type, PDF_NAME(XRef)) ||
         pdf_name_eq(c, type, PDF_NAME(Sig));
}

// Points every reference inside `o` (a direct object) that `to` maps elsewhere at its
// replacement. Plain MuPDF calls only.
void redirect(fz_context* c, pdf_document* doc, pdf_obj* o, const std::vector<int>& to, int depth) {
  if (!o || pdf_is_indirect(c, o) || depth > kMaxNesting) return;
  auto target = [&](pdf_obj* v) -> int {
    if (!pdf_is_indirect(c, v)) return 0;
    int num = pdf_to_num(c, v);
    return num > 0 && num < static_cast<int>(to.size()) && to[num] != num ? to[num] : 0;
  };
  if (pdf_is_array(c, o)) {
    int n = pdf_array_len(c, o);
    for (int i = 0; i < n; ++i) {
      pdf_obj* v = pdf_array_get(c, o, i);
      if (int t = target(v)) pdf_array_put_drop(c, o, i, pdf_new_indirect(c, doc, t, 0));
      else redirect(c, doc, v, to, depth + 1);
    }
  } else if (pdf_is_dict(c, o)) {
    int n = pdf_dict_len(c, o);
    for (int i = 0; i < n; ++i) {
      pdf_obj* v = pdf_dict_get_val(c, o, i);
      if (int t = target(v)) pdf_dict_put_drop(c, o, pdf_dict_get_key(c, o, i), pdf_new_indirect(c, doc, t, 0));
      else redirect(c, doc, v, to, depth + 1);
    }
  }
}

struct Candidate {
  int num;
  bool stream;
};

// ---- the file of our own ----

struct FdOutput {
  int fd = -1;
  int64_t written = 0;
};

void fd_write(fz_context* c, void* state, const void* data, size_t n) {
  auto* s = static_cast<FdOutput*>(state);
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t k = ::write(s->fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) fz_throw(c, FZ_ERROR_GENERIC, "cannot write: %s", std::strerror(errno));
    p += k;
    n -= static_cast<size_t>(k);
    s->written += k;
  }
}

int64_t fd_tell(fz_context*, void* state) { return static_cast<FdOutput*>(state)->written; }

// The written file opens and has pages. Throws UnreadableDocument otherwise.
void check_reopens(const std::string& file, const std::string& password) {
  int pages = 0;
  try {
    Document d(guarded<pdf_document*>([&](fz_context* c) { return pdf_open_document(c, file.c_str()); }));
    guard([&](fz_context* c) {
      if (pdf_needs_password(c, d.get()) && !pdf_authenticate_password(c, d.get(), password.c_str()))
        fz_throw(c, FZ_ERROR_GENERIC, "the written copy doesn't take its password");
      pages = pdf_count_pages(c, d.get());
    });
  } catch (const MupdfError& e) {
    throw UnreadableDocument(e.code(), std::string("the written copy doesn't reopen: ") + e.what());
  }
  if (pages <= 0) throw UnreadableDocument(FZ_ERROR_GENERIC, "the written copy has no pages");
}

// ---- the packed file ----
//
// pdf_write_document in this MuPDF writes every object on its own, which doubles a file whose
// small objects came in object streams. The packed writer puts every object that may go into
// an object stream into one (compressed, a hundred to a stream), copies stream data as it
// stands (compressing only what was not), drops what the trailer doesn't reach, and ends with a
// cross-reference stream. Objects keep their numbers: the gaps cost a few bytes of the
// compressed cross-reference stream, and nothing is renumbered.

constexpr int kPerObjectStream = 100;

enum Mark : unsigned char { kUnseen = 0, kObject = 1, kStream = 2, kUnreadable = 3 };

using Entry = XrefEntry;

// A growable array in MuPDF's memory, for use inside a guard.
template <class T>
struct CArray {
  T* v = nullptr;
  int len = 0;
  int cap = 0;
};

template <class T>
void push(fz_context* c, CArray<T>* a, T x) {
  if (a->len == a->cap) {
    int cap = a->cap ? a->cap * 2 : 1024;
    a->v = static_cast<T*>(fz_realloc(c, a->v, sizeof(T) * static_cast<size_t>(cap)));
    a->cap = cap;
  }
  a->v[a->len++] = x;
}

bool present(fz_context* c, pdf_document* doc, int num) {
  pdf_xref_entry* e = pdf_get_xref_entry_no_null(c, doc, num);
  return e && (e->type == 'n' || e->type == 'o');
}

// Marks in `used` (`n` entries, all kUnseen) every object the trailer's Root and Info reach.
// A stream's own Length is not followed: its copy gets the length written in. MuPDF calls only.
void mark_reachable(fz_context* c, pdf_document* doc, int n, unsigned char* used) {
  CArray<int> todo;
  CArray<pdf_obj*> walk;
  fz_var(todo.v);
  fz_var(walk.v);
  fz_try(c) {
    pdf_obj* trailer = pdf_trailer(c, doc);
    pdf_obj* roots[] = {pdf_dict_get(c, trailer, PDF_NAME(Root)), pdf_dict_get(c, trailer, PDF_NAME(Info))};
    for (pdf_obj* r : roots)
      if (r) push(c, &walk, r);
    pdf_obj* top = nullptr;
    for (;;) {
      while (walk.len > 0) {
        pdf_obj* x = walk.v[--walk.len];
        if (pdf_is_indirect(c, x)) {
          int num = pdf_to_num(c, x);
          if (num > 0 && num < n && used[num] == kUnseen) {
            used[num] = kUnreadable;  // until it is read
            if (present(c, doc, num)) push(c, &todo, num);
          }
        } else if (pdf_is_dict(c, x)) {
          int len = pdf_dict_len(c, x);
          for (int i = 0; i < len; ++i) {
            if (x == top && pdf_name_eq(c, pdf_dict_get_key(c, x, i), PDF_NAME(Length))) continue;
            push(c, &walk, pdf_dict_get_val(c, x, i));
          }
        } else if (pdf_is_array(c, x)) {
          int len = pdf_array_len(c, x);
          for (int i = 0; i < len; ++i) push(c, &walk, pdf_array_get(c, x, i));
        }
      }
      if (todo.len == 0) break;
      int num = todo.v[--todo.len];
      pdf_obj* o = nullptr;
      fz_try(c) o = pdf_load_object(c, doc, num);
      fz_catch(c) o = nullptr;  // damaged: left out, as MuPDF's clean-up leaves it
      if (!o) continue;
      // The document keeps its own reference to what it loaded: the walk needs no other.
      pdf_drop_obj(c, o);
      int stream = pdf_obj_num_is_stream(c, doc, num);
      used[num] = stream ? kStream : kObject;
      top = stream ? o : nullptr;
      push(c, &walk, o);
    }
  }
  fz_always(c) {
    fz_free(c, todo.v);
    fz_free(c, walk.v);
  }
  fz_catch(c) fz_rethrow(c);
}

// `p`..`p + n` deflated, in a new buffer. MuPDF calls only.
fz_buffer* deflated(fz_context* c, const unsigned char* p, size_t n) {
  size_t cap = fz_deflate_bound(c, n);
  unsigned char* data = static_cast<unsigned char*>(fz_malloc(c, cap));
  fz_buffer* b = nullptr;
  fz_try(c) {
    size_t len = cap;
    fz_deflate(c, data, &len, p, n, FZ_DEFLATE_DEFAULT);
    b = fz_new_buffer_from_data(c, data, len);
  }
  fz_catch(c) {
    fz_free(c, data);
    fz_rethrow(c);
  }
  return b;
}

void write_int(fz_context* c, fz_output* out, int64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
  fz_write_string(c, out, text);
}

// Writes "num gen obj <dict> stream ... endstream endobj" with `data` as the stream's bytes.
void write_stream_object(fz_context* c, fz_output* out, int num, int gen, pdf_obj* dict, const unsigned char* data,
                         size_t len) {
  pdf_dict_put_int(c, dict, PDF_NAME(Length), static_cast<int64_t>(len));
  write_int(c, out, num);
  fz_write_byte(c, out, ' ');
  write_int(c, out, gen);
  fz_write_string(c, out, " obj\n");
  pdf_print_obj(c, out, dict, 1, 0);
  fz_write_string(c, out, "\nstream\n");
  fz_write_data(c, out, data, len);
  fz_write_string(c, out, "\nendstream\nendobj\n");
}

// Object `num`, a stream, with its data as it stands, deflated only when it had no filter and
// `compress` asks for it. MuPDF calls only.
void write_stream(fz_context* c, pdf_document* doc, fz_output* out, int num, int gen, pdf_obj* o, int compress) {
  fz_buffer* raw = nullptr;
  fz_buffer* z = nullptr;
  pdf_obj* dict = nullptr;
  fz_var(raw);
  fz_var(z);
  fz_var(dict);
  fz_try(c) {
    raw = pdf_load_raw_stream_number(c, doc, num);
    dict = pdf_copy_dict(c, o);
    unsigned char* p = nullptr;
    size_t len = fz_buffer_storage(c, raw, &p);
    if (compress && len > 0 && !pdf_dict_get(c, dict, PDF_NAME(Filter))) {
      z = deflated(c, p, len);
      unsigned char* zp = nullptr;
      size_t zlen = fz_buffer_storage(c, z, &zp);
      if (zlen < len) {
        p = zp;
        len = zlen;
        pdf_dict_put(c, dict, PDF_NAME(Filter), PDF_NAME(FlateDecode));
        pdf_dict_del(c, dict, PDF_NAME(DecodeParms));
      }
    }
    write_stream_object(c, out, num, gen, dict, p, len);
  }
  fz_always(c) {
    pdf_drop_obj(c, dict);
    fz_drop_buffer(c, z);
    fz_drop_buffer(c, raw);
  }
  fz_catch(c) fz_rethrow(c);
}

// The objects gathered for one object stream: their text in `body`, each one's number and start.
struct Gathered {
  fz_buffer* body = nullptr;
  fz_output* out = nullptr;
  int stream_num = 0;
  int count = 0;
  int nums[kPerObjectStream];
  int64_t starts[kPerObjectStream];
};

// Writes the gathered objects as object stream `g->stream_num` and empties `g`. MuPDF calls only.
void flush_gathered(fz_context* c, pdf_document* doc, fz_output* out, Gathered* g, Entry* entries) {
  if (g->count == 0) return;
  fz_buffer* whole = nullptr;
  fz_buffer* z = nullptr;
  pdf_obj* dict = nullptr;
  fz_var(whole);
  fz_var(z);
  fz_var(dict);
  fz_try(c) {
    whole = fz_new_buffer(c, 1024);
    for (int i = 0; i < g->count; ++i) fz_append_printf(c, whole, "%d %d ", g->nums[i], static_cast<int>(g->starts[i]));
    unsigned char* p = nullptr;
    size_t first = fz_buffer_storage(c, whole, &p);
    fz_append_buffer(c, whole, g->body);
    size_t len = fz_buffer_storage(c, whole, &p);
    z = deflated(c, p, len);
    size_t zlen = fz_buffer_storage(c, z, &p);
    dict = pdf_new_dict(c, doc, 5);
    pdf_dict_put(c, dict, PDF_NAME(Type), PDF_NAME(ObjStm));
    pdf_dict_put_int(c, dict, PDF_NAME(N), g->count);
    pdf_dict_put_int(c, dict, PDF_NAME(First), static_cast<int64_t>(first));
    pdf_dict_put(c, dict, PDF_NAME(Filter), PDF_NAME(FlateDecode));
    entries[g->stream_num] = {1, fz_tell_output(c, out), 0};
    write_stream_object(c, out, g->stream_num, 0, dict, p, zlen);
    fz_clear_buffer(c, g->body);
    g->count = 0;
  }
  fz_always(c) {
    pdf_drop_obj(c, dict);
    fz_drop_buffer(c, z);
    fz_drop_buffer(c, whole);
  }
  fz_catch(c) fz_rethrow(c);
}

// The file's ID: the document's own when it has one, else one made from what is being written.
pdf_obj* file_id(fz_context* c, pdf_document* doc, pdf_obj* trailer, int64_t length) {
  pdf_obj* id = pdf_dict_get(c, trailer, PDF_NAME(ID));
  if (pdf_is_array(c, id) && pdf_array_len(c, id) == 2 && pdf_is_string(c, pdf_array_get(c, id, 0)) &&
      pdf_is_string(c, pdf_array_get(c, id, 1)))
    return pdf_keep_obj(c, id);
  fz_md5 md5;
  unsigned char digest[16];
  fz_md5_init(&md5);
  fz_md5_update_int64(&md5, length);
  fz_md5_update_int64(&md5, static_cast<int64_t>(time(nullptr)));
  fz_md5_update_int64(&md5, pdf_xref_len(c, doc));
  fz_md5_final(&md5, digest);
  id = pdf_new_array(c, doc, 2);
  pdf_array_push_string(c, id, reinterpret_cast<const char*>(digest), sizeof digest);
  pdf_array_push_string(c, id, reinterpret_cast<const char*>(digest), sizeof digest);
  return id;
}

}  // namespace

fz_buffer* xref_stream_data(fz_context* c, const XrefEntry* entries, int count, int* width) {
  int64_t most = 0;
  for (int i = 0; i < count; ++i) most = entries[i].field2 > most ? entries[i].field2 : most;
  int w2 = 1;
  while (w2 < 8 && (most >> (8 * w2)) != 0) ++w2;
  *width = w2;
  const int row = 1 + w2 + 2;
  // Each row after PNG's "up" filter (its difference from the row above), as qpdf writes them:
  // neighbouring entries differ little, and the differences deflate to a fraction.
  const int line = 1 + row;
  unsigned char* rows = static_cast<unsigned char*>(fz_malloc(c, static_cast<size_t>(line) * (count > 0 ? count : 1)));
  fz_buffer* z = nullptr;
  fz_try(c) {
    unsigned char now[16] = {0}, above[16] = {0};
    for (int i = 0; i < count; ++i) {
      now[0] = entries[i].type;
      for (int b = 0; b < w2; ++b) now[1 + b] = static_cast<unsigned char>(entries[i].field2 >> (8 * (w2 - 1 - b)));
      now[1 + w2] = static_cast<unsigned char>(entries[i].field3 >> 8);
      now[2 + w2] = static_cast<unsigned char>(entries[i].field3);
      unsigned char* r = rows + static_cast<size_t>(line) * i;
      r[0] = 2;  // up
      for (int b = 0; b < row; ++b) {
        r[1 + b] = static_cast<unsigned char>(now[b] - above[b]);
        above[b] = now[b];
      }
    }
    z = deflated(c, rows, static_cast<size_t>(line) * count);
  }
  fz_always(c) fz_free(c, rows);
  fz_catch(c) fz_rethrow(c);
  return z;
}

void put_xref_stream_keys(fz_context* c, pdf_obj* dict, int width) {
  pdf_dict_put(c, dict, PDF_NAME(Type), PDF_NAME(XRef));
  pdf_obj* w = pdf_dict_put_array(c, dict, PDF_NAME(W), 3);
  pdf_array_push_int(c, w, 1);
  pdf_array_push_int(c, w, width);
  pdf_array_push_int(c, w, 2);
  pdf_dict_put(c, dict, PDF_NAME(Filter), PDF_NAME(FlateDecode));
  pdf_obj* parms = pdf_dict_put_dict(c, dict, PDF_NAME(DecodeParms), 2);
  pdf_dict_put_int(c, parms, PDF_NAME(Columns), 1 + width + 2);
  pdf_dict_put_int(c, parms, PDF_NAME(Predictor), 12);
}

namespace {

// The cross-reference stream for `count` entries, object number `num`, and the file's end.
void write_xref_stream(fz_context* c, pdf_document* doc, fz_output* out, Entry* entries, int count, int num) {
  int64_t start = fz_tell_output(c, out);
  entries[num] = {1, start, 0};
  fz_buffer* z = nullptr;
  pdf_obj* dict = nullptr;
  fz_var(z);
  fz_var(dict);
  fz_try(c) {
    int w2 = 1;
    z = xref_stream_data(c, entries, count, &w2);
    unsigned char* p = nullptr;
    size_t zlen = fz_buffer_storage(c, z, &p);
    pdf_obj* trailer = pdf_trailer(c, doc);
    dict = pdf_new_dict(c, doc, 8);
    put_xref_stream_keys(c, dict, w2);
    pdf_dict_put_int(c, dict, PDF_NAME(Size), count);
    pdf_obj* root = pdf_dict_get(c, trailer, PDF_NAME(Root));
    if (root) pdf_dict_put(c, dict, PDF_NAME(Root), root);
    pdf_obj* info = pdf_dict_get(c, trailer, PDF_NAME(Info));
    if (info && (!pdf_is_indirect(c, info) || entries[pdf_to_num(c, info) < count ? pdf_to_num(c, info) : 0].type))
      pdf_dict_put(c, dict, PDF_NAME(Info), info);
    pdf_dict_put_drop(c, dict, PDF_NAME(ID), file_id(c, doc, trailer, start));
    write_stream_object(c, out, num, 0, dict, p, zlen);
    fz_write_string(c, out, "startxref\n");
    write_int(c, out, start);
    fz_write_string(c, out, "\n%%EOF\n");
  }
  fz_always(c) {
    pdf_drop_obj(c, dict);
    fz_drop_buffer(c, z);
  }
  fz_catch(c) fz_rethrow(c);
}

// Writes `doc` packed to `out`. `used` is mark_reachable's; `entries` has room for `n` objects,
// one object stream per kPerObjectStream of them and the cross-reference stream. MuPDF calls only.
void write_packed(fz_context* c, pdf_document* doc, fz_output* out, int compress, int n, const unsigned char* used,
                  Entry* entries) {
  Gathered g;
  fz_var(g.body);
  fz_var(g.out);
  fz_try(c) {
    int version = pdf_version(c, doc);
    if (version < 15) version = 15;  // object streams came with 1.5
    char header[32];
    std::snprintf(header, sizeof header, "%%PDF-%d.%d\n%%\xc2\xb5\xc2\xb6\n\n", version / 10, version % 10);
    fz_write_string(c, out, header);
    entries[0] = {0, 0, 65535};
    g.body = fz_new_buffer(c, 64 * 1024);
    g.out = fz_new_output_with_buffer(c, g.body);
    int next = n;
    for (int num = 1; num < n; ++num) {
      if (used[num] != kObject && used[num] != kStream) continue;
      pdf_xref_entry* e = pdf_get_xref_entry_no_null(c, doc, num);
      int gen = e->type == 'n' ? e->gen : 0;
      pdf_obj* o = pdf_load_object(c, doc, num);
      pdf_drop_obj(c, o);  // the document holds it
      if (used[num] == kStream) {
        entries[num] = {1, fz_tell_output(c, out), gen};
        write_stream(c, doc, out, num, gen, o, compress);
      } else if (gen == 0 && !pdf_dict_get(c, o, PDF_NAME(ByteRange))) {
        // (a signature's value stays a plain object, where tools that read bytes find it)
        if (g.count == 0) g.stream_num = next++;
        g.nums[g.count] = num;
        g.starts[g.count] = fz_tell_output(c, g.out);
        entries[num] = {2, g.stream_num, g.count};
        pdf_print_obj(c, g.out, o, 1, 0);
        fz_write_byte(c, g.out, '\n');
        if (++g.count == kPerObjectStream) flush_gathered(c, doc, out, &g, entries);
      } else {
        entries[num] = {1, fz_tell_output(c, out), gen};
        write_int(c, out, num);
        fz_write_byte(c, out, ' ');
        write_int(c, out, gen);
        fz_write_string(c, out, " obj\n");
        pdf_print_obj(c, out, o, 1, 0);
        fz_write_string(c, out, "\nendobj\n");
      }
    }
    flush_gathered(c, doc, out, &g, entries);
    write_xref_stream(c, doc, out, entries, next + 1, next);
  }
  fz_always(c) {
    fz_drop_output(c, g.out);
    fz_drop_buffer(c, g.body);
  }
  fz_catch(c) fz_rethrow(c);
}

// Whether the packed writer does what `o` asks: everything but encryption, linearising and
// MuPDF's content and appearance clean-ups, which only pdf_write_document does.
bool packable(const pdf_write_options& o) {
  return o.do_encrypt == PDF_ENCRYPT_NONE && !o.do_incremental && !o.do_pretty && !o.do_ascii && !o.do_decompress &&
         !o.do_linear && !o.do_clean && !o.do_sanitize && !o.do_appearance && !o.do_snapshot;
}

}  // namespace

int merge_duplicates(pdf_document* doc) {
  int n = guarded<int>([&](fz_context* c) { return pdf_xref_len(c, doc); });
  std::unordered_map<uint64_t, std::vector<Candidate>> buckets;
  for (int num = 1; num < n; ++num) {
    uint64_t h = 0;
    int state = 0;  // 0 skipped, 1 object, 2 stream
    try {
      guard([&](fz_context* c) {
        pdf_xref_entry* e = pdf_get_xref_entry_no_null(c, doc, num);
        if (!e || (e->type != 'n' && e->type != 'o')) return;
        pdf_obj* o = pdf_load_object(c, doc, num);
        fz_try(c) {
          if (!pdf_is_null(c, o) && !kept_apart(c, o)) {
            state = pdf_obj_num_is_stream(c, doc, num) ? 2 : 1;
            h = mix(object_hash(c, o, 0), static_cast<uint64_t>(state));
          }
        }
        fz_always(c) pdf_drop_obj(c, o);
        fz_catch(c) fz_rethrow(c);
      });
    } catch (const MupdfError&) {
      continue;  // a damaged object is written as MuPDF repairs it, never merged
    }
    if (state) buckets[h].push_back({num, state == 2});
  }

  std::vector<int> to(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) to[i] = i;
  int merged = 0;
  for (auto& bucket : buckets) {
    std::vector<Candidate>& list = bucket.second;  // named, not bound: clang lambdas can't capture bindings
    if (list.size() < 2) continue;
    // Streams also need the same data: hash it now, for the few that share a dictionary.
    std::vector<uint64_t> data(list.size(), 0);
    for (size_t k = 0; k < list.size(); ++k) {
      if (!list[k].stream) continue;
      try {
        Buffer raw(guarded<fz_buffer*>([&](fz_context* c) { return pdf_load_raw_stream_number(c, doc, list[k].num); }));
        unsigned char* p = nullptr;
        size_t len = fz_buffer_storage(ctx(), raw.get(), &p);
        data[k] = bytes_hash(p, len);
      } catch (const MupdfError&) {
        list[k].num = 0;  // unreadable data: leave it as it is
      }
    }
    for (size_t a = 0; a < list.size(); ++a) {
      if (!list[a].num || to[list[a].num] != list[a].num) continue;
      for (size_t b = a + 1; b < list.size(); ++b) {
        if (!list[b].num || to[list[b].num] != list[b].num || data[a] != data[b]) continue;
        int x = list[a].num, y = list[b].num;
        bool same = false;
        try {
          same = guarded<int>([&](fz_context* c) {
            pdf_obj* ox = pdf_load_object(c, doc, x);
            pdf_obj* oy = nullptr;
            int equal = 0;
            fz_var(oy);
            fz_try(c) {
              oy = pdf_load_object(c, doc, y);
              equal = same_object(c, ox, oy, 0);
              if (equal && pdf_obj_num_is_stream(c, doc, x)) equal = same_raw_stream(c, doc, x, doc, y);
            }
            fz_always(c) {
              pdf_drop_obj(c, oy);
              pdf_drop_obj(c, ox);
            }
            fz_catch(c) fz_rethrow(c);
            return equal;
          }) != 0;
        } catch (const MupdfError&) {
          same = false;
        }
        if (same) {
          to[y] = x;
          ++merged;
        }
      }
    }
  }
  if (merged == 0) return 0;

  for (int num = 1; num < n; ++num) {
    if (to[num] != num) continue;
    try {
      guard([&](fz_context* c) {
        pdf_xref_entry* e = pdf_get_xref_entry_no_null(c, doc, num);
        if (!e || (e->type != 'n' && e->type != 'o')) return;
        pdf_obj* o = pdf_load_object(c, doc, num);
        fz_try(c) redirect(c, doc, o, to, 0);
        fz_always(c) pdf_drop_obj(c, o);
        fz_catch(c) fz_rethrow(c);
      });
    } catch (const MupdfError&) {
      // an object that can't be read keeps its references; the duplicates it names stay written
    }
  }
  guard([&](fz_context* c) { redirect(c, doc, pdf_trailer(c, doc), to, 0); });
  return merged;
}

pdf_write_options finished_options() {
  pdf_write_options o = pdf_default_write_options;
  o.do_garbage = 2;
  o.do_compress = 1;
  o.do_compress_images = 1;
  o.do_compress_fonts = 1;
  o.do_encrypt = PDF_ENCRYPT_NONE;
  return o;
}

namespace {

void copy_password(char (&field)[128], const std::string& pw) {
  if (pw.size() >= sizeof field) throw ValueError("That password is too long - use fewer than 128 characters.");
  std::memcpy(field, pw.c_str(), pw.size() + 1);
}

}  // namespace

pdf_write_options finished_options(const std::string& user_password, const std::string& owner_password) {
  pdf_write_options o = finished_options();
  if (!user_password.empty() || !owner_password.empty()) {
    o.do_encrypt = PDF_ENCRYPT_AES_256;
    // Printing is full printing: without the high-quality bit readers print a blurred copy.
    o.permissions = PDF_PERM_ACCESSIBILITY | PDF_PERM_PRINT | PDF_PERM_PRINT_HQ | PDF_PERM_COPY;
    copy_password(o.upwd_utf8, user_password);
    copy_password(o.opwd_utf8, owner_password.empty() ? user_password : owner_password);
  }
  return o;
}

namespace {

// The document written, checked to reopen, into a fresh file beside `target`, not yet placed.
void write_fresh(pdf_document* doc, FreshFile& file, pdf_write_options options, const std::string& password) {
  drop_dangling_destinations(doc);
  merge_duplicates(doc);
  options.do_garbage = 2;
  FdOutput state;
  state.fd = file.fd();
  Output out(guarded<fz_output*>([&](fz_context* c) {
    fz_output* o = fz_new_output(c, 64 * 1024, &state, fd_write, nullptr, nullptr);
    o->tell = fd_tell;
    return o;
  }));
  if (packable(options)) {
    int n = guarded<int>([&](fz_context* c) { return pdf_xref_len(c, doc); });
    std::vector<unsigned char> used(static_cast<size_t>(n), kUnseen);
    std::vector<Entry> entries(static_cast<size_t>(n) + static_cast<size_t>(n) / kPerObjectStream + 2);
    guard([&](fz_context* c) {
      mark_reachable(c, doc, n, used.data());
      write_packed(c, doc, out.get(), options.do_compress, n, used.data(), entries.data());
      fz_close_output(c, out.get());
    });
  } else {
    guard([&](fz_context* c) {
      pdf_write_document(c, doc, out.get(), &options);
      fz_close_output(c, out.get());
    });
  }
  out.reset();
  file.finish();
  check_reopens(file.path().string(), password);
}

}  // namespace

void write_finished(pdf_document* doc, const std::string& target, pdf_write_options options,
                    const std::string& password) {
  FreshFile file{fs::path(target)};
  write_fresh(doc, file, options, password);
  file.put_in_place();
}

std::string write_finished_new(pdf_document* doc, const std::string& target, pdf_write_options options,
                               const std::function<std::string(const std::string&)>& next) {
  FreshFile file{fs::path(target)};
  write_fresh(doc, file, options, "");
  std::string name = target;
  for (int tries = 0; !file.put_in_new_place(name); ++tries) {
    if (tries >= 1000) throw std::runtime_error("no free name beside " + target);
    name = next(name);
  }
  return name;
}

}  // namespace vm::pdf
