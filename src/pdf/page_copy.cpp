/*
 * Copies pages in two ways: inside one document, and from one document into another. Inside a
 * document the page's inherited attributes are first written onto it, then its dictionary, content
 * streams and annotations are copied to new objects, while things such as fonts stay shared.
 * Between documents MuPDF grafts the page itself and the annotations are rebuilt here, through one
 * graft map for the whole call, so an object used by several pages arrives once. In both ways a
 * form widget must also be entered in the form's field tree. New objects are held in Obj; bare
 * pdf_obj pointers are borrowed.
 */
#include "pdf/page_copy.h"

#include <algorithm>
#include <map>
#include <string>

namespace vm::pdf {
namespace {

// The pointer belongs to the dictionary, so it must not be put in an Obj, which would drop a
// reference nobody took. It is null when the key is missing or `dict` is null, so lookups can be
// chained without a check between them.
pdf_obj* get(pdf_obj* dict, pdf_obj* key) {
  return guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get(c, dict, key); });
}
// 0 for null or anything that is no array, so a page without /Annots needs no case of its own.
int length(pdf_obj* array) {
  return guarded<int>([&](fz_context* c) { return pdf_array_len(c, array); });
}
pdf_obj* at(pdf_obj* array, int i) {
  return guarded<pdf_obj*>([&](fz_context* c) { return pdf_array_get(c, array, i); });
}
bool is_name(pdf_obj* o, pdf_obj* name) {
  return guarded<int>([&](fz_context* c) { return pdf_name_eq(c, o, name); }) != 0;
}
bool is_stream(pdf_obj* o) {
  return guarded<int>([&](fz_context* c) { return pdf_is_stream(c, o); }) != 0;
}
// 0 stands for a direct object: no real object of a PDF has number 0, so callers can test the
// result as a yes or no.
int num(pdf_obj* o) {
  return guarded<int>([&](fz_context* c) { return pdf_is_indirect(c, o) ? pdf_to_num(c, o) : 0; });
}

// A stream object of `doc` copied to a new object of the same document, data as stored.
Obj copy_stream(pdf_document* doc, pdf_obj* ref) {
  Buffer raw(guarded<fz_buffer*>([&](fz_context* c) { return pdf_load_raw_stream(c, ref); }));
  Obj dict(guarded<pdf_obj*>([&](fz_context* c) { return pdf_copy_dict(c, ref); }));
  // The last argument says the bytes are already encoded. They were loaded raw and the copied
  // dictionary still names their /Filter, so the two match and nothing is decoded or packed again.
  return Obj(guarded<pdf_obj*>([&](fz_context* c) { return pdf_add_stream(c, doc, raw.get(), dict.get(), 1); }));
}

// Appearance dictionaries: /N, /D, /R each a stream or a dictionary of state streams.
Obj copy_appearance(pdf_document* doc, pdf_obj* ap) {
  // Goes down until it meets streams. For /AP << /N << /On 12 0 R /Off 13 0 R >> >> the call for
  // /AP calls itself for /N, and that one for 12 and 13, which become two new streams. The
  // dictionaries between are made new too, so the original's never point at the copies.
  if (is_stream(ap)) return copy_stream(doc, ap);
  bool dict = guarded<int>([&](fz_context* c) { return pdf_is_dict(c, ap); }) != 0;
  // Neither stream nor dictionary (a null, say): the same object is shared. The extra reference is
  // needed because the returned Obj will drop one.
  if (!dict) return Obj(guarded<pdf_obj*>([&](fz_context* c) { return pdf_keep_obj(c, ap); }));
  Obj out(guarded<pdf_obj*>([&](fz_context* c) { return pdf_new_dict(c, doc, 4); }));
  int n = guarded<int>([&](fz_context* c) { return pdf_dict_len(c, ap); });
  for (int k = 0; k < n; ++k) {
    pdf_obj* key = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get_key(c, ap, k); });
    pdf_obj* val = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get_val(c, ap, k); });
    Obj copied = copy_appearance(doc, val);
    guard([&](fz_context* c) { pdf_dict_put(c, out.get(), key, copied.get()); });
  }
  return out;
}

// Compares with the /T of the form's top-level fields only; names further down the field tree are
// not looked at. A field without /T reads as an empty string.
bool field_name_taken(pdf_obj* fields, const std::string& name) {
  int n = length(fields);
  for (int k = 0; k < n; ++k) {
    pdf_obj* field = at(fields, k);
    const char* t = guarded<const char*>([&](fz_context* c) { return pdf_dict_get_text_string(c, field, PDF_NAME(T)); });
    if (name == t) return true;
  }
  return false;
}

// Copies one annotation of `doc` for the new page `page`; memo maps source object numbers to
// their copies so a markup and its pop-up keep pointing at each other.
Obj copy_annotation(pdf_document* doc, pdf_obj* annot, pdf_obj* page, std::map<int, Obj>& memo) {
  int n = num(annot);
  if (n && memo.count(n)) {
    // The memo keeps its own reference, so the caller gets another. This is how a pop-up reached
    // first through its markup, and later through the page's /Annots, ends up as one copy listed
    // once.
    pdf_obj* done = memo[n].get();
    return Obj(guarded<pdf_obj*>([&](fz_context* c) { return pdf_keep_obj(c, done); }));
  }
  // A shallow copy: every value inside is still the original's until it is replaced below. What is
  // not replaced, such as a widget's /Parent, stays shared on purpose.
  Obj dict(guarded<pdf_obj*>([&](fz_context* c) { return pdf_copy_dict(c, annot); }));
  Obj ref(guarded<pdf_obj*>([&](fz_context* c) { return pdf_add_object(c, doc, dict.get()); }));
  // Must come before the pop-up is copied: that call looks its /Parent up here to point back at
  // the new markup. It also stops a chain of /Popup entries that leads back to this annotation.
  if (n) memo[n] = Obj(guarded<pdf_obj*>([&](fz_context* c) { return pdf_keep_obj(c, ref.get()); }));
  pdf_obj* copy = ref.get();
  guard([&](fz_context* c) { pdf_dict_put(c, copy, PDF_NAME(P), page); });

  if (pdf_obj* ap = get(annot, PDF_NAME(AP))) {
    Obj ap_copy = copy_appearance(doc, ap);
    guard([&](fz_context* c) { pdf_dict_put(c, copy, PDF_NAME(AP), ap_copy.get()); });
  }
  if (pdf_obj* popup = get(annot, PDF_NAME(Popup))) {
    Obj p = copy_annotation(doc, popup, page, memo);
    guard([&](fz_context* c) { pdf_dict_put(c, copy, PDF_NAME(Popup), p.get()); });
  }
  // The shallow copy still names the original markup as /Parent; it is turned to the new one when
  // that is in the memo.
  if (is_name(get(annot, PDF_NAME(Subtype)), PDF_NAME(Popup))) {
    if (pdf_obj* parent = get(annot, PDF_NAME(Parent))) {
      auto found = memo.find(num(parent));
      if (found != memo.end()) {
        pdf_obj* parent_copy = found->second.get();
        guard([&](fz_context* c) { pdf_dict_put(c, copy, PDF_NAME(Parent), parent_copy); });
      }
    }
  }
  if (is_name(get(annot, PDF_NAME(Subtype)), PDF_NAME(Widget))) {
    if (pdf_obj* parent = get(annot, PDF_NAME(Parent))) {
      // Another widget of the same field: it shows the same value.
      guard([&](fz_context* c) {
        // The copy already has the right /Parent from the shallow copy. The field must list it
        // among its /Kids as well, so the original field object is changed here.
        pdf_obj* kids = pdf_dict_get(c, parent, PDF_NAME(Kids));
        if (!kids) kids = pdf_dict_put_array(c, parent, PDF_NAME(Kids), 2);
        pdf_array_push(c, kids, copy);
      });
    } else if (get(annot, PDF_NAME(T))) {
      // A field of its own: a copy needs a name of its own, or both would share one value.
      pdf_obj* fields = guarded<pdf_obj*>([&](fz_context* c) {
        // The form and its /Fields are made when the document has none, since the copy has to be
        // listed there to count as a field.
        pdf_obj* form = pdf_dict_getp(c, pdf_trailer(c, doc), "Root/AcroForm");
        if (!form) form = pdf_dict_put_dict(c, pdf_dict_get(c, pdf_trailer(c, doc), PDF_NAME(Root)), PDF_NAME(AcroForm), 2);
        pdf_obj* f = pdf_dict_get(c, form, PDF_NAME(Fields));
        if (!f) f = pdf_dict_put_array(c, form, PDF_NAME(Fields), 4);
        return f;
      });
      std::string base = guarded<const char*>([&](fz_context* c) { return pdf_dict_get_text_string(c, annot, PDF_NAME(T)); });
      std::string name = base + " copy";
      // A field "Name" gives "Name copy"; if that is taken "Name copy 2", then "Name copy 3",
      // until one is free.
      for (int k = 2; field_name_taken(fields, name); ++k) name = base + " copy " + std::to_string(k);
      guard([&](fz_context* c) {
        pdf_dict_put_text_string(c, copy, PDF_NAME(T), name.c_str());
        pdf_array_push(c, fields, copy);
      });
    }
  }
  return ref;
}

}  // namespace

// Changes the page itself, not a copy. These four are the attributes a page may take from the
// nodes above it; once they stand on the page, its dictionary means the same wherever in the tree
// a copy is put. A value the page has already is kept, as it overrides the inherited one.
void flatten_inherited(pdf_document*, pdf_obj* page) {
  guard([&](fz_context* c) {
    pdf_obj* keys[] = {PDF_NAME(Resources), PDF_NAME(MediaBox), PDF_NAME(CropBox), PDF_NAME(Rotate)};
    for (pdf_obj* key : keys) {
      if (pdf_dict_get(c, page, key)) continue;
      pdf_obj* inherited = pdf_dict_get_inheritable(c, page, key);
      if (inherited) pdf_dict_put(c, page, key, inherited);
    }
  });
}

Obj copy_page_in_document(pdf_document* doc, int i) {
  pdf_obj* page = guarded<pdf_obj*>([&](fz_context* c) { return pdf_lookup_page_obj(c, doc, i); });
  flatten_inherited(doc, page);
  Obj dict(guarded<pdf_obj*>([&](fz_context* c) { return pdf_copy_dict(c, page); }));
  // /Annots is rebuilt below with copies. /B (article beads) and /StructParents (the page's key
  // into the structure tree) belong to the original page alone; two pages must not claim the same
  // ones.
  guard([&](fz_context* c) {
    pdf_dict_del(c, dict.get(), PDF_NAME(Annots));
    pdf_dict_del(c, dict.get(), PDF_NAME(B));
    pdf_dict_del(c, dict.get(), PDF_NAME(StructParents));
  });
  Obj ref(guarded<pdf_obj*>([&](fz_context* c) { return pdf_add_object(c, doc, dict.get()); }));
  pdf_obj* copy = ref.get();

  // The streams are copied so that a later change to what one page draws leaves the other alone.
  // /Contents may be one stream or an array whose parts are drawn in order, so the order is kept;
  // entries that are no stream are passed over.
  if (pdf_obj* contents = get(page, PDF_NAME(Contents))) {
    if (is_stream(contents)) {
      Obj s = copy_stream(doc, contents);
      guard([&](fz_context* c) { pdf_dict_put(c, copy, PDF_NAME(Contents), s.get()); });
    } else {
      Obj list(guarded<pdf_obj*>([&](fz_context* c) { return pdf_new_array(c, doc, 4); }));
      int n = length(contents);
      for (int k = 0; k < n; ++k) {
        pdf_obj* part = at(contents, k);
        if (!is_stream(part)) continue;
        Obj s = copy_stream(doc, part);
        guard([&](fz_context* c) { pdf_array_push(c, list.get(), s.get()); });
      }
      guard([&](fz_context* c) { pdf_dict_put(c, copy, PDF_NAME(Contents), list.get()); });
    }
  }

  if (pdf_obj* annots = get(page, PDF_NAME(Annots))) {
    // One memo for all annotations of the page, so a markup and its pop-up find each other
    // whichever call copies them.
    std::map<int, Obj> memo;
    Obj list(guarded<pdf_obj*>([&](fz_context* c) { return pdf_new_array(c, doc, 8); }));
    int n = length(annots);
    for (int k = 0; k < n; ++k) {
      Obj a = copy_annotation(doc, at(annots, k), copy, memo);
      guard([&](fz_context* c) { pdf_array_push(c, list.get(), a.get()); });
    }
    guard([&](fz_context* c) { pdf_dict_put(c, copy, PDF_NAME(Annots), list.get()); });
  }
  // The new page is only an object of the document so far: nothing here puts it into the page tree
  // or raises the page count.
  return ref;
}

namespace {

// Owns MuPDF's record of which source objects already have a copy in `dst`. Grafting the same
// indirect object twice gives the same copy, which holds only as long as one map is used
// throughout.
struct GraftMap {
  pdf_graft_map* map;
  explicit GraftMap(pdf_document* dst)
      : map(guarded<pdf_graft_map*>([&](fz_context* c) { return pdf_new_graft_map(c, dst); })) {}
  ~GraftMap() { pdf_drop_graft_map(ctx(), map); }
  GraftMap(const GraftMap&) = delete;
  GraftMap& operator=(const GraftMap&) = delete;
  Obj graft(pdf_obj* o) const {
    return Obj(guarded<pdf_obj*>([&](fz_context* c) { return pdf_graft_mapped_object(c, map, o); }));
  }
};

std::string field_name(pdf_obj* widget) {
  // MuPDF joins the /T of the widget and the fields above it with dots and allocates the result,
  // which must go back through fz_free once it is copied.
  char* name = guarded<char*>([&](fz_context* c) { return pdf_field_name(c, widget); });
  std::string out = name ? name : "";
  fz_free(ctx(), name);
  return out;
}

// A link to a page of the source document would point nowhere (or drag the source's page tree along).
bool links_inside(pdf_obj* annot) {
  // True for a link with its own /Dest or a GoTo action. Links with other actions, such as a web
  // address, don't depend on the source's pages and are copied.
  return guarded<int>([&](fz_context* c) {
    if (!pdf_name_eq(c, pdf_dict_get(c, annot, PDF_NAME(Subtype)), PDF_NAME(Link))) return 0;
    if (pdf_dict_get(c, annot, PDF_NAME(Dest))) return 1;
    pdf_obj* action = pdf_dict_get(c, annot, PDF_NAME(A));
    return pdf_name_eq(c, pdf_dict_get(c, action, PDF_NAME(S)), PDF_NAME(GoTo)) ? 1 : 0;
  }) != 0;
}

// Makes /AcroForm and /Fields when they are missing, so calling this changes the document; call it
// only when a form is wanted.
pdf_obj* form_fields(pdf_document* doc) {
  return guarded<pdf_obj*>([&](fz_context* c) {
    pdf_obj* root = pdf_dict_get(c, pdf_trailer(c, doc), PDF_NAME(Root));
    pdf_obj* form = pdf_dict_get(c, root, PDF_NAME(AcroForm));
    if (!form) form = pdf_dict_put_dict(c, root, PDF_NAME(AcroForm), 2);
    pdf_obj* f = pdf_dict_get(c, form, PDF_NAME(Fields));
    if (!f) f = pdf_dict_put_array(c, form, PDF_NAME(Fields), 4);
    return f;
  });
}

void copy_form_defaults(pdf_document* src, pdf_document* dst, const GraftMap& map) {
  pdf_obj* from = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_getp(c, pdf_trailer(c, src), "Root/AcroForm"); });
  if (!from) return;
  // Called for its effect: it makes sure `dst` has a form, so `to` below is not null.
  form_fields(dst);
  pdf_obj* to = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_getp(c, pdf_trailer(c, dst), "Root/AcroForm"); });
  for (pdf_obj* key : {PDF_NAME(DA), PDF_NAME(DR)}) {
    pdf_obj* v = get(from, key);
    // What the destination has wins whole: a /DR of its own is not merged with the source's.
    if (!v || get(to, key)) continue;
    Obj g = map.graft(v);
    guard([&](fz_context* c) { pdf_dict_put(c, to, key, g.get()); });
  }
}

Obj copy_annotation_to(pdf_obj* annot, pdf_document* dst, pdf_obj* page, const GraftMap& map) {
  Obj dict(guarded<pdf_obj*>([&](fz_context* c) { return pdf_new_dict(c, dst, 16); }));
  int n = guarded<int>([&](fz_context* c) { return pdf_dict_len(c, annot); });
  for (int k = 0; k < n; ++k) {
    pdf_obj* key = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get_key(c, annot, k); });
    // Grafting follows every reference. These four lead to the source's page, field tree and other
    // annotations, which would all be copied along. /P is set anew below; the others are left out.
    if (is_name(key, PDF_NAME(P)) || is_name(key, PDF_NAME(Parent)) || is_name(key, PDF_NAME(Popup)) ||
        is_name(key, PDF_NAME(IRT)))
      continue;
    Obj v = map.graft(guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get_val(c, annot, k); }));
    guard([&](fz_context* c) { pdf_dict_put(c, dict.get(), key, v.get()); });
  }
  bool widget = is_name(get(annot, PDF_NAME(Subtype)), PDF_NAME(Widget));
  if (widget) {
    // Standing alone in the new file, the widget carries its field's attributes and full name.
    for (pdf_obj* key : {PDF_NAME(FT), PDF_NAME(V), PDF_NAME(DV), PDF_NAME(Ff), PDF_NAME(Opt), PDF_NAME(DA),
                         PDF_NAME(Q), PDF_NAME(MaxLen)}) {
      // The loop above has copied what stands on the widget itself, which overrides its field's
      // value; only the gaps are filled from the parents, which are not copied.
      if (get(dict.get(), key)) continue;
      pdf_obj* v = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get_inheritable(c, annot, key); });
      if (!v) continue;
      Obj g = map.graft(v);
      guard([&](fz_context* c) { pdf_dict_put(c, dict.get(), key, g.get()); });
    }
    std::string name = field_name(annot);
    guard([&](fz_context* c) { pdf_dict_put_text_string(c, dict.get(), PDF_NAME(T), name.c_str()); });
  }
  guard([&](fz_context* c) { pdf_dict_put(c, dict.get(), PDF_NAME(P), page); });
  Obj ref(guarded<pdf_obj*>([&](fz_context* c) { return pdf_add_object(c, dst, dict.get()); }));
  if (widget) {
    pdf_obj* fields = form_fields(dst);
    guard([&](fz_context* c) { pdf_array_push(c, fields, ref.get()); });
  }
  return ref;
}

// The last page of the document, found down the last branch of its page tree: looking a page up
// by number walks every kid of a flat tree, which made appending thousands of pages quadratic.
pdf_obj* last_page(pdf_document* doc) {
  return guarded<pdf_obj*>([&](fz_context* c) {
    pdf_obj* node = pdf_dict_getp(c, pdf_trailer(c, doc), "Root/Pages");
    // The bound ends the walk in a tree that loops. A walk that stops on anything but a page falls
    // back to MuPDF's own lookup below.
    for (int depth = 0; depth < 64 && pdf_name_eq(c, pdf_dict_get(c, node, PDF_NAME(Type)), PDF_NAME(Pages)); ++depth) {
      pdf_obj* kids = pdf_dict_get(c, node, PDF_NAME(Kids));
      int n = pdf_array_len(c, kids);
      // An empty last branch doesn't mean an empty document: the last page may sit in a branch
      // before it.
      if (n == 0) return pdf_lookup_page_obj(c, doc, pdf_count_pages(c, doc) - 1);
      node = pdf_array_get(c, kids, n - 1);
    }
    if (!pdf_name_eq(c, pdf_dict_get(c, node, PDF_NAME(Type)), PDF_NAME(Page)))
      return pdf_lookup_page_obj(c, doc, pdf_count_pages(c, doc) - 1);
    return node;
  });
}

constexpr int kBranch = 64;

// MuPDF appends a page beside the last one and finds that by walking every kid before it, so a
// flat page tree makes appending thousands of pages quadratic. This keeps the last branch short:
// a root holding pages directly is grouped into nodes of kBranch, and a last node grown past
// that is split into siblings. A node carrying inheritable attributes is left as it is. Plain
// MuPDF calls only.
void keep_last_branch_short(fz_context* c, pdf_document* doc) {
  pdf_obj* root = pdf_dict_getp(c, pdf_trailer(c, doc), "Root/Pages");
  pdf_obj* kids = pdf_dict_get(c, root, PDF_NAME(Kids));
  int n = pdf_array_len(c, kids);
  if (n == 0) return;
  auto is_page = [&](pdf_obj* o) { return pdf_name_eq(c, pdf_dict_get(c, o, PDF_NAME(Type)), PDF_NAME(Page)); };
  auto group = [&](pdf_obj* from, int first, int count, int at) {  // kids[first, first+count) of `from` into a new node
    pdf_obj* node = pdf_new_dict(c, doc, 4);
    pdf_obj* list = nullptr;
    pdf_obj* ref = nullptr;
    // Both are set inside fz_try and read after a possible longjmp; without fz_var their values
    // there would be undefined, and the drops could miss an object or hit a wrong pointer.
    fz_var(list);
    fz_var(ref);
    fz_try(c) {
      list = pdf_new_array(c, doc, count);
      pdf_dict_put(c, node, PDF_NAME(Type), PDF_NAME(Pages));
      pdf_dict_put(c, node, PDF_NAME(Parent), root);
      pdf_dict_put_int(c, node, PDF_NAME(Count), count);
      // The node needs its object number before the pages are moved, as each page's /Parent is to
      // be a reference to it. The root's own /Count stays right, because pages only move down or
      // sideways.
      ref = pdf_add_object(c, doc, node);
      for (int k = 0; k < count; ++k) {
        pdf_obj* page = pdf_array_get(c, from, first + k);
        pdf_array_push(c, list, page);
        pdf_dict_put(c, page, PDF_NAME(Parent), ref);
      }
      pdf_dict_put(c, ref, PDF_NAME(Kids), list);
      pdf_array_insert(c, kids, ref, at);
    }
    fz_always(c) {
      pdf_drop_obj(c, ref);
      pdf_drop_obj(c, list);
      pdf_drop_obj(c, node);
    }
    fz_catch(c) fz_rethrow(c);
  };
  pdf_obj* last = pdf_array_get(c, kids, n - 1);
  if (is_page(last)) {
    if (n <= kBranch) return;
    // Pages mixed with nodes are left alone: the grouping below counts each kid as one page.
    for (int k = 0; k < n; ++k)
      if (!is_page(pdf_array_get(c, kids, k))) return;
    // `kids` is emptied and filled again in place, so this copy keeps the pages alive and in order
    // meanwhile. With 65 pages the loop makes a node of 64 at position 0 and one of 1 page at
    // position 1.
    pdf_obj* pages = pdf_copy_array(c, kids);
    fz_try(c) {
      for (int k = n - 1; k >= 0; --k) pdf_array_delete(c, kids, k);
      for (int first = 0, at = 0; first < n; first += kBranch, ++at) group(pages, first, std::min(kBranch, n - first), at);
    }
    fz_always(c) pdf_drop_obj(c, pages);
    fz_catch(c) fz_rethrow(c);
    return;
  }
  pdf_obj* inner = pdf_dict_get(c, last, PDF_NAME(Kids));
  int m = pdf_array_len(c, inner);
  // Splitting waits until the node is over twice kBranch, so it happens once in many appends. At
  // 129 pages 64 stay and 65 move to the new sibling, which then grows in its turn.
  if (m <= 2 * kBranch || pdf_dict_get(c, last, PDF_NAME(Parent)) == nullptr) return;
  // Pages moved to a sibling would no longer inherit these from here.
  for (pdf_obj* key : {PDF_NAME(Resources), PDF_NAME(MediaBox), PDF_NAME(CropBox), PDF_NAME(Rotate)})
    if (pdf_dict_get(c, last, key)) return;
  for (int k = 0; k < m; ++k)
    if (!is_page(pdf_array_get(c, inner, k))) return;
  // Everything after the first kBranch kids moves into a new sibling after it.
  group(inner, kBranch, m - kBranch, n);
  // From the back, so that the indexes still to be deleted don't shift. The count below must
  // follow: 64 here and m - 64 in the sibling add up to the m pages that were here.
  for (int k = m - 1; k >= kBranch; --k) pdf_array_delete(c, inner, k);
  pdf_dict_put_int(c, last, PDF_NAME(Count), kBranch);
}

}  // namespace

void copy_pages_to(pdf_document* src, const std::vector<int>& pages, pdf_document* dst, int place) {
  // One map for all pages, so a font or picture they share is copied into `dst` once.
  GraftMap map(dst);
  bool any_widget = false;
  for (int p : pages) {
    bool append = place < 0;
    // A negative `place` appends each page at the current end. Otherwise the pages follow one
    // another from there: with place 2, pages {4, 7} become pages 2 and 3.
    int at_index = append ? guarded<int>([&](fz_context* c) { return pdf_count_pages(c, dst); }) : place++;
    guard([&](fz_context* c) { pdf_graft_mapped_page(c, map.map, at_index, src, p); });
    // After every appended page, so that the next append and last_page have only a short list of
    // kids to go through.
    if (append) guard([&](fz_context* c) { keep_last_branch_short(c, dst); });
    pdf_obj* from = guarded<pdf_obj*>([&](fz_context* c) { return pdf_lookup_page_obj(c, src, p); });
    pdf_obj* annots = get(from, PDF_NAME(Annots));
    int n = length(annots);
    if (!n) continue;
    pdf_obj* page = append ? last_page(dst)
                           : guarded<pdf_obj*>([&](fz_context* c) { return pdf_lookup_page_obj(c, dst, at_index); });
    Obj list(guarded<pdf_obj*>([&](fz_context* c) { return pdf_new_array(c, dst, n); }));
    for (int k = 0; k < n; ++k) {
      pdf_obj* a = at(annots, k);
      // Pop-ups are left out together with the /Popup entry of their markups, so no copy refers to
      // a missing one; the note's text is in the markup itself.
      if (is_name(get(a, PDF_NAME(Subtype)), PDF_NAME(Popup)) || links_inside(a)) continue;
      any_widget = any_widget || is_name(get(a, PDF_NAME(Subtype)), PDF_NAME(Widget));
      Obj copy = copy_annotation_to(a, dst, page, map);
      guard([&](fz_context* c) { pdf_array_push(c, list.get(), copy.get()); });
    }
    guard([&](fz_context* c) { pdf_dict_put(c, page, PDF_NAME(Annots), list.get()); });
  }
  // Once, after the loop, and only when a widget was copied: otherwise `dst` would be given an
  // empty form.
  if (any_widget) copy_form_defaults(src, dst, map);
}

}  // namespace vm::pdf
