#include "pdf/outline.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vm::pdf {
namespace {

constexpr int kMaxLevel = 64;
constexpr size_t kMaxEntries = 100000;

struct Target {
  int page = -1;
  int has_top = 0, has_left = 0;
  float top = 0, left = 0;
  int dangling = 0;  // names an object or page number that is no page of the document
  int ref = 0;       // the page object named, looked up among the pages by the caller
};

// Where a destination (a name, a string, an array or a dictionary with /D) leads. Plain MuPDF
// calls only.
Target resolve(fz_context* c, pdf_document* doc, pdf_obj* dest, int pages) {
  Target t;
  if (pdf_is_name(c, dest) || pdf_is_string(c, dest)) dest = pdf_lookup_dest(c, doc, dest);
  if (pdf_is_dict(c, dest)) dest = pdf_dict_get(c, dest, PDF_NAME(D));
  if (!pdf_is_array(c, dest) || pdf_array_len(c, dest) < 1) return t;
  pdf_obj* first = pdf_array_get(c, dest, 0);
  if (pdf_is_indirect(c, first)) {
    t.ref = pdf_to_num(c, first);
  } else if (pdf_is_int(c, first)) {
    int n = pdf_to_int(c, first);
    t.page = n >= 0 && n < pages ? n : -1;
  }
  if (t.page < 0 && t.ref <= 0) {
    t.page = -1;
    t.dangling = 1;
    return t;
  }
  pdf_obj* kind = pdf_array_get(c, dest, 1);
  int at = -1;
  if (pdf_name_eq(c, kind, PDF_NAME(XYZ))) at = 3;
  else if (pdf_name_eq(c, kind, PDF_NAME(FitH)) || pdf_name_eq(c, kind, PDF_NAME(FitBH))) at = 2;
  else if (pdf_name_eq(c, kind, PDF_NAME(FitR))) at = 5;
  if (at > 0 && pdf_is_number(c, pdf_array_get(c, dest, at))) {
    t.has_top = 1;
    t.top = pdf_to_real(c, pdf_array_get(c, dest, at));
  }
  if (at != 2 && at > 0 && pdf_is_number(c, pdf_array_get(c, dest, 2))) {
    t.has_left = 1;
    t.left = pdf_to_real(c, pdf_array_get(c, dest, 2));
  }
  return t;
}

struct Walked {
  OutlineEntry entry;
  Target target;
};

// A /Next or /First that leads back to an entry already listed.
struct LoopLink {
  pdf_obj* from;
  pdf_obj* key;
};

// MuPDF's map of the page tree while this lives, so that looking a page up is one step.
class PageTree {
 public:
  // A tree MuPDF can't map (a loop) is looked up page by page, as before.
  explicit PageTree(pdf_document* doc) : doc_(doc) {
    try {
      guard([&](fz_context* c) { pdf_load_page_tree(c, doc_); });
      loaded_ = true;
    } catch (const MupdfError&) {
    }
  }
  ~PageTree() {
    if (!loaded_) return;
    try {
      guard([&](fz_context* c) { pdf_drop_page_tree(c, doc_); });
    } catch (const MupdfError&) {
    }
  }
  PageTree(const PageTree&) = delete;
  PageTree& operator=(const PageTree&) = delete;

 private:
  pdf_document* doc_;
  bool loaded_ = false;
};

std::vector<Walked> walk(pdf_document* doc, std::vector<LoopLink>* loops = nullptr) {
  std::vector<Walked> out;
  int pages = guarded<int>([&](fz_context* c) { return pdf_count_pages(c, doc); });
  pdf_obj* first = guarded<pdf_obj*>([&](fz_context* c) {
    return pdf_dict_get(c, pdf_dict_getp(c, pdf_trailer(c, doc), "Root/Outlines"), PDF_NAME(First));
  });
  // Page objects by number: a destination names one of them, or an object that is no page
  // (any more) of this document.
  // Looked up through MuPDF's page map, made once: page by page down the tree is a walk of the
  // whole tree each, minutes for a document of 50,000 pages. Nothing to look up without entries.
  std::unordered_map<int, int> page_of;
  if (first) {
    PageTree tree(doc);
    for (int i = 0; i < pages; ++i)
      page_of[guarded<int>([&](fz_context* c) {
        // From the map MuPDF hands back the page's own dictionary, not a reference to it.
        pdf_obj* page = pdf_lookup_page_obj(c, doc, i);
        return pdf_is_indirect(c, page) ? pdf_to_num(c, page) : pdf_obj_parent_num(c, page);
      })] = i;
  }
  std::unordered_set<uintptr_t> seen;
  struct Step {
    pdf_obj* item;
    int level;
    pdf_obj* from;  // the entry whose /Next or /First this is
    pdf_obj* key;
  };
  std::vector<Step> stack{{first, 1, nullptr, nullptr}};
  while (!stack.empty() && out.size() < kMaxEntries) {
    // Named, not bound: clang does not let a lambda capture a structured binding.
    const Step step = stack.back();
    stack.pop_back();
    pdf_obj* item = step.item;
    int level = step.level;
    pdf_obj* from = step.from;
    pdf_obj* link = step.key;
    int num = 0, dict = 0;
    pdf_obj* resolved = nullptr;
    guard([&](fz_context* c) {
      dict = pdf_is_dict(c, item);
      num = pdf_to_num(c, item);
      resolved = pdf_resolve_indirect(c, item);
    });
    if (!dict) continue;
    uintptr_t key = num > 0 ? static_cast<uintptr_t>(num) : reinterpret_cast<uintptr_t>(resolved);
    if (!seen.insert(key).second) {  // a loop
      if (loops && from) loops->push_back({from, link});
      continue;
    }

    Walked w;
    w.entry.level = level;
    w.entry.item = item;
    pdf_obj* next = nullptr;
    pdf_obj* child = nullptr;
    const char* title = guarded<const char*>([&](fz_context* c) {
      next = pdf_dict_get(c, item, PDF_NAME(Next));
      child = pdf_dict_get(c, item, PDF_NAME(First));
      return pdf_dict_get_text_string(c, item, PDF_NAME(Title));
    });
    w.entry.title = title ? title : "";
    try {
      w.target = guarded<Target>([&](fz_context* c) {
        pdf_obj* dest = pdf_dict_get(c, item, PDF_NAME(Dest));
        if (!dest) {
          pdf_obj* action = pdf_dict_get(c, item, PDF_NAME(A));
          if (!pdf_name_eq(c, pdf_dict_get(c, action, PDF_NAME(S)), PDF_NAME(GoTo))) return Target{};
          dest = pdf_dict_get(c, action, PDF_NAME(D));
        }
        return resolve(c, doc, dest, pages);
      });
    } catch (const MupdfError&) {
      w.target = Target{};  // a destination that can't be read opens nothing
    }
    if (w.target.ref > 0) {
      auto found = page_of.find(w.target.ref);
      w.target.page = found == page_of.end() ? -1 : found->second;
      if (w.target.page < 0) {
        w.target.dangling = 1;
        w.target.has_top = w.target.has_left = 0;
      }
    }
    w.entry.page = w.target.page;
    if (w.target.has_top) w.entry.top = w.target.top;
    if (w.target.has_left) w.entry.left = w.target.left;
    out.push_back(std::move(w));
    if (next) stack.push_back({next, level, item, PDF_NAME(Next)});
    if (child && level < kMaxLevel) stack.push_back({child, level + 1, item, PDF_NAME(First)});
  }
  return out;
}

}  // namespace

std::vector<OutlineEntry> outline_entries(pdf_document* doc) {
  std::vector<OutlineEntry> out;
  for (Walked& w : walk(doc)) out.push_back(std::move(w.entry));
  return out;
}

int drop_dangling_destinations(pdf_document* doc) {
  int dropped = 0;
  std::vector<LoopLink> loops;
  std::vector<Walked> entries = walk(doc, &loops);
  for (const LoopLink& l : loops) {
    guard([&](fz_context* c) { pdf_dict_del(c, l.from, l.key); });
    ++dropped;
  }
  for (const Walked& w : entries) {
    if (!w.target.dangling) continue;
    pdf_obj* item = w.entry.item;
    guard([&](fz_context* c) {
      pdf_dict_del(c, item, PDF_NAME(Dest));
      pdf_obj* action = pdf_dict_get(c, item, PDF_NAME(A));
      if (pdf_name_eq(c, pdf_dict_get(c, action, PDF_NAME(S)), PDF_NAME(GoTo))) pdf_dict_del(c, item, PDF_NAME(A));
    });
    ++dropped;
  }
  return dropped;
}

}  // namespace vm::pdf
