#include "pdf/writing.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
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
  guard([&](fz_context* c) {
    pdf_write_document(c, doc, out.get(), &options);
    fz_close_output(c, out.get());
  });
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
