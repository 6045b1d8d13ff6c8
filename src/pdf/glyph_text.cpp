// SPDX-License-Identifier: AGPL-3.0-or-later
#include "pdf/glyph_text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace vm::pdf {
namespace {

// Plain C data: the callbacks run inside MuPDF's error frames.
struct GlyphItem {
  fz_font* font;
  int gid, ucs, span_start, rtl;
  float x, y;
  float a, b, c, d;  // the run's glyph matrix
};

struct RecordDevice {
  fz_device super;
  GlyphItem* items;
  int count, cap;
};

void note_text(fz_context* ctx, fz_device* dev, const fz_text* text) {
  auto* d = reinterpret_cast<RecordDevice*>(dev);
  for (const fz_text_span* s = text->head; s; s = s->next)
    for (int k = 0; k < s->len; ++k) {
      if (d->count == d->cap) {
        int cap = d->cap ? d->cap * 2 : 1024;
        d->items = static_cast<GlyphItem*>(fz_realloc(ctx, d->items, sizeof(GlyphItem) * static_cast<size_t>(cap)));
        d->cap = cap;
      }
      d->items[d->count++] = {s->font, s->items[k].gid, s->items[k].ucs, k == 0, static_cast<int>(s->bidi_level & 1),
                                 s->items[k].x, s->items[k].y, s->trm.a, s->trm.b, s->trm.c, s->trm.d};
    }
}
void filled(fz_context* c, fz_device* d, const fz_text* t, fz_matrix, fz_colorspace*, const float*, float,
            fz_color_params) {
  note_text(c, d, t);
}
void stroked(fz_context* c, fz_device* d, const fz_text* t, const fz_stroke_state*, fz_matrix, fz_colorspace*,
             const float*, float, fz_color_params) {
  note_text(c, d, t);
}
void clipped(fz_context* c, fz_device* d, const fz_text* t, fz_matrix, fz_rect) { note_text(c, d, t); }
void stroke_clipped(fz_context* c, fz_device* d, const fz_text* t, const fz_stroke_state*, fz_matrix, fz_rect) {
  note_text(c, d, t);
}
void ignored(fz_context* c, fz_device* d, const fz_text* t, fz_matrix) { note_text(c, d, t); }

// A string operand of the content: where it stands and its bytes.
struct Shown {
  size_t start, end;
  std::string font;  // the resource name in force
  std::string bytes;
  bool in_array = false;
  std::string op;    // the operator that shows it (TJ for a string in an array)
  int text_object = 0;
  float size = 0;    // of the font in force
};

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

bool white(char ch) { return ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t' || ch == '\f' || ch == '\0'; }
bool delimiter(char ch) { return std::strchr("()<>[]{}/%", ch) != nullptr; }

// The strings of a content stream and the font each is shown in; nullopt for anything this
// reading does not follow.
std::optional<std::vector<Shown>> shown_strings(const std::string& s) {
  std::vector<Shown> out;
  std::string font, last_name, last_number;
  float size = 0;
  size_t i = 0, n = s.size();
  int depth = 0, text_objects = 0;
  size_t waiting = 0;  // strings from here on have no operator yet
  while (i < n) {
    char ch = s[i];
    if (white(ch)) {
      ++i;
    } else if (ch == '%') {
      while (i < n && s[i] != '\n' && s[i] != '\r') ++i;
    } else if (ch == '/') {
      size_t a = ++i;
      while (i < n && !white(s[i]) && !delimiter(s[i])) ++i;
      last_name = s.substr(a, i - a);
    } else if (ch == '<' && i + 1 < n && s[i + 1] == '<') {
      i += 2;
    } else if (ch == '>' && i + 1 < n && s[i + 1] == '>') {
      i += 2;
    } else if (ch == '<') {
      size_t a = i++;
      std::string bytes;
      int high = -1;
      while (i < n && s[i] != '>') {
        int v = hex_value(s[i++]);
        if (v < 0) continue;
        if (high < 0) high = v;
        else bytes += static_cast<char>(high * 16 + v), high = -1;
      }
      if (i >= n) return std::nullopt;
      if (high >= 0) bytes += static_cast<char>(high * 16);
      ++i;
      out.push_back({a, i, font, bytes, depth > 0, {}, text_objects, size});
    } else if (ch == '(') {
      size_t a = i++;
      std::string bytes;
      int depth = 1;
      while (i < n && depth > 0) {
        char c = s[i++];
        if (c == '\\' && i < n) {
          char e = s[i++];
          if (e >= '0' && e <= '7') {
            int v = e - '0';
            for (int k = 0; k < 2 && i < n && s[i] >= '0' && s[i] <= '7'; ++k) v = v * 8 + (s[i++] - '0');
            bytes += static_cast<char>(v);
          } else if (e == 'n') bytes += '\n';
          else if (e == 'r') bytes += '\r';
          else if (e == 't') bytes += '\t';
          else if (e == 'b') bytes += '\b';
          else if (e == 'f') bytes += '\f';
          else if (e == '\r' || e == '\n') {
            if (e == '\r' && i < n && s[i] == '\n') ++i;
          } else bytes += e;
        } else if (c == '(') {
          ++depth;
          bytes += c;
        } else if (c == ')') {
          if (--depth) bytes += c;
        } else {
          bytes += c;
        }
      }
      if (depth) return std::nullopt;
      out.push_back({a, i, font, bytes, depth > 0, {}, text_objects, size});
    } else if (ch == '[' || ch == ']' || ch == '{' || ch == '}') {
      if (ch == '[') ++depth;
      else if (ch == ']' && depth > 0) --depth;
      ++i;
    } else {
      size_t a = i;
      while (i < n && !white(s[i]) && !delimiter(s[i])) ++i;
      if (i == a) return std::nullopt;
      std::string word = s.substr(a, i - a);
      if (word == "Tf") font = last_name, size = std::strtof(last_number.c_str(), nullptr);
      else if (word == "BI") return std::nullopt;  // inline image data is not tokens
      else if (word == "BT") ++text_objects;
      if (depth == 0 && !(word[0] >= '0' && word[0] <= '9') && word[0] != '-' && word[0] != '.') {
        for (; waiting < out.size(); ++waiting) out[waiting].op = word;
      } else {
        last_number = word;
      }
    }
  }
  return out;
}

int glyph_count(fz_font* font) {
  auto* face = static_cast<FT_Face>(guarded<void*>([&](fz_context* c) { return fz_font_ft_face(c, font); }));
  return face ? static_cast<int>(face->num_glyphs) : 0;
}

std::string hex4(int v) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (int k = 3; k >= 0; --k) s += digits[(v >> (4 * k)) & 15];
  return s;
}

std::string utf16_hex(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    if (c >= 0x10000) {
      char32_t v = c - 0x10000;
      out += hex4(static_cast<int>(0xD800 + (v >> 10))) + hex4(static_cast<int>(0xDC00 + (v & 0x3FF)));
    } else {
      out += hex4(static_cast<int>(c));
    }
  }
  return out;
}

std::u32string decomposed(const std::u32string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
  if (U_FAILURE(status)) return text;
  std::u32string out;
  for (char32_t c : text) {
    UChar buf[16];
    int32_t n = unorm2_getDecomposition(nfd, static_cast<UChar32>(c), buf, 16, &status);
    if (U_FAILURE(status) || n < 0) {
      status = U_ZERO_ERROR;
      out += c;
      continue;
    }
    for (int32_t k = 0; k < n;) {
      UChar32 d;
      U16_NEXT(buf, k, n, d);
      out += static_cast<char32_t>(d);
    }
  }
  return out;
}

}  // namespace

void GlyphText::record(const std::vector<fz_display_list*>& lists) {
  glyphs_.clear();
  joined_.clear();
  RecordDevice* dev = guarded<RecordDevice*>([&](fz_context* ctx) {
    RecordDevice* d = fz_new_derived_device(ctx, RecordDevice);
    d->super.fill_text = filled;
    d->super.stroke_text = stroked;
    d->super.clip_text = clipped;
    d->super.clip_stroke_text = stroke_clipped;
    d->super.ignore_text = ignored;
    return d;
  });
  std::exception_ptr failure;
  try {
    for (fz_display_list* list : lists)
      guard([&](fz_context* c) { fz_run_display_list(c, list, &dev->super, fz_identity, fz_infinite_rect, nullptr); });
    guard([&](fz_context* c) { fz_close_device(c, &dev->super); });
    // A cluster: a glyph with a letter, the glyphs after it without one, and the letters that
    // follow them without a glyph.
    // A glyph drawn at the place of the one before it or behind it (a Bengali reph over the
    // vowel sign before it) is part of that cluster and has no letters of its own: readers that
    // go by where letters stand and those that go by the order they were drawn then both read
    // the cluster's letters once. Right-to-left runs are drawn backwards throughout.
    struct Cluster {
      size_t first = 0, glyphs = 0;
      std::u32string text;
      std::vector<bool> behind;
    };
    std::vector<Cluster> clusters;
    bool open = false;
    const GlyphItem* last = nullptr;
    for (int k = 0; k < dev->count; ++k) {
      const GlyphItem& it = dev->items[k];
      if (it.span_start) open = false;
      if (it.gid >= 0) {
        bool back = open && last && !it.rtl && last->y == it.y && it.x <= last->x;
        if ((it.ucs >= 0 && !back) || !open) clusters.push_back({glyphs_.size(), 0, {}, {}});
        open = true;
        glyphs_.push_back({it.font, it.gid, {}, it.x, it.y, it.rtl != 0, {it.a, it.b, it.c, it.d, it.x, it.y}});
        ++clusters.back().glyphs;
        clusters.back().behind.push_back(clusters.back().glyphs > 1 && back);
        if (it.ucs >= 0) clusters.back().text += static_cast<char32_t>(it.ucs);
        last = &it;
      } else if (open && it.ucs >= 0) {
        clusters.back().text += static_cast<char32_t>(it.ucs);
      }
    }
    // A letter to each glyph in turn, the rest to the last. A cluster of more glyphs than
    // letters (a vowel sign drawn on both sides of its consonant) is shared out in its
    // canonically decomposed letters, which every search takes for the same.
    std::vector<bool> reordered(clusters.size(), false);
    for (size_t k = 0; k < clusters.size(); ++k) {
      Cluster& cl = clusters[k];
      std::vector<size_t> own;
      for (size_t j = 0; j < cl.glyphs; ++j)
        if (!cl.behind[j]) own.push_back(cl.first + j);
      reordered[k] = own.size() < cl.glyphs;
      std::u32string letters = cl.text;
      if (letters.size() < own.size()) letters = decomposed(letters), reordered[k] = true;
      for (size_t j = 0; j < own.size() && j < letters.size(); ++j)
        glyphs_[own[j]].text = j + 1 == own.size() ? letters.substr(j) : letters.substr(j, 1);
    }
    // Clusters that only read right together: those reordered or split, those drawn onto the
    // one before them (an Arabic lam-alef's alef, without an advance, at the lam's place), and
    // those whose letters do not stand one after another on one baseline, each with an advance
    // of its own (a Tamil pulli over its consonant).
    auto last_of = [&](size_t c) { return clusters[c].first + clusters[c].glyphs - 1; };
    for (size_t k = 0; k < clusters.size();) {
      size_t end = k + 1;
      while (end < clusters.size() && clusters[end].first == last_of(end - 1) + 1) {
        const Glyph& a = glyphs_[last_of(end - 1)];
        const Glyph& b = glyphs_[clusters[end].first];
        bool onto = a.font == b.font && a.rtl == b.rtl && a.y == b.y && (b.rtl ? b.x >= a.x - 0.01f : b.x <= a.x + 0.01f);
        if (!onto) break;
        ++end;
      }
      // A reader places the span's letters from its first glyph to the end of its last: it
      // ends with a glyph that stands past all the others and has an advance, else a blank
      // is read inside the word.
      auto advance = [&](const Glyph& gl) {
        return guarded<float>([&](fz_context* c) { return fz_advance_glyph(c, gl.font, gl.gid, 0); });
      };
      auto closing = [&](size_t from, size_t to) {
        const Glyph& l = glyphs_[to];
        for (size_t g = from; g < to; ++g)
          if (glyphs_[g].x >= l.x || glyphs_[g].y != l.y) return false;
        return advance(l) > 0.001f;
      };
      size_t first = clusters[k].first, last = last_of(end - 1);
      bool need = end - k > 1;
      for (size_t c = k; c < end; ++c) need = need || reordered[c];
      const Glyph* before = nullptr;
      for (size_t g = first; g <= last && last > first && !need; ++g) {
        const Glyph& gl = glyphs_[g];
        if (gl.text.empty()) continue;
        if (before && (gl.y != before->y || (gl.rtl ? gl.x >= before->x - 0.01f : gl.x <= before->x + 0.01f))) need = true;
        if (advance(gl) < 0.001f) need = true;
        before = &gl;
      }
      if (need && last > first && glyphs_[first].rtl) {
        Joined j{first, last, {}, {}};
        for (size_t c = k; c < end; ++c) j.text += clusters[c].text;
        for (size_t g = first; g <= last; ++g) j.left_to_right.push_back(g);
        std::stable_sort(j.left_to_right.begin(), j.left_to_right.end(), [&](size_t p, size_t q) {
          return glyphs_[p].x != glyphs_[q].x ? glyphs_[p].x < glyphs_[q].x : advance(glyphs_[p]) < advance(glyphs_[q]);
        });
        if (!j.text.empty()) joined_.push_back(std::move(j));
      } else if (need && last > first) {
        size_t more = end;
        while (!closing(first, last_of(more - 1)) && more < clusters.size() &&
               clusters[more].first == last_of(more - 1) + 1 && glyphs_[clusters[more].first].y == glyphs_[first].y &&
               more - end < 8)
          ++more;
        if (closing(first, last_of(more - 1))) end = more, last = last_of(end - 1);
        Joined j{first, last, {}, {}};
        for (size_t c = k; c < end; ++c) j.text += clusters[c].text;
        if (!j.text.empty()) joined_.push_back(std::move(j));
      }
      k = end;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  guard([&](fz_context* c) {
    fz_free(c, dev->items);
    fz_drop_device(c, &dev->super);
  });
  if (failure) std::rethrow_exception(failure);
}

void GlyphText::recode(pdf_document* doc, pdf_obj* resources, fz_buffer* contents) {
  unsigned char* data = nullptr;
  size_t len = guarded<size_t>([&](fz_context* c) { return fz_buffer_storage(c, contents, &data); });
  std::string content(reinterpret_cast<const char*>(data), len);
  auto strings = shown_strings(content);
  pdf_obj* fonts = guarded<pdf_obj*>([&](fz_context* c) { return pdf_dict_get(c, resources, PDF_NAME(Font)); });
  if (!strings) {
    // What this page shows of its fonts is not known: they are kept whole.
    int n = guarded<int>([&](fz_context* c) { return pdf_dict_len(c, fonts); });
    for (int k = 0; k < n; ++k) {
      int xref = guarded<int>([&](fz_context* c) { return pdf_to_num(c, pdf_dict_get_val(c, fonts, k)); });
      if (xref > 0) written_[xref].whole = true;
    }
    return;
  }

  // The fonts the strings are shown in, and that each is one font of the page.
  struct Used {
    int xref = 0;
    bool ok = false, remap = false;
  };
  std::map<std::string, Used> used;
  for (const Shown& s : *strings) {
    if (used.count(s.font)) continue;
    Used u;
    const char* name = s.font.c_str();
    guard([&](fz_context* c) {
      pdf_obj* ref = pdf_dict_gets(c, fonts, name);
      if (!pdf_is_indirect(c, ref)) return;
      u.xref = pdf_to_num(c, ref);
      if (!pdf_name_eq(c, pdf_dict_get(c, ref, PDF_NAME(Subtype)), PDF_NAME(Type0))) return;
      if (!pdf_name_eq(c, pdf_dict_get(c, ref, PDF_NAME(Encoding)), PDF_NAME(Identity_H))) return;
      pdf_obj* kid = pdf_array_get(c, pdf_dict_get(c, ref, PDF_NAME(DescendantFonts)), 0);
      u.ok = true;
      pdf_obj* map = pdf_dict_get(c, kid, PDF_NAME(CIDToGIDMap));
      u.remap = pdf_name_eq(c, pdf_dict_get(c, kid, PDF_NAME(Subtype)), PDF_NAME(CIDFontType2)) &&
                (!map || pdf_name_eq(c, map, PDF_NAME(Identity)));
    });
    used[s.font] = u;
  }
  // MuPDF's writer shows each glyph by its id.
  for (const Shown& s : *strings) {
    const Used& u = used[s.font];
    if (u.xref <= 0) continue;
    FontUse& w = written_[u.xref];
    if (!u.ok || s.bytes.size() % 2) {
      w.whole = true;
      continue;
    }
    for (size_t k = 0; k + 1 < s.bytes.size(); k += 2) {
      int code = (static_cast<unsigned char>(s.bytes[k]) << 8) | static_cast<unsigned char>(s.bytes[k + 1]);
      w.gids.insert(code);
      w.cids.insert(code);
    }
  }

  // Glyph for glyph what was drawn, each drawn font always the same font of the page.
  std::map<fz_font*, int> font_xref;
  std::vector<size_t> string_of(glyphs_.size(), 0);
  size_t at = 0;
  for (size_t si = 0; si < strings->size(); ++si) {
    const Shown& s = (*strings)[si];
    const Used& u = used[s.font];
    if (!u.ok || s.bytes.size() % 2) return;
    for (size_t k = 0; k < s.bytes.size(); k += 2, ++at) {
      if (at < glyphs_.size()) string_of[at] = si;
      int code = (static_cast<unsigned char>(s.bytes[k]) << 8) | static_cast<unsigned char>(s.bytes[k + 1]);
      if (at >= glyphs_.size() || glyphs_[at].gid != code) return;
      auto [it, fresh] = font_xref.emplace(glyphs_[at].font, u.xref);
      if (!fresh && it->second != u.xref) return;
    }
  }
  if (at != glyphs_.size()) return;

  // A span of marked content stays inside one text object and breaks only strings that can be
  // shown in parts: those of a TJ array, and Tj's.
  std::map<size_t, const Joined*> opens;
  std::vector<bool> closes(glyphs_.size(), false);
  auto splits = [](const Shown& s) { return s.in_array ? s.op == "TJ" : s.op == "Tj"; };
  for (const Joined& j : joined_) {
    size_t a = string_of[j.first], b = string_of[j.last];
    bool fits = (*strings)[a].text_object == (*strings)[b].text_object && (*strings)[a].size > 0;
    for (size_t si = a; si <= b && fits; ++si) fits = splits((*strings)[si]);
    if (!fits) continue;
    opens[j.first] = &j;
    // Readers that go by the order glyphs are drawn meet the letters in order.
    for (size_t g = 0; g < j.left_to_right.size(); ++g)
      glyphs_[j.left_to_right[g]].text = g >= j.text.size()               ? U""
                                        : g + 1 == j.left_to_right.size() ? j.text.substr(g)
                                                                          : j.text.substr(g, 1);
    closes[j.last] = true;
  }

  std::string out;
  size_t copied = 0;
  std::optional<size_t> drawn_through;
  bool replace = false;
  at = 0;
  for (const Shown& s : *strings) {
    const Used& u = used[s.font];
    FontCodes& f = fonts_[u.xref];
    std::string hex = "<";
    // The string so far shown, the operators given, and the rest begun again.
    auto between = [&](const std::string& ops) {
      hex += s.in_array ? "> ] TJ " + ops + " [ <" : "> Tj " + ops + " <";
    };
    auto code_of = [&](const Glyph& g) {
      if (!f.touched) {
        f.touched = true;
        f.remap = u.remap;
        f.glyphs = glyph_count(g.font);
        f.next = f.glyphs;
      }
      if (static_cast<size_t>(g.gid) >= f.own_used.size()) f.own_used.resize(static_cast<size_t>(g.gid) + 1, false);
      std::pair<int, std::u32string> key{g.gid, g.text};
      auto found = f.code.find(key);
      int cid = 0;
      if (found != f.code.end()) {
        cid = found->second;
      } else {
        // A glyph with no letters of its own gets a code past the glyph ids, which readers
        // cannot take back to a letter through the font's own character map.
        if (!f.own_used[static_cast<size_t>(g.gid)] && (!g.text.empty() || !f.remap)) {
          cid = g.gid;
          f.own_used[static_cast<size_t>(g.gid)] = true;
          f.text_of[cid] = g.text;
        } else if (f.remap && f.next <= 0xFFFF) {
          cid = f.next++;
          f.gid_of[cid] = g.gid;
          float adv = guarded<float>([&](fz_context* c) { return fz_advance_glyph(c, g.font, g.gid, 0); });
          f.width[cid] = static_cast<int>(std::lround(adv * 1000));
          f.text_of[cid] = g.text;
        } else {
          cid = g.gid;  // no further codes: the glyph reads as it did the first time
        }
        f.code.emplace(key, cid);
      }
      written_[u.xref].cids.insert(cid);
      return cid;
    };
    // A text matrix that puts the next glyph at (x, y) with the glyph matrix m.
    auto place = [&](const fz_matrix& m, float x, float y) {
      char buf[160];
      std::snprintf(buf, sizeof buf, " %g %g %g %g %.4f %.4f Tm ", m.a / s.size, m.b / s.size, m.c / s.size,
                    m.d / s.size, x, y);
      return std::string(buf);
    };
    for (size_t k = 0; k < s.bytes.size(); k += 2, ++at) {
      if (drawn_through && at <= *drawn_through) continue;
      auto open = opens.find(at);
      if (open != opens.end() && !open->second->left_to_right.empty()) {
        const Joined& j = *open->second;
        // Its glyphs now stand in the order they are seen, and readers (poppler) turn the
        // letters of such a right-to-left span round: they are given in that order too.
        std::u32string seen(j.text.rbegin(), j.text.rend());
        std::string ops = "/Span << /ActualText <FEFF" + utf16_hex(seen) + "> >> BDC";
        for (size_t g : j.left_to_right)
          ops += place(glyphs_[g].trm, glyphs_[g].x, glyphs_[g].y) + "<" + hex4(code_of(glyphs_[g])) + "> Tj";
        between(ops + " EMC");
        // The span's other glyphs show nothing where they were, and the glyph after it is put
        // where it stood.
        drawn_through = j.last;
        replace = true;
        continue;
      }
      if (replace && splits(s)) between(place(glyphs_[at].trm, glyphs_[at].x, glyphs_[at].y));
      replace = false;
      if (open != opens.end())
        between("/Span << /ActualText <FEFF" + utf16_hex(open->second->text) + "> >> BDC");
      hex += hex4(code_of(glyphs_[at]));
      if (closes[at]) between("EMC");
    }
    hex += ">";
    out.append(content, copied, s.start - copied);
    out += hex;
    copied = s.end;
  }
  out.append(content, copied, std::string::npos);
  (void)doc;
  guard([&](fz_context* c) {
    fz_clear_buffer(c, contents);
    fz_append_data(c, contents, out.data(), out.size());
  });
}

void GlyphText::finish(pdf_document* doc) {
  for (auto& [xref, f] : fonts_) {
    if (!f.touched) continue;
    std::string cmap =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
        "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    std::vector<std::pair<int, std::u32string>> entries;
    for (const auto& e : f.text_of)
      if (!e.second.empty()) entries.push_back(e);
    for (size_t k = 0; k < entries.size(); k += 100) {
      size_t end = std::min(entries.size(), k + 100);
      cmap += std::to_string(end - k) + " beginbfchar\n";
      for (size_t j = k; j < end; ++j) cmap += "<" + hex4(entries[j].first) + "> <" + utf16_hex(entries[j].second) + ">\n";
      cmap += "endbfchar\n";
    }
    cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";

    std::string map;
    if (!f.gid_of.empty()) {
      int last = f.gid_of.rbegin()->first;
      map.resize(static_cast<size_t>(last + 1) * 2);
      for (int cid = 0; cid <= last; ++cid) {
        auto g = f.gid_of.find(cid);
        int gid = g != f.gid_of.end() ? g->second : cid;
        map[static_cast<size_t>(cid) * 2] = static_cast<char>((gid >> 8) & 255);
        map[static_cast<size_t>(cid) * 2 + 1] = static_cast<char>(gid & 255);
      }
    }
    Buffer cmap_buf(guarded<fz_buffer*>([&](fz_context* c) {
      return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(cmap.data()), cmap.size());
    }));
    Buffer map_buf(guarded<fz_buffer*>([&](fz_context* c) {
      return fz_new_buffer_from_copied_data(c, reinterpret_cast<const unsigned char*>(map.data()), map.size());
    }));
    std::vector<std::pair<int, int>> widths(f.width.begin(), f.width.end());
    int num = xref;
    const std::pair<int, int>* w = widths.data();
    size_t nw = widths.size();
    bool with_map = !map.empty();
    guard([&](fz_context* c) {
      pdf_obj* font = pdf_new_indirect(c, doc, num, 0);
      fz_try(c) {
        pdf_dict_put_drop(c, font, PDF_NAME(ToUnicode), pdf_add_stream(c, doc, cmap_buf.get(), nullptr, 0));
        if (with_map) {
          pdf_obj* kid = pdf_array_get(c, pdf_dict_get(c, font, PDF_NAME(DescendantFonts)), 0);
          pdf_dict_put_drop(c, kid, PDF_NAME(CIDToGIDMap), pdf_add_stream(c, doc, map_buf.get(), nullptr, 0));
          pdf_obj* list = pdf_dict_get(c, kid, PDF_NAME(W));
          if (!pdf_is_array(c, list)) list = pdf_dict_put_array(c, kid, PDF_NAME(W), static_cast<int>(nw * 2));
          for (size_t k = 0; k < nw; ++k) {
            pdf_array_push_int(c, list, w[k].first);
            pdf_obj* one = pdf_array_push_array(c, list, 1);
            pdf_array_push_int(c, one, w[k].second);
          }
        }
      }
      fz_always(c) pdf_drop_obj(c, font);
      fz_catch(c) fz_rethrow(c);
    });
  }
  fonts_.clear();
}

}  // namespace vm::pdf
