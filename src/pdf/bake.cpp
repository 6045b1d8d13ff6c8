/*
 * Turns what a page's annotations and form fields show into page content, and strips attachments,
 * scripts and thumbnails. For each page, bake makes sure the text and choice fields have
 * appearances, adds these and the other visible appearances to the page's resources as form
 * XObjects, and gathers the operators that draw them in one buffer. That buffer goes after the old
 * content, and then the annotations other than links are deleted. The interactive form goes last,
 * once the pages are done. scrub works on the document's objects alone and draws nothing.
 */
#include "pdf/bake.h"

#include <cstdio>

#include "pdf/annotations.h"

namespace vm::pdf {
namespace {

// Plain C from here to the end of the namespace: called inside guard only.

pdf_obj* own_resources(fz_context* c, pdf_document* doc, pdf_obj* page) {
  // A page may take its resources from a parent node that other pages share. Writing there would
  // change those pages too, so the inherited dictionary is copied to the page first. The copy
  // covers the top level only: dictionaries nested in it are still shared.
  pdf_obj* res = pdf_dict_get(c, page, PDF_NAME(Resources));
  if (res) return res;
  pdf_obj* inherited = pdf_dict_get_inheritable(c, page, PDF_NAME(Resources));
  res = inherited ? pdf_copy_dict(c, inherited) : pdf_new_dict(c, doc, 4);
  pdf_dict_put_drop(c, page, PDF_NAME(Resources), res);
  return res;
}

// A text box or list without an appearance of its own is drawn by MuPDF for the screen only
// (in a scratch area the document never keeps). Setting its value again, by way of another,
// makes MuPDF write the appearance into the document.
void give_appearance(fz_context* c, pdf_document* doc, pdf_annot* w) {
  if (pdf_dict_get(c, pdf_annot_obj(c, w), PDF_NAME(AP))) return;
  int type = pdf_widget_type(c, w);
  if (type != PDF_WIDGET_TYPE_TEXT && type != PDF_WIDGET_TYPE_COMBOBOX && type != PDF_WIDGET_TYPE_LISTBOX) return;
  const char* value = pdf_annot_field_value(c, w);
  if (!value || !*value) return;
  // The first set below replaces the value that this pointer was read from, so the text must be
  // copied before it.
  char* kept = fz_strdup(c, value);
  fz_try(c) {
    // The last argument, 1, has MuPDF skip the field's trigger events, so its scripts cannot alter
    // the value on the way.
    pdf_set_annot_field_value(c, doc, w, "", 1);
    pdf_set_annot_field_value(c, doc, w, kept, 1);
    pdf_update_annot(c, w);
  }
  fz_always(c) fz_free(c, kept);
  fz_catch(c) fz_rethrow(c);
}

void draw_appearance(fz_context* c, pdf_document* doc, pdf_page* page, pdf_annot* a, fz_buffer* ops, int* n) {
  enum pdf_annot_type type = pdf_annot_type(c, a);
  if (type == PDF_ANNOT_LINK || type == PDF_ANNOT_POPUP) return;
  if (pdf_annot_flags(c, a) & (PDF_ANNOT_IS_HIDDEN | PDF_ANNOT_IS_NO_VIEW)) return;
  pdf_obj* ap = pdf_annot_ap(c, a);
  if (!ap || !pdf_is_stream(c, ap)) return;
  // Maps the appearance's box, after the form's own matrix, onto the annotation's rectangle. Do
  // applies the form's matrix itself, so only this one is written with cm.
  fz_matrix mt = pdf_annot_transform(c, a);
  pdf_obj* res = own_resources(c, doc, page->obj);
  pdf_obj* xobjects = pdf_dict_get(c, res, PDF_NAME(XObject));
  if (!xobjects) xobjects = pdf_dict_put_dict(c, res, PDF_NAME(XObject), 4);
  char name[32];
  // The counter starts at 0 on each page, but the XObject dictionary may be shared or hold such
  // names already. If VmBake0 is taken, VmBake1 is tried, and n ends at 2.
  do {
    snprintf(name, sizeof name, "VmBake%d", (*n)++);
  } while (pdf_dict_gets(c, xobjects, name));
  // Appearance streams often leave out what a form XObject drawn by name must say.
  pdf_dict_put(c, ap, PDF_NAME(Type), PDF_NAME(XObject));
  pdf_dict_put(c, ap, PDF_NAME(Subtype), PDF_NAME(Form));
  pdf_dict_puts(c, xobjects, name, ap);
  fz_append_printf(c, ops, "q %g %g %g %g %g %g cm /%s Do Q\n", mt.a, mt.b, mt.c, mt.d, mt.e, mt.f, name);
}

// Builds a new Contents array of `before`, the old streams and `after`. The old array is left as
// it is, since another page may use it. A page without contents gets just the two new streams.
void wrap_contents(fz_context* c, pdf_document* doc, pdf_obj* page, fz_buffer* before, fz_buffer* after) {
  pdf_obj* contents = pdf_dict_get(c, page, PDF_NAME(Contents));
  pdf_obj* list = pdf_new_array(c, doc, 4);
  fz_try(c) {
    pdf_array_push_drop(c, list, pdf_add_stream(c, doc, before, nullptr, 0));
    if (pdf_is_array(c, contents)) {
      int len = pdf_array_len(c, contents);
      for (int k = 0; k < len; ++k) pdf_array_push(c, list, pdf_array_get(c, contents, k));
    } else if (contents) {
      pdf_array_push(c, list, contents);
    }
    pdf_array_push_drop(c, list, pdf_add_stream(c, doc, after, nullptr, 0));
    pdf_dict_put(c, page, PDF_NAME(Contents), list);
  }
  fz_always(c) pdf_drop_obj(c, list);
  fz_catch(c) fz_rethrow(c);
}

void bake_page(fz_context* c, pdf_document* doc, pdf_page* page) {
  fz_buffer* ops = nullptr;
  fz_buffer* before = nullptr;
  // Both are assigned inside fz_try and read in fz_always, so without fz_var a longjmp could leave
  // stale values there.
  fz_var(ops);
  fz_var(before);
  fz_try(c) {
    pdf_update_page(c, page);
    for (pdf_annot* w = pdf_first_widget(c, page); w; w = pdf_next_widget(c, w)) give_appearance(c, doc, w);
    ops = fz_new_buffer(c, 256);
    // Closes the q that `before` opens, so that whatever matrix or clip the old content leaves
    // behind does not shift the appearances.
    fz_append_string(c, ops, "Q\n");
    int n = 0;
    for (pdf_annot* a = pdf_first_annot(c, page); a; a = pdf_next_annot(c, a)) draw_appearance(c, doc, page, a, ops, &n);
    // Fields are drawn after the other annotations and so lie on top of them.
    for (pdf_annot* w = pdf_first_widget(c, page); w; w = pdf_next_widget(c, w)) draw_appearance(c, doc, page, w, ops, &n);
    // n grows with each name tried, so it is 0 only when nothing was drawn; the content is then
    // left alone.
    if (n > 0) {
      before = fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>("q\n"), 2);
      wrap_contents(c, doc, page->obj, before, ops);
    }
    pdf_obj* annots = pdf_dict_get(c, page->obj, PDF_NAME(Annots));
    if (pdf_is_array(c, annots)) {
      // Runs backwards so that a deletion does not move entries still to be visited: of link,
      // note, field, indexes 2 and 1 go and 0 stays. Hidden annotations and popups go too, though
      // they were not drawn.
      for (int k = pdf_array_len(c, annots) - 1; k >= 0; --k) {
        pdf_obj* a = pdf_array_get(c, annots, k);
        if (!pdf_name_eq(c, pdf_dict_get(c, a, PDF_NAME(Subtype)), PDF_NAME(Link))) pdf_array_delete(c, annots, k);
      }
      if (pdf_array_len(c, annots) == 0) pdf_dict_del(c, page->obj, PDF_NAME(Annots));
    }
  }
  fz_always(c) {
    fz_drop_buffer(c, before);
    fz_drop_buffer(c, ops);
  }
  fz_catch(c) fz_rethrow(c);
}

// Anything but a dictionary answers 0, so an OpenAction that is a plain destination array is kept.
int is_javascript(fz_context* c, pdf_obj* action) {
  return pdf_is_dict(c, action) && pdf_name_eq(c, pdf_dict_get(c, action, PDF_NAME(S)), PDF_NAME(JavaScript));
}

void scrub_page(fz_context* c, pdf_obj* page) {
  pdf_dict_dels(c, page, "Thumb");
  pdf_dict_del(c, page, PDF_NAME(AA));
  pdf_obj* annots = pdf_dict_get(c, page, PDF_NAME(Annots));
  if (!pdf_is_array(c, annots)) return;
  for (int k = pdf_array_len(c, annots) - 1; k >= 0; --k) {
    pdf_obj* a = pdf_array_get(c, annots, k);
    if (pdf_name_eq(c, pdf_dict_get(c, a, PDF_NAME(Subtype)), PDF_NAME(FileAttachment))) {
      pdf_array_delete(c, annots, k);
      // The entry has left the array and `a` was only borrowed from it, so it must not be touched
      // again.
      continue;
    }
    pdf_dict_del(c, a, PDF_NAME(AA));
    if (is_javascript(c, pdf_dict_get(c, a, PDF_NAME(A)))) pdf_dict_del(c, a, PDF_NAME(A));
  }
}

}  // namespace

void bake(PdfModel& m) {
  pdf_document* doc = m.doc();
  int pages = m.page_count();
  for (int i = 0; i < pages; ++i) {
    pdf_page* page = hold_page(m, i);
    guard([&](fz_context* c) { bake_page(c, doc, page); });
  }
  m._held_page.reset();  // its lists of annotations are out of date now
  // The form must outlast the loop above, since MuPDF looks in it for default appearances and
  // fonts when it writes those of the fields. If a page throws, the pages before it stay baked and
  // the form stays.
  guard([&](fz_context* c) {
    pdf_obj* root = pdf_dict_get(c, pdf_trailer(c, doc), PDF_NAME(Root));
    pdf_dict_del(c, root, PDF_NAME(AcroForm));
  });
}

void scrub(PdfModel& m) {
  pdf_document* doc = m.doc();
  guard([&](fz_context* c) {
    pdf_obj* root = pdf_dict_get(c, pdf_trailer(c, doc), PDF_NAME(Root));
    pdf_obj* names = pdf_dict_get(c, root, PDF_NAME(Names));
    if (names) {
      pdf_dict_del(c, names, PDF_NAME(EmbeddedFiles));
      pdf_dict_del(c, names, PDF_NAME(JavaScript));
    }
    pdf_dict_dels(c, root, "AF");
    pdf_dict_del(c, root, PDF_NAME(AA));
    if (is_javascript(c, pdf_dict_gets(c, root, "OpenAction"))) pdf_dict_dels(c, root, "OpenAction");
    int pages = pdf_count_pages(c, doc);
    for (int i = 0; i < pages; ++i) scrub_page(c, pdf_lookup_page_obj(c, doc, i));
  });
  // The held page may still list annotations that were just deleted.
  m._held_page.reset();
}

}  // namespace vm::pdf
