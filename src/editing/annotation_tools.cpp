// `annotate`, the one page call behind every tool of the editor's toolbar, and the copy of a
// stamp to every page.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/errors.h"
#include "editing/edit_ops.h"
#include "editing/signatures.h"
#include "editing/stamps.h"
#include "frame/brand.h"
#include "frame/helpers.h"
#include "pdf/links.h"
#include "pdf/redaction.h"

namespace vm::editing {
namespace {

// The Latin ligature letters written out, as text retyping does.
std::string expand_ligatures(std::string s) {
  // The keys are the UTF-8 bytes of U+FB00 to U+FB06. Both U+FB05 (long s with t) and U+FB06 come
  // out as "st".
  static const std::pair<const char*, const char*> table[] = {
      {"\xEF\xAC\x80", "ff"}, {"\xEF\xAC\x81", "fi"}, {"\xEF\xAC\x82", "fl"}, {"\xEF\xAC\x83", "ffi"},
      {"\xEF\xAC\x84", "ffl"}, {"\xEF\xAC\x85", "st"}, {"\xEF\xAC\x86", "st"}};
  for (const auto& [lig, letters] : table) {
    size_t at = 0;
    while ((at = s.find(lig, at)) != std::string::npos) {
      // Three is the byte length of every key in the table. The search goes on behind the inserted
      // letters, so they are not scanned again.
      s.replace(at, 3, letters);
      at += std::char_traits<char>::length(letters);
    }
  }
  return s;
}


// rfind from position 0 can match only at index 0, so the rest of the text is not searched.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::string link_address(const std::string& typed) {
  std::string uri = trim(typed);
  if (uri.empty()) throw UserError("Type the web address for the link.");
  // "name:" before anything else is a scheme (javascript:, data:, file:), unless what follows
  // is a port ("example.com:8080", "localhost:3000/x").
  size_t colon = uri.find(':');
  bool has_scheme = uri.find("://") != std::string::npos;
  if (colon != std::string::npos && colon > 0) {
    std::string name = uri.substr(0, colon);
    // The name is not empty here because colon > 0, so name[0] exists. The test follows the URI
    // grammar: a letter, then letters, digits, plus, minus or dot.
    bool scheme_like = std::isalpha(static_cast<unsigned char>(name[0])) &&
                       std::all_of(name.begin(), name.end(), [](unsigned char ch) {
                         return std::isalnum(ch) || ch == '+' || ch == '-' || ch == '.';
                       });
    size_t digits = colon + 1;
    while (digits < uri.size() && std::isdigit(static_cast<unsigned char>(uri[digits]))) ++digits;
    bool port = digits > colon + 1 && (digits == uri.size() || uri[digits] == '/' || uri[digits] == '?');
    // A dot in the name marks a host rather than a scheme, even when no port follows.
    if (scheme_like && !port && name.find('.') == std::string::npos)
      has_scheme = true;
  }
  // Most "mailto:" text already counts as having a scheme. This test also covers an address made
  // of digits, such as "mailto:123", which the port rule above would otherwise take for a host
  // with a port.
  bool mail = starts_with(lower(uri), "mailto:");
  if (uri.find('@') != std::string::npos && !has_scheme && !mail)
    uri = "mailto:" + uri;
  else if (!has_scheme && !mail)
    uri = "https://" + uri;
  // The test runs on the finished text, so a typed scheme and an added one pass through the same
  // list. The small-letter copy serves the comparison; the address returned keeps its case.
  std::string low = lower(uri);
  bool safe = starts_with(low, "https://") || starts_with(low, "http://") || starts_with(low, "mailto:");
  // Trimming reaches just the ends, so control characters inside the text are refused here. The
  // unsigned type keeps UTF-8 bytes above 0x7f from comparing as negative numbers.
  for (unsigned char ch : uri)
    if (ch < 0x20 || ch == 0x7f) safe = false;
  if (!safe) throw UserError("A link can only go to a web address or an e-mail address.");
  return uri;
}

namespace {

// A missing key, a value of another type and a record that is no object all give nullopt, so
// callers can choose a default with value_or. An empty string counts as a value.
std::optional<std::string> text_of(const json& record, const char* key) {
  if (!record.is_object() || !record.contains(key) || !record[key].is_string()) return std::nullopt;
  return record[key].get<std::string>();
}

// A number sent as a string is not converted; it gives the fallback.
double number_of(const json& record, const char* key, double fallback) {
  if (!record.is_object() || !record.contains(key) || !record[key].is_number()) return fallback;
  return record[key].get<double>();
}

bool has_list(const json& g, const char* key) { return g.is_object() && g.contains(key) && g[key].is_array(); }

// The fallback stands for a missing or empty colour. Other text goes to hex_rgb with black as its
// second argument, whatever the tool's own fallback is.
pdf::Colour colour_of(const json& style, pdf::Colour fallback) {
  auto text = text_of(style, "color");
  if (!text || text->empty()) return fallback;
  return hex_rgb(text, {0, 0, 0});
}

}  // namespace

// Picks the tool by kind. Each branch reads its input from g and style, changes the page and
// returns through _done, with the xref where the page needs to address the new item. UserError
// carries words for the user; ArgumentError means the call itself was malformed.
json EditMixin::annotate(int i, std::string kind, json g, json style) {
  std::lock_guard hold(b_.lock());
  PdfModel& m = _page_ok(i);
  // g.value() in the image branch throws on a JSON null, so a null becomes an empty object first.
  if (g.is_null()) g = json::object();
  if (style.is_null()) style = json::object();
  const pdf::Colour colour = colour_of(style, {0, 0, 0});
  const double width = number_of(style, "width", 1.5);

  // A non-empty "rects" wins over "rect". With neither, the list is empty and the calling branch
  // must deal with that; redact refuses it.
  auto rects = [&]() {
    std::vector<pdf::Rect> out;
    if (has_list(g, "rects") && !g["rects"].empty()) {
      for (const auto& r : g["rects"]) out.push_back(_R(i, r));
    } else if (has_list(g, "rect")) {
      out.push_back(_R(i, g["rect"]));
    }
    return out;
  };
  auto rect = [&]() {
    if (!has_list(g, "rect")) throw ArgumentError("the tool needs a rect");
    return _R(i, g["rect"]);
  };
  auto point = [&](const char* key) {
    if (!has_list(g, key) || g[key].size() < 2) throw ArgumentError(std::string("the tool needs ") + key);
    return _P(i, args::Read<double>::from(g[key][0]), args::Read<double>::from(g[key][1]));
  };

  if (kind == "highlight" || kind == "underline" || kind == "strikeout") {
    pdf::Colour c = kind == "highlight" ? colour_of(style, {1, 0.85, 0.1}) : colour;
    int xref = pdf::add_markup_rects(m, i, kind, rects(), c);
    const char* status = kind == "highlight" ? "Highlighted." : kind == "underline" ? "Underlined." : "Struck through.";
    return _done(i, status, {{"xref", xref}});
  }
  if (kind == "ink") {
    std::vector<std::vector<pdf::Point>> strokes;
    if (has_list(g, "strokes"))
      for (const auto& s : g["strokes"]) {
        // A stroke of fewer than two points is dropped quietly, while a malformed point inside a
        // longer stroke fails the whole call. Strokes of one and five points add just the second.
        if (!s.is_array() || s.size() < 2) continue;
        std::vector<pdf::Point> stroke;
        for (const auto& p : s) {
          if (!p.is_array() || p.size() < 2) throw ArgumentError("a point is [x, y]");
          stroke.push_back(_P(i, args::Read<double>::from(p[0]), args::Read<double>::from(p[1])));
        }
        strokes.push_back(stroke);
      }
    if (strokes.empty()) throw UserError("Draw a little longer line.");
    pdf::add_ink(m, i, strokes, colour, width);
    return _done(i, "Drawing added.");
  }
  if (kind == "rect" || kind == "ellipse") {
    pdf::add_rect(m, i, rect(), colour, width, std::nullopt, kind == "ellipse");
    return _done(i, kind == "rect" ? "Box added." : "Ellipse added.");
  }
  if (kind == "line" || kind == "arrow") {
    // Both ends are read before add_line, so a missing p2 throws while the page is still
    // unchanged.
    pdf::Point a = point("p1"), b = point("p2");
    pdf::add_line(m, i, a, b, colour, width, kind == "arrow");
    return _done(i, kind == "line" ? "Line added." : "Arrow added.");
  }
  if (kind == "textbox") {
    // Leading blanks stay, as they may be indentation; the fully trimmed copy serves just to find
    // out whether there is text.
    std::string text = strip_end(text_of(g, "text").value_or(""));
    if (trim(text).empty()) throw UserError("Type some text first.");
    std::string font = font_code(text_of(style, "font").value_or("Helvetica"));
    double size = number_of(style, "size", 12);
    // Written as !(size > 0) so that NaN fails too. A size out of range is replaced, not clamped:
    // 600 becomes 12, not 500.
    if (!(size > 0) || size > 500) size = 12;
    pdf::add_textbox(m, i, point("pt"), expand_ligatures(text), size, colour, font, false);
    return _done(i, "Text added.");
  }
  if (kind == "note") {
    std::string text = trim(text_of(g, "text").value_or(""));
    if (text.empty()) throw UserError("Type a note first.");
    pdf::add_note(m, i, point("pt"), text, colour_of(style, {1, 0.8, 0}));
    return _done(i, "Note added.");
  }
  if (kind == "image") {
    auto path = text_of(g, "path");
    if (!path) throw UserError(kUnreadablePicture);
    // The aspect is not needed because _image_rect reads the pixel size from the PNG.
    auto [png, aspect] = picture_png(*path, 2400);
    (void)aspect;
    // A missing "rect" or "pt" is passed as null, which _image_rect treats as not given.
    pdf::Rect r = _image_rect(i, g.value("rect", json()), g.value("pt", json()), png);
    int xref = _add_stamp(i, r, png, "Picture");
    return _done(i, "Picture added. Click it with Select to move or resize it.", {{"xref", xref}});
  }
  if (kind == "link") {
    std::string uri = link_address(text_of(g, "uri").value_or(""));
    pdf::add_link(m, i, rect(), uri);
    return _done(i, "Link added.");
  }
  if (kind == "redact") {
    std::vector<pdf::Rect> areas = rects();
    if (areas.empty()) throw ArgumentError("the tool needs a rect");
    bool words = g.contains("text") && g["text"].is_boolean() && g["text"].get<bool>();
    std::vector<pdf::Rect> letters;
    // Word redaction is all or nothing. If the second of three areas gives no result, the letters
    // gathered from the first are left unused and all three areas are redacted as black
    // rectangles.
    bool by_words = words;
    if (words) {
      for (const pdf::Rect& r : areas) {
        auto found = pdf::text_redaction(m, i, r);
        if (!found) {
          by_words = false;
          break;
        }
        letters.insert(letters.end(), found->begin(), found->end());
      }
    }
    if (by_words)
      pdf::redact_words(m, i, letters);
    else
      pdf::redact_rects(m, i, areas, {0, 0, 0});
    return _done(i, "Removed for good - the hidden text is gone from the file, not just covered.");
  }
  if (kind == "crop") {
    m.crop(i, rect());
    return _done(i, "Page " + std::to_string(i + 1) + " cropped.");
  }
  if (kind == "signature") {
    std::string slot = text_of(g, "slot").value_or("signature");
    slot_file(slot);
    // A "sig" object sent with the call is used for this placement; otherwise the record stored
    // under the slot is loaded, and null means nothing has been set up.
    json record = g.contains("sig") && g["sig"].is_object() ? _build_signature(g["sig"]) : load_signature(slot);
    bool initials = slot == "initials";
    if (record.is_null()) throw UserError(initials ? "Set up your initials first." : "Set up your signature first.");
    auto [png, aspect] = signature_art(record);
    pdf::Rect r;
    bool dragged = false;
    if (has_list(g, "rect")) {
      r = _R(i, g["rect"]);
      json d = _D(i, r);
      // Tests the size after the rect has gone to page space and back. Both sides must reach 8, so
      // a drag of 100 by 5 counts as a click and gets the standard size around its centre.
      dragged = d[2].get<double>() - d[0].get<double>() >= 8 && d[3].get<double>() - d[1].get<double>() >= 8;
    }
    if (!dragged) {
      double cx = 0, cy = 0;
      if (has_list(g, "rect")) {
        json d = _D(i, r);
        cx = (d[0].get<double>() + d[2].get<double>()) / 2;
        cy = (d[1].get<double>() + d[3].get<double>()) / 2;
      } else {
        if (!has_list(g, "pt") || g["pt"].size() < 2) throw ArgumentError("the tool needs pt or rect");
        cx = args::Read<double>::from(g["pt"][0]);
        cy = args::Read<double>::from(g["pt"][1]);
      }
      // The height follows the art: a signature with aspect 4 becomes 160 by 40. The lower bound
      // keeps an aspect of zero from dividing by zero.
      double w = initials ? 60 : 160, h = w / std::max(aspect, 1e-3);
      r = _R(i, json::array({cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2}));
    }
    int xref = _add_stamp(i, r, png, initials ? "Initials" : "Signature");
    return _done(i, std::string(initials ? "Initials" : "Signature") + " added. To move or resize, click it with Select.",
                 {{"xref", xref}});
  }
  if (kind == "mark") {
    std::string mark = text_of(g, "mark").value_or("tick");
    std::string png = mark_png(mark, text_of(style, "color").value_or("#111827"));
    double size = number_of(style, "size", 14);
    if (!(size > 0) || size > 2000) size = 14;
    double cx = 0, cy = 0, side = size;
    bool dragged = false;
    // A rect with fewer than four numbers is passed over in favour of pt.
    if (has_list(g, "rect") && g["rect"].size() >= 4) {
      double v[4];
      for (size_t k = 0; k < 4; ++k) v[k] = args::Read<double>::from(g["rect"][k]);
      double w = std::fabs(v[2] - v[0]), h = std::fabs(v[3] - v[1]);
      cx = (v[0] + v[2]) / 2;
      cy = (v[1] + v[3]) / 2;
      // A mark stays square: a drag from (10, 10) to (40, 30) is 30 by 20, so side is 20 around
      // (25, 20), giving 15, 10, 35, 30. Below 4 on either side, the style's size is used around
      // the same centre.
      if (w >= 4 && h >= 4) {
        side = std::min(w, h);
        dragged = true;
      }
    } else if (has_list(g, "pt") && g["pt"].size() >= 2) {
      cx = args::Read<double>::from(g["pt"][0]);
      cy = args::Read<double>::from(g["pt"][1]);
    } else {
      throw ArgumentError("the mark needs a rect or a pt");
    }
    (void)dragged;
    pdf::Rect r = _R(i, json::array({cx - side / 2, cy - side / 2, cx + side / 2, cy + side / 2}));
    int xref = _add_stamp(i, r, png, "Mark");
    const char* status = mark == "tick" ? "Tick added." : mark == "cross" ? "Cross added." : "Dot added.";
    return _done(i, status, {{"xref", xref}});
  }
  // Reached just for a kind that matched no branch, since each branch above returns or throws.
  throw UserError("Unknown tool.");
}

// Finds where a new picture goes. A drag of more than 6 both ways is used as drawn, whatever the
// picture's proportions; a smaller one, or a point, gives the centre for a box that keeps them.
pdf::Rect EditMixin::_image_rect(int i, const json& rect, const json& pt, const std::string& png) {
  double cx = 0, cy = 0;
  if (rect.is_array() && rect.size() >= 4) {
    double v[4];
    for (size_t k = 0; k < 4; ++k) v[k] = args::Read<double>::from(rect[k]);
    if (std::fabs(v[2] - v[0]) > 6 && std::fabs(v[3] - v[1]) > 6) return _R(i, rect);
    cx = (v[0] + v[2]) / 2;
    cy = (v[1] + v[3]) / 2;
  } else if (pt.is_array() && pt.size() >= 2) {
    cx = args::Read<double>::from(pt[0]);
    cy = args::Read<double>::from(pt[1]);
  } else {
    throw ArgumentError("a picture needs a rect or a pt");
  }
  auto [w, h] = png_size(png);
  pdf::PageShape s = b_._need_doc().shape(i);
  // The smallest factor wins, and 1.0 prevents enlarging. A 1000 by 500 picture on a page shown as
  // 600 by 800 gives 0.22, 0.44, 0.48, 1.28 and 1.0, so it is placed at 220 by 110.
  double scale = std::min({220.0 / w, 220.0 / h, 0.8 * s.shown_w() / w, 0.8 * s.shown_h() / h, 1.0});
  double hw = w * scale / 2, hh = h * scale / 2;
  return _R(i, json::array({cx - hw, cy - hh, cx + hw, cy + hh}));
}

// Turns the art by the page's rotation before the snapshot, so a failure there leaves no undo step
// behind. The snapshot must come before the stamp is added, or undo could not remove it.
int EditMixin::_add_stamp(int i, const pdf::Rect& r, const std::string& png, const std::string& subject) {
  PdfModel& m = b_._need_doc();
  std::string turned = turn_png(png, m.shape(i).rotation);
  m.snapshot();
  return pdf::add_picture_stamp(m, i, r, turned, subject, brand().name);
}

json EditMixin::place_on_every_page(int i, int xref) {
  std::lock_guard hold(b_.lock());
  PdfModel& m = _page_ok(i);
  pdf_annot* a = _annot(i, xref);
  if (pdf::annot_type_name(a) != "Stamp")
    throw UserError("Only signatures, initials and marks can be copied to every page.");
  std::string subject = pdf::annot_subject(a);
  // A stamp without a subject is treated as initials, and its copies carry that subject.
  if (subject.empty()) subject = "Initials";
  // The copies are made from a rendering of the stamp as it stands on the page, so its source
  // picture or signature record is not needed.
  std::string png = pdf::annot_png(a, 4.0);
  pdf::Rect shown = m.rect_to_canvas(i, pdf::annot_rect(m, i, a), 1.0);
  pdf::PageShape source = m.shape(i);
  int pages = m.page_count();
  // The art for every target page is prepared before the snapshot, so a failure while turning
  // cannot leave the document half stamped. Entry i stays empty, as that page already has the
  // stamp.
  std::vector<std::string> turned(static_cast<size_t>(pages));
  for (int k = 0; k < pages; ++k)
    if (k != i) turned[static_cast<size_t>(k)] = turn_png(png, m.shape(k).rotation);
  m.snapshot();
  int copies = 0;
  for (int k = 0; k < pages; ++k) {
    if (k == i) continue;
    pdf::PageShape s = m.shape(k);
    // The corner moves in proportion to the page, but the stamp keeps its size: from x 400 on a
    // page 600 wide it goes to x 200 on one 300 wide.
    double sx = s.shown_w() / source.shown_w(), sy = s.shown_h() / source.shown_h();
    double x0 = shown.x0 * sx, y0 = shown.y0 * sy;
    pdf::Rect r = m.rect_to_page(k, x0, y0, x0 + shown.width(), y0 + shown.height(), 1.0);
    pdf::add_picture_stamp(m, k, r, turned[static_cast<size_t>(k)], subject, brand().name);
    ++copies;
  }
  static const std::map<std::string, std::string> kinds = {
      {"Signature", "signature"}, {"Initials", "initials"}, {"Picture", "picture"}, {"Mark", "mark"}};
  auto found = kinds.find(subject);
  std::string word = found == kinds.end() ? "item" : found->second;
  // The word is not empty, since it is "item" or a value from the map, so word[0] exists.
  word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  std::string status = word + " added to " + std::to_string(copies) + " more page" + (copies == 1 ? "" : "s") + ".";
  // No page index is given because the change is not confined to one page.
  return _done(std::nullopt, status);
}

}  // namespace vm::editing
