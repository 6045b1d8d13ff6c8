/*
 * Adds an unsigned signature field to a PDF, fills in its byte range and hex value afterwards, and
 * reads existing signatures back to judge what later updates changed. Signing runs
 * prepare_signature, fill_byte_range, signed_parts, then fill_contents: the byte range lies inside
 * the signed bytes, so it must be final before they are read. Both placeholders are overwritten at
 * equal length, so the offsets found by prepare_signature stay right. For checking,
 * embedded_signatures reports where each signed revision ends, and changes_after compares that
 * revision with the whole file object by object.
 */
#include "pdf/signature_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/errors.h"
#include "pdf/annotations.h"
#include "pdf/mupdf.h"

namespace vm::pdf {
namespace {

// Has to match, character for character, how MuPDF writes the array built in prepare_signature,
// which looks for this text. Ten digits for each of the three numbers leave room for the real
// offsets.
constexpr const char* kRangePlaceholder = "/ByteRange[0 2147483647 2147483647 2147483647]";
// Bounds both recursive walks, collect over form fields and reach over drawn objects; direct
// objects have no number to remember, so depth is what stops those.
constexpr int kMaxDepth = 64;

// A protected document is opened with its password when one is given; without it, its strings
// stay unreadable but its structure can still be walked.
Document open_bytes(std::string_view bytes, const std::string& password = "") {
  // The bytes outlive the document: every caller drops it before they go.
  Buffer buf(guarded<fz_buffer*>([&](fz_context* c) {
    // MuPDF reads the caller's bytes in place. That lets changes_after open a slice of the same
    // string as a second document without copying it.
    return fz_new_buffer_from_shared_data(c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }));
  // The buffer and stream handles go when this function returns; the document keeps its own
  // reference to the stream, and the stream one to the buffer.
  Stream stream(guarded<fz_stream*>([&](fz_context* c) { return fz_open_buffer(c, buf.get()); }));
  Document doc(guarded<pdf_document*>([&](fz_context* c) { return pdf_open_document_with_stream(c, stream.get()); }));
  if (!password.empty())
    guard([&](fz_context* c) {
      // A password that does not match raises no error here: the document comes back still locked.
      // prepare_signature opens without one and makes its own check.
      if (pdf_needs_password(c, doc.get())) pdf_authenticate_password(c, doc.get(), password.c_str());
    });
  return doc;
}

// The value is borrowed from the document, so it must not be dropped. It comes back as stored: an
// indirect reference stays one, and num_of can still read its object number.
pdf_obj* get(pdf_obj* dict, pdf_obj* key) {
  return guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get(c, dict, key); });
}

// Anything but a string, a missing entry included, gives an empty text, so callers need no check
// first. The characters are copied out because MuPDF owns them.
std::string text_of(pdf_obj* obj) {
  const char* s = guarded<const char*>([&](fz_context* c) { return pdf_is_string(c, obj) ? pdf_to_text_string(c, obj) : ""; });
  return s ? s : "";
}

std::string name_of(pdf_obj* obj) {
  const char* s = guarded<const char*>([&](fz_context* c) { return pdf_is_name(c, obj) ? pdf_to_name(c, obj) : ""; });
  return s ? s : "";
}

// `field` is borrowed and lasts only as long as the document it came from.
struct SigField {
  std::string name;
  pdf_obj* field = nullptr;
};

// The signature fields under `field`, terminal fields only; loops and very deep trees end the walk.
void collect(pdf_obj* field, const std::string& parent, const std::string& inherited_type, std::set<int>& seen,
             int depth, std::vector<SigField>& out) {
  if (depth > kMaxDepth) return;
  int num = guarded<int>([&](fz_context* c) { return pdf_to_num(c, field); });
  // `seen` is shared by the whole walk, so a field listed twice is reported once and a loop ends
  // here. Number 0 means a direct object, which cannot be recognised again.
  if (num > 0 && !seen.insert(num).second) return;
  if (!guarded<int>([&](fz_context* c) { return pdf_is_dict(c, field); })) return;
  std::string part = text_of(get(field, PDF_NAME(T)));
  // Full names are joined with dots: "form" above "sig" gives "form.sig". A level without a name
  // of its own passes its parent's name on unchanged.
  std::string name = parent.empty() ? part : part.empty() ? parent : parent + "." + part;
  std::string type = name_of(get(field, PDF_NAME(FT)));
  // The field type may be set on a parent only, so it is handed down until a field states its own.
  if (type.empty()) type = inherited_type;
  pdf_obj* kids = get(field, PDF_NAME(Kids));
  int n = guarded<int>([&](fz_context* c) { return pdf_is_array(c, kids) ? pdf_array_len(c, kids) : 0; });
  bool has_child_fields = false;
  for (int k = 0; k < n; ++k) {
    pdf_obj* kid = guarded<pdf_obj*>([&](fz_context* c) { return pdf_array_get(c, kids, k); });
    // A kid with its own /T is a child field. One without is just another place where this field
    // is shown, so a field with only such kids still counts as terminal.
    if (guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get(c, kid, PDF_NAME(T)); })) {
      has_child_fields = true;
      collect(kid, name, type, seen, depth + 1, out);
    }
  }
  if (!has_child_fields && type == "Sig") out.push_back({name, field});
}

std::vector<SigField> signature_fields(pdf_document* doc) {
  pdf_obj* fields = guarded<pdf_obj*>([&](fz_context* c) {
    // A missing link anywhere on this path gives null, which counts as an empty list below.
    return pdf_dict_getl(c, pdf_trailer(c, doc), PDF_NAME(Root), PDF_NAME(AcroForm), PDF_NAME(Fields), nullptr);
  });
  std::vector<SigField> out;
  std::set<int> seen;
  int n = guarded<int>([&](fz_context* c) { return pdf_is_array(c, fields) ? pdf_array_len(c, fields) : 0; });
  for (int k = 0; k < n; ++k)
    collect(guarded<pdf_obj*>([&](fz_context* c) { return pdf_array_get(c, fields, k); }), "", "", seen, 0, out);
  return out;
}

fz_buffer* buffer_of(fz_context* c, const std::string& s) {
  return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// The visible signature's look: the picture faint behind, the lines of text, a 1-point border,
// upright as the page is shown.
Obj appearance(pdf_document* doc, const SignatureRequest& r, double w, double h, int rotation) {
  // A quarter turn swaps the sides: a 200 by 50 box on a page rotated by 90 is laid out 50 wide
  // and 200 high, and the matrix below turns that layout back into the box.
  double shown_w = rotation % 180 ? h : w, shown_h = rotation % 180 ? w : h;
  std::string cm;
  switch (rotation) {
    // Maps (x, y) to (w - y, x): the layout's origin lands at (w, 0) and its far corner (h, w) at
    // (0, h), so everything stays inside the box.
    case 90: cm = "0 1 -1 0 " + content_number(w) + " 0 cm\n"; break;
    case 180: cm = "-1 0 0 -1 " + content_number(w) + " " + content_number(h) + " cm\n"; break;
    // Maps (x, y) to (y, h - x), the opposite quarter turn: the origin lands at (0, h) and the far
    // corner (h, w) at (w, 0).
    case 270: cm = "0 -1 1 0 0 " + content_number(h) + " cm\n"; break;
    default: break;
  }
  std::string content = "q\n" + cm;
  Image picture;
  if (!r.picture_png.empty()) {
    try {
      Buffer data(guarded<fz_buffer*>([&](fz_context* c) { return buffer_of(c, r.picture_png); }));
      picture.reset(guarded<fz_image*>([&](fz_context* c) { return fz_new_image_from_buffer(c, data.get()); }));
    } catch (const MupdfError&) {
      picture.reset();  // a picture that does not open is left out
    }
  }
  if (picture) {
    double iw = picture.get()->w, ih = picture.get()->h;
    // The smaller ratio keeps the picture's proportions and leaves at least 2 points on each side.
    // A 100 by 50 picture in a 204 by 54 box gets min(2, 1) = 1 and is placed at (52, 2).
    double scale = std::min((shown_w - 4) / iw, (shown_h - 4) / ih);
    double dw = iw * scale, dh = ih * scale;
    // The inner q and Q keep the opacity and the scaling to the picture; without them the border
    // and text would be drawn faint and stretched too.
    content += "q /GS0 gs " + content_number(dw) + " 0 0 " + content_number(dh) + " " +
               content_number((shown_w - dw) / 2) + " " + content_number((shown_h - dh) / 2) + " cm /Im0 Do Q\n";
  }
  // A stroke is centred on its path, so a 1-point line set in by half a point lies wholly inside
  // the box and is not cut by its edge.
  content += "0 0 0 RG 1 w 0.5 0.5 " + content_number(shown_w - 1) + " " + content_number(shown_h - 1) + " re S\n";
  // The largest size at which every line fits, at most 10 points.
  double size = 10;
  // Counts as one line when there are none, so the division below never has a zero under it.
  size_t lines = std::max<size_t>(1, r.lines.size());
  // Lines stand 1.25 sizes apart, with 3 points kept free above and below: four lines in a box 50
  // high give 44 / 5 = 8.8.
  size = std::min(size, (shown_h - 6) / (1.25 * static_cast<double>(lines)));
  for (const auto& line : r.lines) {
    double at10 = textbox_size(line, 10, "helv").first;
    if (at10 > 0) size = std::min(size, 10 * (shown_w - 8) / at10);
  }
  // In a very small box the sums above can reach zero or below. The floor wins over the fit there,
  // and text that runs past the box is clipped by it.
  size = std::max(size, 2.0);
  content += "BT /F1 " + content_number(size) + " Tf 0 0 0 rg\n";
  for (size_t k = 0; k < r.lines.size(); ++k) {
    // With a height of 50 and size 8.8 the first baseline is at 50 - 3 - 8.8 = 38.2 and each
    // further one 11 lower.
    double baseline = shown_h - 3 - size * (1.25 * static_cast<double>(k) + 1.0);
    // Tm sets the position afresh for each line, so no line depends on where the one before ended.
    content += "1 0 0 1 4 " + content_number(baseline) + " Tm " + hex_text(win_ansi_text(r.lines[k])) + " Tj\n";
  }
  content += "ET\nQ\n";

  Obj font(guarded<pdf_obj*>([&](fz_context* c) {
    pdf_obj* f = pdf_new_dict(c, doc, 4);
    pdf_dict_put(c, f, PDF_NAME(Type), PDF_NAME(Font));
    pdf_dict_put(c, f, PDF_NAME(Subtype), PDF_NAME(Type1));
    pdf_dict_put_name(c, f, PDF_NAME(BaseFont), "Helvetica");
    // The encoding has to agree with win_ansi_text, which makes the bytes shown with this font.
    pdf_dict_put(c, f, PDF_NAME(Encoding), PDF_NAME(WinAnsiEncoding));
    return f;
  }));
  Obj image;
  if (picture) image.reset(guarded<pdf_obj*>([&](fz_context* c) { return pdf_add_image(c, doc, picture.get()); }));
  Obj res(guarded<pdf_obj*>([&](fz_context* c) {
    pdf_obj* d = pdf_new_dict(c, doc, 3);
    pdf_obj* fonts = pdf_dict_put_dict(c, d, PDF_NAME(Font), 1);
    // The names F1, Im0 and GS0 are the ones the content stream above uses; a change to one must
    // be made in both places.
    pdf_dict_puts(c, fonts, "F1", font.get());
    if (image) {
      pdf_obj* xobjects = pdf_dict_put_dict(c, d, PDF_NAME(XObject), 1);
      pdf_dict_puts(c, xobjects, "Im0", image.get());
      pdf_obj* states = pdf_dict_put_dict(c, d, PDF_NAME(ExtGState), 1);
      pdf_obj* gs = pdf_dict_puts_dict(c, states, "GS0", 2);
      // An image is painted with the fill opacity `ca`, so this is the value that makes the
      // picture faint.
      pdf_dict_put_real(c, gs, PDF_NAME(ca), 0.35);
      pdf_dict_put_real(c, gs, PDF_NAME(CA), 0.35);
    }
    return d;
  }));
  Buffer buf(guarded<fz_buffer*>([&](fz_context* c) { return buffer_of(c, content); }));
  // The box is given unrotated, w by h, because the matrix inside the content has already turned
  // the layout.
  fz_rect bbox = fz_make_rect(0, 0, static_cast<float>(w), static_cast<float>(h));
  return Obj(guarded<pdf_obj*>([&](fz_context* c) { return pdf_new_xobject(c, doc, bbox, fz_identity, res.get(), buf.get()); }));
}

// Where MuPDF writes the update it appends: to memory, placed after the source it was opened
// from. Writing an update reads the file back (its end, its checksum), so the output also reads
// as the source followed by what was written so far; the source is never copied.
struct Appended {
  // Borrowed: the string must stay alive and unchanged while the update is written.
  const std::string* source;
  std::string update;
  int64_t size() const { return static_cast<int64_t>(source->size() + update.size()); }
};

// The stream's own state, allocated with fz_malloc and released by appended_reader_drop without
// running a destructor, so it may hold only plain data.
struct AppendedReader {
  Appended* file;
  unsigned char window[16384];
};

void appended_write(fz_context*, void* state, const void* data, size_t n) {
  static_cast<Appended*>(state)->update.append(static_cast<const char*>(data), n);
}

// Counts the source as well, so the offsets MuPDF writes into the update's cross-reference table
// are measured from the start of the whole file.
int64_t appended_tell(fz_context*, void* state) { return static_cast<Appended*>(state)->size(); }

// Only the end: what is written stays written.
void appended_seek(fz_context* c, void* state, int64_t offset, int whence) {
  const auto* file = static_cast<Appended*>(state);
  // The end may be named in two ways: as SEEK_END with 0, or as its absolute offset, such as 1200
  // after 1000 source bytes and 200 written ones.
  if (!((whence == SEEK_END && offset == 0) || (whence == SEEK_SET && offset == file->size())))
    fz_throw(c, FZ_ERROR_GENERIC, "the signed copy is only appended to");
}

// Cutting the file at its end, where writing always is, leaves it as it is.
void appended_truncate(fz_context*, void*) {}

// Follows MuPDF's contract for a stream's refill: point rp and wp around the bytes available, move
// pos to the file position of wp, then return the first byte and step past it, or return EOF at
// the end.
int appended_next(fz_context*, fz_stream* stm, size_t) {
  auto* r = static_cast<AppendedReader*>(stm->state);
  const std::string& source = *r->file->source;
  const std::string& update = r->file->update;
  const auto at = static_cast<size_t>(stm->pos);
  size_t n = 0;
  if (at < source.size()) {
    // The source stays as it is while the document lives: read in place.
    stm->rp = reinterpret_cast<unsigned char*>(const_cast<char*>(source.data())) + at;
    // The whole rest of the source is offered at once, as no copying is involved.
    n = source.size() - at;
  } else if (at < source.size() + update.size()) {
    // The update may move as it grows: a copy of a piece.
    n = std::min(sizeof r->window, source.size() + update.size() - at);
    // Position 1200 with a source of 1000 bytes is byte 200 of the update.
    std::memcpy(r->window, update.data() + (at - source.size()), n);
    stm->rp = r->window;
  } else {
    return EOF;
  }
  stm->wp = stm->rp + n;
  stm->pos += static_cast<int64_t>(n);
  return *stm->rp++;
}

void appended_reader_seek(fz_context*, fz_stream* stm, int64_t offset, int whence) {
  auto* r = static_cast<AppendedReader*>(stm->state);
  int64_t to = whence == SEEK_END ? r->file->size() + offset : offset;
  // A target outside the file is moved to its nearest end, so appended_next never starts from a
  // negative position.
  stm->pos = std::clamp<int64_t>(to, 0, r->file->size());
  // An empty buffer makes the next read call appended_next, which starts from the new position.
  stm->rp = stm->wp = r->window;
}

void appended_reader_drop(fz_context* c, void* state) { fz_free(c, state); }

fz_stream* appended_read(fz_context* c, void* state) {
  auto* r = static_cast<AppendedReader*>(fz_malloc(c, sizeof(AppendedReader)));
  r->file = static_cast<Appended*>(state);
  fz_stream* stm = nullptr;
  fz_try(c) { stm = fz_new_stream(c, r, appended_next, appended_reader_drop); }
  fz_catch(c) {
    fz_free(c, r);
    fz_rethrow(c);
  }
  stm->seek = appended_reader_seek;
  return stm;
}

// The update that saving `doc` (opened from `source`) appends, or, when `incremental` is false,
// the whole file.
std::string saved_update(pdf_document* doc, const std::string& source, bool incremental) {
  Appended file{incremental ? &source : nullptr, {}};
  // For a whole file the source is an empty string, so the same callbacks count from zero and read
  // back only what was written. It is static because `file` keeps a pointer to it.
  static const std::string nothing;
  if (!file.source) file.source = &nothing;
  Output out(guarded<fz_output*>([&](fz_context* c) {
    // The output keeps a pointer to `file`, which is declared before `out` and so is destroyed
    // after it.
    fz_output* o = fz_new_output(c, 8192, &file, appended_write, nullptr, nullptr);
    o->tell = appended_tell;
    o->seek = appended_seek;
    o->as_stream = appended_read;
    o->truncate = appended_truncate;
    return o;
  }));
  guard([&](fz_context* c) {
    pdf_write_options o = pdf_default_write_options;
    o.do_incremental = incremental;
    // Compresses streams. The signature's dictionary must still come out as plain text, since
    // prepare_signature finds its placeholders by searching the bytes.
    o.do_compress = 1;
    pdf_write_document(c, doc, out.get(), &o);
    // Writes gather in the output's own 8192-byte buffer; closing sends the rest on, and without
    // it the end of the update would be missing.
    fz_close_output(c, out.get());
  });
  return std::move(file.update);
}

// The cast matters for bytes above 127: isxdigit is undefined for a negative char.
bool is_hex(char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; }

}  // namespace

// Errors are swallowed, so an empty answer means either no signature fields or a file that could
// not be read.
std::vector<std::string> signature_field_names(const std::string& pdf) {
  try {
    Document doc = open_bytes(pdf);
    std::vector<std::string> names;
    for (const auto& f : signature_fields(doc.get())) names.push_back(f.name);
    return names;
  } catch (const std::exception&) {
    return {};
  }
}

// Builds the signature dictionary and its field in memory, saves, then finds the placeholders in
// the bytes written. The result is not signed yet. A bad password, a missing page or no free name
// raises ValueError; placeholders that cannot be found raise runtime_error.
PreparedSignature prepare_signature(const std::string& pdf, const SignatureRequest& r) {
  Document owner = open_bytes(pdf);
  pdf_document* doc = owner.get();
  if (guarded<int>([&](fz_context* c) { return pdf_needs_password(c, doc); })) {
    std::string pw = r.password;
    if (!guarded<int>([&](fz_context* c) { return pdf_authenticate_password(c, doc, pw.c_str()); }))
      throw ValueError("The document's password is needed to sign it.");
  }
  std::string field = r.field;
  if (field.empty()) {
    std::vector<std::string> taken;
    for (const auto& f : signature_fields(doc)) taken.push_back(f.name);
    for (int n = 1; n <= 999 && field.empty(); ++n) {
      std::string candidate = "Signature" + std::to_string(n);
      // Takes the lowest free number: with "Signature1" and "Signature3" present, the new field is
      // "Signature2".
      if (std::find(taken.begin(), taken.end(), candidate) == taken.end()) field = candidate;
    }
    if (field.empty()) throw ValueError("This document has no room for another signature.");
  }
  int pages = guarded<int>([&](fz_context* c) { return pdf_count_pages(c, doc); });
  // A signature without a box is invisible and goes on the first page, whatever `r.page` says.
  int page_index = r.box ? r.page : 0;
  if (page_index < 0 || page_index >= pages) throw ValueError("That page doesn't exist.");
  pdf_obj* page = guarded<pdf_obj*>([&](fz_context* c) { return pdf_lookup_page_obj(c, doc, page_index); });

  Obj sig(guarded<pdf_obj*>([&](fz_context* c) { return pdf_new_dict(c, doc, 8); }));
  // Reserves room for the signature value. Zero bytes are written as a hex string, two digits
  // each, so 4 bytes give "<00000000>", and fill_contents later writes over the digits.
  std::string zeros(r.contents_size, '\0');
  guard([&](fz_context* c) {
    pdf_obj* d = sig.get();
    pdf_dict_put(c, d, PDF_NAME(Type), PDF_NAME(Sig));
    pdf_dict_put(c, d, PDF_NAME(Filter), PDF_NAME(Adobe_PPKLite));
    pdf_dict_put_name(c, d, PDF_NAME(SubFilter), "ETSI.CAdES.detached");
    pdf_obj* range = pdf_dict_put_array(c, d, PDF_NAME(ByteRange), 4);
    pdf_array_push_int(c, range, 0);
    for (int k = 0; k < 3; ++k) pdf_array_push_int(c, range, 2147483647);
    pdf_dict_put_drop(c, d, PDF_NAME(Contents), pdf_new_string(c, zeros.data(), zeros.size()));
    pdf_dict_put_text_string(c, d, PDF_NAME(M), r.pdf_date.c_str());
    if (!r.reason.empty()) pdf_dict_put_text_string(c, d, PDF_NAME(Reason), r.reason.c_str());
    if (!r.location.empty()) pdf_dict_put_text_string(c, d, PDF_NAME(Location), r.location.c_str());
  });
  // Made an object of its own so that the field's /V and the catalog's /DocMDP can name the same
  // signature. Dictionary calls on the reference still reach the dictionary behind it.
  Obj sig_ref(guarded<pdf_obj*>([&](fz_context* c) { return pdf_add_object(c, doc, sig.get()); }));
  if (r.certify != "no") {
    // In DocMDP, 1 permits no later changes and 2 permits filling in forms and signing. Any value
    // of `certify` other than "no" and "lock" gives 2.
    int p = r.certify == "lock" ? 1 : 2;
    guard([&](fz_context* c) {
      pdf_obj* refs = pdf_dict_put_array(c, sig_ref.get(), PDF_NAME(Reference), 1);
      pdf_obj* ref = pdf_array_push_dict(c, refs, 4);
      pdf_dict_put(c, ref, PDF_NAME(Type), PDF_NAME(SigRef));
      pdf_dict_put(c, ref, PDF_NAME(TransformMethod), PDF_NAME(DocMDP));
      pdf_obj* params = pdf_dict_put_dict(c, ref, PDF_NAME(TransformParams), 3);
      pdf_dict_put(c, params, PDF_NAME(Type), PDF_NAME(TransformParams));
      pdf_dict_put_int(c, params, PDF_NAME(P), p);
      pdf_dict_put_name(c, params, PDF_NAME(V), "1.2");
      pdf_obj* root = pdf_dict_get(c, pdf_trailer(c, doc), PDF_NAME(Root));
      pdf_obj* perms = pdf_dict_put_dict(c, root, PDF_NAME(Perms), 1);
      pdf_dict_put(c, perms, PDF_NAME(DocMDP), sig_ref.get());
    });
  }

  fz_rect rect = fz_make_rect(0, 0, 0, 0);
  int rotation = 0;
  if (r.box) {
    const auto& b = *r.box;
    // The corners may come in any order; sorting them keeps the width and height passed to
    // appearance from going negative.
    rect = fz_make_rect(static_cast<float>(std::min(b[0], b[2])), static_cast<float>(std::min(b[1], b[3])),
                        static_cast<float>(std::max(b[0], b[2])), static_cast<float>(std::max(b[1], b[3])));
    rotation = guarded<int>([&](fz_context* c) {
      return pdf_to_int(c, pdf_dict_get_inheritable(c, page, PDF_NAME(Rotate)));
    });
    // Brings the angle into 0 to 359, then down to a quarter turn: -90 becomes 270, and 100
    // becomes 90.
    rotation = ((rotation % 360) + 360) % 360;
    rotation -= rotation % 90;
  }
  // Field and widget annotation share one dictionary, which is why the same reference goes into
  // both the page's /Annots and the form's /Fields below.
  Obj widget(guarded<pdf_obj*>([&](fz_context* c) { return pdf_new_dict(c, doc, 10); }));
  guard([&](fz_context* c) {
    pdf_obj* w = widget.get();
    pdf_dict_put(c, w, PDF_NAME(Type), PDF_NAME(Annot));
    pdf_dict_put(c, w, PDF_NAME(Subtype), PDF_NAME(Widget));
    pdf_dict_put(c, w, PDF_NAME(FT), PDF_NAME(Sig));
    pdf_dict_put_text_string(c, w, PDF_NAME(T), field.c_str());
    // The annotation flag for printing, so a visible signature also appears on paper.
    pdf_dict_put_int(c, w, PDF_NAME(F), 4);
    pdf_dict_put_rect(c, w, PDF_NAME(Rect), rect);
    pdf_dict_put(c, w, PDF_NAME(P), page);
    pdf_dict_put(c, w, PDF_NAME(V), sig_ref.get());
  });
  if (r.box) {
    Obj look = appearance(doc, r, rect.x1 - rect.x0, rect.y1 - rect.y0, rotation);
    guard([&](fz_context* c) { pdf_dict_putl(c, widget.get(), look.get(), PDF_NAME(AP), PDF_NAME(N), nullptr); });
  }
  Obj widget_ref(guarded<pdf_obj*>([&](fz_context* c) { return pdf_add_object(c, doc, widget.get()); }));
  guard([&](fz_context* c) {
    pdf_obj* annots = pdf_dict_get(c, page, PDF_NAME(Annots));
    if (!pdf_is_array(c, annots)) annots = pdf_dict_put_array(c, page, PDF_NAME(Annots), 1);
    // When /Annots is an object of its own, this changes that object and not the page. ChangeJudge
    // handles both cases for the signatures already in the file.
    pdf_array_push(c, annots, widget_ref.get());
    pdf_obj* root = pdf_dict_get(c, pdf_trailer(c, doc), PDF_NAME(Root));
    pdf_obj* form = pdf_dict_get(c, root, PDF_NAME(AcroForm));
    if (!pdf_is_dict(c, form)) form = pdf_dict_put_dict(c, root, PDF_NAME(AcroForm), 2);
    pdf_obj* fields = pdf_dict_get(c, form, PDF_NAME(Fields));
    if (!pdf_is_array(c, fields)) fields = pdf_dict_put_array(c, form, PDF_NAME(Fields), 1);
    pdf_array_push(c, fields, widget_ref.get());
    // Bit 1 says that signatures exist, bit 2 that the file may only be appended to.
    pdf_dict_put_int(c, form, PDF_NAME(SigFlags), 3);
  });

  // MuPDF appends an incremental update to the document. A file MuPDF had to repair cannot take
  // one and is written whole (earlier signatures then no longer cover it).
  bool incremental = guarded<int>([&](fz_context* c) { return pdf_can_be_saved_incrementally(c, doc); });
  PreparedSignature p;
  p.field = field;
  // Points at the caller's string, which must outlive the result. For a file written whole it is
  // null with size 0, so the offset sums below hold in both cases.
  p.source = incremental ? &pdf : nullptr;
  p.source_size = incremental ? pdf.size() : 0;
  p.update = saved_update(doc, pdf, incremental);
  const std::string& u = p.update;
  // Offsets in the update first, then in the whole file.
  size_t at = u.rfind(kRangePlaceholder);
  if (at == std::string::npos) throw std::runtime_error("signature placeholder not written");
  // The range starts at the leading 0 and ends before the bracket, 34 characters in all, which is
  // the width fill_byte_range may use.
  size_t range_at = at + std::strlen("/ByteRange[");
  size_t range_end = u.find(']', range_at);
  // /Contents belongs to the same object: between its "obj" and "endobj".
  size_t start = u.rfind(" obj", at);
  size_t end = u.find("endobj", at);
  if (start == std::string::npos || end == std::string::npos) throw std::runtime_error("signature object not found");
  // The search starts at the head of the object and not at the byte range, because the key may
  // stand on either side of it. Other objects, such as pages, have a /Contents too, hence the
  // check against `end`.
  size_t key = u.find("/Contents", start);
  if (key == std::string::npos || key > end) throw std::runtime_error("signature contents not found");
  size_t open = u.find('<', key);
  size_t close = open == std::string::npos ? open : u.find('>', open);
  if (open == std::string::npos || close == std::string::npos || close > end)
    throw std::runtime_error("signature contents not written as hex");
  p.range_at = p.source_size + range_at;
  p.range_end = p.source_size + range_end;
  // Both brackets are counted in: with a source of 1000 bytes, "<00000000>" at 300 in the update
  // gives contents_at 1300 and contents_end 1310.
  p.contents_at = p.source_size + open;
  p.contents_end = p.source_size + close + 1;
  return p;
}

size_t PreparedSignature::size() const { return source_size + update.size(); }

// The finished file in two pieces, to be written one after the other. They are views into the
// caller's source and `update`, so neither may change or go while they are used.
std::array<std::string_view, 2> PreparedSignature::parts() const {
  return {std::string_view(source ? source->data() : "", source_size), std::string_view(update)};
}

// Everything but the hex string and its brackets, in file order. The source and the update up to
// the gap together form the first stretch of the byte range, the last piece the second.
std::array<std::string_view, 3> PreparedSignature::signed_parts() const {
  std::string_view u(update);
  return {std::string_view(source ? source->data() : "", source_size), u.substr(0, contents_at - source_size),
          u.substr(contents_end - source_size)};
}

std::array<int64_t, 4> fill_byte_range(PreparedSignature& p) {
  auto a = static_cast<int64_t>(p.contents_at), b = static_cast<int64_t>(p.contents_end);
  // Two stretches as offset and length: a gap from 1300 to 1310 in a file of 2000 bytes gives 0
  // 1300 1310 690.
  std::array<int64_t, 4> range{0, a, b, static_cast<int64_t>(p.size()) - b};
  std::string text = "0 " + std::to_string(range[1]) + " " + std::to_string(range[2]) + " " + std::to_string(range[3]);
  size_t width = p.range_end - p.range_at;
  if (text.size() > width) throw std::runtime_error("byte range does not fit");
  // Spaces fill the rest of the placeholder, which PDF allows inside an array. A shorter text
  // would move the bytes behind it and make the offsets wrong.
  text.resize(width, ' ');
  p.update.replace(p.range_at - p.source_size, width, text);
  return range;
}

bool fill_contents(PreparedSignature& p, const std::string& der) {
  static const char* digits = "0123456789abcdef";
  // The two angle brackets are not available for digits.
  size_t width = p.contents_end - p.contents_at - 2;
  // A value too big for the space reserved leaves the update untouched; `contents_size` sets that
  // space when the file is prepared.
  if (der.size() * 2 > width) return false;
  char* hex = p.update.data() + (p.contents_at - p.source_size) + 1;
  // Digits left over stay zero, so embedded_signatures later returns the value with zero bytes
  // behind it. Its true length is the one stated inside the DER.
  std::memset(hex, '0', width);
  for (size_t k = 0; k < der.size(); ++k) {
    auto ch = static_cast<unsigned char>(der[k]);
    // High half first: the byte 0xA7 becomes "a7".
    hex[2 * k] = digits[ch >> 4];
    hex[2 * k + 1] = digits[ch & 15];
  }
  return true;
}

// Unlike signature_field_names, a file that cannot be opened raises an error here. A single
// signature with an odd byte range is still reported, with `range_ok` false.
std::vector<EmbeddedSignature> embedded_signatures(const std::string& pdf, const std::string& password) {
  Document owner = open_bytes(pdf, password);
  pdf_document* doc = owner.get();
  std::vector<EmbeddedSignature> out;
  for (const auto& f : signature_fields(doc)) {
    pdf_obj* v = get(f.field, PDF_NAME(V));
    // A signature field without a value has not been signed yet and is left out.
    if (!guarded<int>([&](fz_context* c) { return pdf_is_dict(c, v); })) continue;
    EmbeddedSignature s;
    s.field = f.name;
    pdf_obj* range = get(v, PDF_NAME(ByteRange));
    int n = guarded<int>([&](fz_context* c) { return pdf_is_array(c, range) ? pdf_array_len(c, range) : 0; });
    // A proper range has four numbers; the limit keeps a huge array from being copied, and the
    // length is checked below.
    for (int k = 0; k < n && k < 64; ++k)
      s.byte_range.push_back(guarded<int64_t>([&](fz_context* c) { return pdf_to_int64(c, pdf_array_get(c, range, k)); }));
    s.m = text_of(get(v, PDF_NAME(M)));
    s.certification = get(v, PDF_NAME(Reference)) != nullptr;
    const auto size = static_cast<int64_t>(pdf.size());
    const auto& br = s.byte_range;
    bool shape_ok = br.size() == 4 && br[0] == 0 && br[1] > 0 && br[2] > br[1] && br[3] >= 0 && br[2] + br[3] <= size;
    if (shape_ok) {
      size_t a = static_cast<size_t>(br[1]), b = static_cast<size_t>(br[2]);
      // The gap between the stretches must be exactly one hex string, brackets included. With a
      // gap from 1300 to 1310, bytes 1301 to 1308 must be digits, giving 4 bytes; a space among
      // them already fails the test.
      bool hex = pdf[a] == '<' && pdf[b - 1] == '>' && (b - a) % 2 == 0;
      for (size_t k = a + 1; hex && k + 1 < b; ++k) hex = is_hex(pdf[k]);
      if (hex) {
        for (size_t k = a + 1; k + 2 < b; k += 2) {
          char pair[3] = {pdf[k], pdf[k + 1], 0};
          s.contents.push_back(static_cast<char>(std::strtol(pair, nullptr, 16)));
        }
        s.range_ok = true;
        const std::string_view whole(pdf);
        // Views into `pdf`, so the caller's string must outlive the results.
        s.signed_parts = {whole.substr(0, a), whole.substr(b, static_cast<size_t>(br[3]))};
        // The end of the bytes this signature covers, which is the offset changes_after expects.
        s.revision_end = br[2] + br[3];
      }
    }
    // Without a usable range MuPDF reads the value from the dictionary instead, while signed_parts
    // and revision_end stay unset.
    if (!s.range_ok) {
      char* data = nullptr;
      size_t len = 0;
      try {
        guard([&](fz_context* c) { len = pdf_signature_contents(c, doc, v, &data); });
      } catch (const MupdfError&) {
        data = nullptr;  // the signature is reported as one that cannot be checked
      }
      if (data) {
        s.contents.assign(data, len);
        // MuPDF hands over a buffer it allocated, so it is released with MuPDF's own fz_free once
        // copied.
        fz_free(ctx(), data);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// Ordered by how much they matter: a later signature alone changes nothing that was signed; what
// the signed pages show is the worst change.
enum class Change { None, Signature, Validation, Form, Annotation, Other, Pages };

// Objects are compared as MuPDF writes them, streams by their bytes too.
bool same_object(pdf_document* a, pdf_document* b, int num) {
  return guarded<int>([&](fz_context* c) {
    pdf_obj* x = pdf_load_object(c, a, num);
    pdf_obj* y = NULL;
    char* tx = NULL;
    char* ty = NULL;
    int same = 0;
    // fz_try is built on setjmp: locals changed inside it need fz_var to keep their values when an
    // error jumps out.
    fz_var(y);
    fz_var(tx);
    fz_var(ty);
    fz_var(same);
    fz_try(c) {
      y = pdf_load_object(c, b, num);
      size_t lx = 0, ly = 0;
      // References are printed as numbers and not followed, so a change deeper down shows up when
      // the loop in changes_after reaches that object's own number.
      tx = pdf_sprint_obj(c, NULL, 0, &lx, x, 1, 0);
      ty = pdf_sprint_obj(c, NULL, 0, &ly, y, 1, 0);
      same = lx == ly && memcmp(tx, ty, lx) == 0;
      if (same && pdf_obj_num_is_stream(c, a, num) != pdf_obj_num_is_stream(c, b, num)) same = 0;
      if (same && pdf_obj_num_is_stream(c, a, num)) same = same_raw_stream(c, a, num, b, num);
    }
    fz_always(c) {
      fz_free(c, tx);
      fz_free(c, ty);
      pdf_drop_obj(c, x);
      pdf_drop_obj(c, y);
    }
    // A comparison that fails counts as a difference, so the object is judged instead of skipped.
    fz_catch(c) { same = 0; }
    return same;
  });
}

bool is_widget(pdf_obj* o) { return name_of(get(o, PDF_NAME(Subtype))) == "Widget"; }
// Gives 0 for a direct object or null, which the callers read as "no number of its own".
int num_of(pdf_obj* o) { return guarded<int>([&](fz_context* c) { return pdf_to_num(c, o); }); }
bool is_dict(pdf_obj* o) { return guarded<int>([&](fz_context* c) { return pdf_is_dict(c, o); }) != 0; }
bool is_array(pdf_obj* o) { return guarded<int>([&](fz_context* c) { return pdf_is_array(c, o); }) != 0; }
// Null and anything that is not an array count as empty, so the loops over lists need no check of
// their own.
int length_of(pdf_obj* a) { return guarded<int>([&](fz_context* c) { return pdf_is_array(c, a) ? pdf_array_len(c, a) : 0; }); }
pdf_obj* item(pdf_obj* a, int k) { return guarded<pdf_obj*>([&](fz_context* c) { return pdf_array_get(c, a, k); }); }

// Whether the two dictionaries differ only under the keys named.
bool only_keys_differ(pdf_obj* now, pdf_obj* before, std::set<std::string> allowed) {
  // The first pass finds keys added or changed, the second those taken out. A single pass would
  // miss one or the other.
  for (int pass = 0; pass < 2; ++pass) {
    pdf_obj* a = pass ? before : now;
    pdf_obj* b = pass ? now : before;
    int len = guarded<int>([&](fz_context* c) { return pdf_dict_len(c, a); });
    for (int k = 0; k < len; ++k) {
      pdf_obj* key = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get_key(c, a, k); });
      if (allowed.count(name_of(key))) continue;
      if (guarded<int>([&](fz_context* c) { return pdf_objcmp(c, pdf_dict_get_val(c, a, k), pdf_dict_get(c, b, key)); }))
        return false;
    }
  }
  return true;
}

// A signature field whose value is a plain signature (no DocMDP of its own): what signing adds.
bool is_plain_signature_field(pdf_obj* o) {
  // Looked up through the parents, because a widget under a field may leave the type to it.
  std::string type = name_of(guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get_inheritable(c, o, PDF_NAME(FT)); }));
  if (type != "Sig") return false;
  pdf_obj* v = get(o, PDF_NAME(V));
  if (!is_dict(v)) return false;
  std::string kind = name_of(get(v, PDF_NAME(Type)));
  return (kind == "Sig" || kind == "DocTimeStamp") && !get(v, PDF_NAME(Reference));
}

// What the signed revision's pages show rests on: each page, its contents and resources, the
// appearances of its annotations other than form fields; and apart, the objects of the form
// fields' looks and the pages' lists of annotations.
struct SignedPages {
  // Object numbers of the signed revision. Matching them with the whole file works because an
  // update that changes an object writes it again under the same number.
  std::set<int> shown, form_looks, annot_lists;
};

// Every object reachable from `o`, not through page links (a page's parent, an annotation's
// page): the walk stays inside what draws.
void reach(pdf_obj* o, std::set<int>& into, int depth, size_t& budget) {
  // The budget is shared by all calls for one document, so running out ends the entire walk and
  // not just this branch.
  if (depth > kMaxDepth || budget == 0) return;
  --budget;
  if (guarded<int>([&](fz_context* c) { return pdf_is_indirect(c, o); })) {
    // A number already in the set was walked before, which ends loops and keeps shared fonts or
    // images from being visited again.
    if (!into.insert(num_of(o)).second) return;
  }
  if (is_array(o)) {
    for (int k = 0, n = length_of(o); k < n; ++k) reach(item(o, k), into, depth + 1, budget);
  } else if (is_dict(o)) {
    int n = guarded<int>([&](fz_context* c) { return pdf_dict_len(c, o); });
    for (int k = 0; k < n; ++k) {
      std::string key = name_of(guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get_key(c, o, k); }));
      if (key == "Parent" || key == "P" || key == "Annots" || key == "StructParent" || key == "Popup" || key == "IRT")
        continue;
      reach(guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get_val(c, o, k); }), into, depth + 1, budget);
    }
  }
}

SignedPages signed_pages(pdf_document* doc) {
  SignedPages out;
  size_t budget = 2'000'000;  // objects visited at most; a file past it is judged by what was seen
  int pages = guarded<int>([&](fz_context* c) { return pdf_count_pages(c, doc); });
  for (int i = 0; i < pages && budget; ++i) {
    pdf_obj* page = guarded<pdf_obj*>([&](fz_context* c) { return pdf_lookup_page_obj(c, doc, i); });
    out.shown.insert(num_of(page));
    // Resources may be set on a parent in the page tree, so the lookup goes through the parents.
    for (pdf_obj* key : {PDF_NAME(Contents), PDF_NAME(Resources), PDF_NAME(Group)})
      reach(guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get_inheritable(c, page, key); }), out.shown, 0, budget);
    pdf_obj* annots = get(page, PDF_NAME(Annots));
    // A direct list has number 0 and is not recorded; changes to it show in the page object
    // itself.
    if (int n = num_of(annots)) out.annot_lists.insert(n);
    for (int k = 0, n = length_of(annots); k < n; ++k) {
      pdf_obj* a = item(annots, k);
      bool widget = is_widget(a);
      // Looks of form fields go into their own set, so that filling in a field is judged as a form
      // change and not as a change to the pages.
      for (pdf_obj* key : {PDF_NAME(AP), PDF_NAME(MK)})
        reach(get(a, key), widget ? out.form_looks : out.shown, 0, budget);
    }
  }
  return out;
}

// Judges what one update changed, object by object, against the signed revision.
class ChangeJudge {
 public:
  ChangeJudge(pdf_document* doc, pdf_document* signed_rev) : doc_(doc), rev_(signed_rev) {}

  // `fresh` means the number lies past the signed revision's table; `old` is then null, and the
  // branches must allow for that. Their order matters: what the signed pages draw is tested before
  // the milder kinds, so an object that is both counts as a page change.
  Change judge(int num, bool fresh) {
    Obj obj(guarded<pdf_obj*>([&](fz_context* c) { return pdf_load_object(c, doc_, num); }));
    Obj old;
    if (!fresh) old.reset(guarded<pdf_obj*>([&](fz_context* c) { return pdf_load_object(c, rev_, num); }));
    pdf_obj* o = obj.get();
    // An object the update deleted matters only if the signed pages were drawn with it.
    if (guarded<int>([&](fz_context* c) { return pdf_is_null(c, o); }))  // a free entry
      return !fresh && pages().shown.count(num) ? Change::Pages : Change::None;
    std::string type = is_dict(o) ? name_of(get(o, PDF_NAME(Type))) : "";
    std::string subtype = is_dict(o) ? name_of(get(o, PDF_NAME(Subtype))) : "";
    if (type == "Page" || type == "Pages") {
      if (fresh || type == "Pages") return Change::Pages;  // a page put in or the page tree changed
      if (!only_keys_differ(o, old.get(), {"Annots"})) return Change::Pages;
      pdf_obj* annots = get(o, PDF_NAME(Annots));
      // The same list object is judged under its own number. Pointing the page at a different list
      // counts as a page change, even if the entries agree.
      if (guarded<int>([&](fz_context* c) { return pdf_is_indirect(c, annots); }))
        return num_of(annots) == num_of(get(old.get(), PDF_NAME(Annots))) ? Change::None : Change::Pages;
      return list_change(annots, get(old.get(), PDF_NAME(Annots)), true);
    }
    if (type == "Catalog") return catalog_change(o, old.get());
    if (!fresh && pages().shown.count(num)) return Change::Pages;
    if (is_array(o)) return list_change(o, old.get(), !fresh && pages().annot_lists.count(num));
    if (!is_dict(o)) return fresh ? Change::None : Change::Other;
    if (type == "DSS" || type == "VRI") return Change::Validation;
    // A new signature without /Reference is an ordinary further one. A changed old signature, or
    // one that brings its own /Reference, counts as a form change.
    if (type == "Sig" || type == "DocTimeStamp")
      return fresh && !get(o, PDF_NAME(Reference)) ? Change::Signature : Change::Form;
    if (subtype == "Widget" || get(o, PDF_NAME(FT)))
      return fresh && is_plain_signature_field(o) ? Change::Signature : Change::Form;
    // The form dictionary carries no /Type to go by, so it is recognised by its /Fields.
    if (get(o, PDF_NAME(Fields))) return form_change(o, old.get());
    if (type == "Annot" || (!subtype.empty() && get(o, PDF_NAME(Rect)))) {
      // A new note is a note; an old one may take a reply or a changed text, but not a new look.
      if (fresh || only_keys_differ(o, old.get(), {"Contents", "M", "Popup", "NM", "T", "Open", "RC", "Subj", "CreationDate"}))
        return Change::Annotation;
      return Change::Pages;
    }
    // The document information dictionary changes with almost every save.
    if (get(o, PDF_NAME(Producer)) || get(o, PDF_NAME(ModDate))) return Change::None;
    // New material (appearances, fonts, certificates) changes nothing until something old points
    // at it, and that is judged itself.
    if (fresh) return Change::None;
    // What is left is an old object that changed, is not drawn on a page and has no kind of its
    // own: either part of a field's look or unknown.
    return pages().form_looks.count(num) ? Change::Form : Change::Other;
  }

 private:
  const SignedPages& pages() {
    // Walking all pages is costly, so it is done once and only when a changed object calls for it.
    // It looks at the signed revision, since that is what was signed.
    if (!pages_) pages_ = signed_pages(rev_);
    return *pages_;
  }

  // Entries `before` lacks, by kind; an entry taken out of a page's annotations changes the page.
  Change list_change(pdf_obj* now, pdf_obj* before, bool page_list) {
    // With [5 7] before, [5 7 12] is judged by what 12 is; [5 12] also lost 7, which is a page
    // change in a page's list and a form change elsewhere.
    std::set<int> old_entries, new_entries;
    for (int k = 0, m = length_of(before); k < m; ++k) old_entries.insert(num_of(item(before, k)));
    Change worst = Change::None;
    for (int k = 0, n = length_of(now); k < n; ++k) {
      pdf_obj* entry = item(now, k);
      int num = num_of(entry);
      new_entries.insert(num);
      // Direct entries all have number 0 and cannot be matched with old ones, so they are judged
      // by kind as if new.
      if (num > 0 && old_entries.count(num)) continue;
      Change kind = is_plain_signature_field(entry) ? Change::Signature
                    : is_widget(entry) || get(entry, PDF_NAME(FT)) ? Change::Form
                                                                   : Change::Annotation;
      worst = std::max(worst, kind);
    }
    for (int num : old_entries)
      if (!new_entries.count(num)) worst = std::max(worst, page_list ? Change::Pages : Change::Form);
    return worst;
  }

  // The form's dictionary: only new signature fields, or form changes.
  Change form_change(pdf_obj* now, pdf_obj* before) {
    // No form existed in the signed revision, so each field now listed is new and is judged by its
    // kind.
    if (!before || !is_dict(before)) return list_change(get(now, PDF_NAME(Fields)), nullptr, false);
    // Adding a signature sets /SigFlags and extends /Fields, as prepare_signature does; a
    // difference under any other key is more than that.
    if (!only_keys_differ(now, before, {"Fields", "SigFlags"})) return Change::Form;
    pdf_obj* fields = get(now, PDF_NAME(Fields));
    if (guarded<int>([&](fz_context* c) { return pdf_is_indirect(c, fields); }) &&
        num_of(fields) == num_of(get(before, PDF_NAME(Fields))))
      return Change::Signature;  // the list is its own object, judged as such
    return list_change(fields, get(before, PDF_NAME(Fields)), false);
  }

  Change catalog_change(pdf_obj* now, pdf_obj* before) {
    if (!before) return Change::Pages;
    // A reference compares by its number, so this catches a catalog pointed at another page tree.
    // Changes inside the tree are judged at its own objects.
    if (guarded<int>([&](fz_context* c) { return pdf_objcmp(c, pdf_dict_get(c, now, PDF_NAME(Pages)), pdf_dict_get(c, before, PDF_NAME(Pages))); }))
      return Change::Pages;
    if (!only_keys_differ(now, before, {"AcroForm", "Perms", "DSS"})) return Change::Other;
    Change worst = Change::None;
    // The check above has ruled out all keys but three. Allowing only two of them here means that
    // a difference can come from nothing but /Perms; the next tests do the same for /DSS and
    // /AcroForm.
    if (!only_keys_differ(now, before, {"AcroForm", "DSS"})) worst = Change::Form;  // a DocMDP lock put in
    if (!only_keys_differ(now, before, {"AcroForm", "Perms"})) worst = std::max(worst, Change::Validation);
    pdf_obj* form = get(now, PDF_NAME(AcroForm));
    pdf_obj* old_form = get(before, PDF_NAME(AcroForm));
    if (!only_keys_differ(now, before, {"Perms", "DSS"})) {
      bool same_ref = guarded<int>([&](fz_context* c) { return pdf_is_indirect(c, form) && pdf_is_indirect(c, old_form); }) &&
                      num_of(form) == num_of(old_form);
      // A form that is still the same object is judged under its own number. Otherwise its
      // dictionary is compared here, and a form that was taken out counts as a form change.
      if (!same_ref) worst = std::max(worst, is_dict(form) ? form_change(form, is_dict(old_form) ? old_form : nullptr)
                                                           : Change::Form);
    }
    return worst;
  }

  pdf_document* doc_;
  pdf_document* rev_;
  std::optional<SignedPages> pages_;
};

}  // namespace

std::string changes_after(const std::string& pdf, int64_t revision_end, const std::string& password) {
  if (revision_end <= 0 || revision_end > static_cast<int64_t>(pdf.size())) return "OTHER";
  // Blank space after the signed revision is no update, so such a file is answered without opening
  // it.
  auto rest = pdf.find_first_not_of(" \t\r\n\f", static_cast<size_t>(revision_end));
  if (rest == std::string::npos) return "NONE";
  Document whole = open_bytes(pdf, password);
  // The signed revision is read where it lies in the file: the bytes stay while it does.
  Document signed_rev = open_bytes(std::string_view(pdf).substr(0, static_cast<size_t>(revision_end)), password);
  int n = guarded<int>([&](fz_context* c) { return pdf_xref_len(c, whole.get()); });
  int before = guarded<int>([&](fz_context* c) { return pdf_xref_len(c, signed_rev.get()); });
  Change worst = Change::None;
  ChangeJudge judge(whole.get(), signed_rev.get());
  for (int num = 1; num < n; ++num) {
    // Object numbers start at 1, and the table length is one past the highest: with 40 before and
    // 46 now, 1 to 39 are compared and 40 to 45 are new.
    bool fresh = num >= before;
    if (!fresh && same_object(whole.get(), signed_rev.get(), num)) continue;
    Change k = Change::Other;
    try {
      k = judge.judge(num, fresh);
    } catch (const MupdfError&) {
      continue;  // a free or broken entry changes nothing that can be shown
    }
    worst = std::max(worst, k);
    // Nothing ranks above a page change, so the remaining objects cannot alter the answer.
    if (worst == Change::Pages) break;
  }
  switch (worst) {
    case Change::None:
    // A further signature on its own is answered like no change at all.
    case Change::Signature: return "NONE";
    case Change::Validation: return "LTA_UPDATES";
    case Change::Form: return "FORM_FILLING";
    case Change::Annotation: return "ANNOTATIONS";
    case Change::Pages: return "PAGES";
    default: return "OTHER";
  }
}

}  // namespace vm::pdf
