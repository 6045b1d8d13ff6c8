// SPDX-License-Identifier: AGPL-3.0-or-later
#include "ai/pii.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>

#include "ai/ai_settings.h"
#include "ai/decide.h"
#include "ai/my_details.h"
#include "base/errors.h"
#include "base/text.h"
#include "editing/finder.h"
#include "frame/page_texts.h"
#include "pdf/metadata.h"
#include "pdf/redaction.h"

namespace vm::ai {

namespace {

double round2(double v) { return std::round(v * 100) / 100; }

std::string question_id(size_t id) { return "c" + std::to_string(id); }

json question_for(const json& item) {
  const std::string id = question_id(item["id"].get<size_t>());
  return {{"type", "noul"},
          {"instructions", "Is \u201c" + item["text"].get<std::string>() + "\u201d in item " + id +
                               " a piece of someone's personal, contact or financial information?"},
          {"criteria",
           {{"true", "It identifies or contacts a person, or is their bank, card, health or ID number."},
            {"false", "It's something else, like a reference number, price, date of an event or a company detail."}}}};
}

}  // namespace

editing::OwnDetails own_details(const json& details) {
  editing::OwnDetails out;
  // The finder shows a find of one as "Your <label>", the label as the details' form names it.
  auto own = [](const std::string& key, std::string value) {
    std::string label = describe(key);
    for (char& c : label)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return editing::OwnDetail{key, "Your " + label, std::move(value)};
  };
  const char* keys[] = {"first_name", "last_name", "email",    "phone",     "mobile",
                        "address_line1", "address_line2", "postcode", "ni_number", "nhs_number"};
  for (const char* k : keys) {
    std::string v = details.is_object() && details.contains(k) && details[k].is_string() ? trim(details[k].get<std::string>()) : "";
    if (utf32(v).size() >= 3) out.push_back(own(k, v));
  }
  std::string full = value_for("full_name", details);
  if (full.find(' ') != std::string::npos) out.insert(out.begin(), own("full_name", full));
  return out;
}

void PiiMixin::add_operations(Operations& ops) {
  ops.add("pii_scan", this, &PiiMixin::pii_scan, {{"use_ai", true}});
  ops.add("pii_redact", this, &PiiMixin::pii_redact, {"items"});
}

namespace {

// A find with what it was found in: page text (the page), a note (its object) or the
// document details; finds of one text are masked for each other.
struct Found {
  editing::Find find;
  std::string in;  // "page", "note" or "details"
  int group = 0;   // which text of its kind: the page, the note's object, the detail's place
};

// What the quick-decisions service sees of a doubtful find: the find with up to three words on
// either side from its line, where every other find of that line, every saved detail (the date
// of birth too) and anything shaped like a date is shown as "[hidden]".
std::string neighbourhood(const Found& f, const std::vector<Found>& all, const std::vector<std::u32string>& saved) {
  static const Regex dates(
      U"\\b\\d{1,4}[/.-]\\d{1,2}[/.-]\\d{1,4}\\b|\\b\\d{1,2}(?:st|nd|rd|th)? (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[a-z]* \\d{2,4}\\b|"
      U"\\b(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[a-z]* \\d{1,2}(?:st|nd|rd|th)?,? \\d{2,4}\\b",
      true);
  const std::u32string line = utf32(f.find.line);
  const size_t s = std::min(f.find.start, line.size()), e = std::clamp(f.find.end, s, line.size());
  std::vector<bool> hidden(line.size(), false);
  auto hide = [&](size_t a, size_t b) {
    for (size_t k = std::min(a, line.size()); k < std::min(b, line.size()); ++k)
      if (k < s || k >= e) hidden[k] = true;
  };
  for (const Found& g : all)
    if (&g != &f && g.in == f.in && g.group == f.group && g.find.line_no == f.find.line_no) hide(g.find.start, g.find.end);
  const std::u32string folded = utf32(lower(f.find.line));
  for (const std::u32string& value : saved)
    for (size_t at = folded.find(value); !value.empty() && at != std::u32string::npos; at = folded.find(value, at + 1))
      hide(at, at + value.size());
  for (auto [a, b] : dates.spans(line)) hide(a, b);

  // Three words before the find and three after.
  size_t from = s, to = e;
  for (int words = 0; words < 3 && from > 0; ++words) {
    while (from > 0 && is_space(line[from - 1])) --from;
    while (from > 0 && !is_space(line[from - 1])) --from;
  }
  for (int words = 0; words < 3 && to < line.size(); ++words) {
    while (to < line.size() && is_space(line[to])) ++to;
    while (to < line.size() && !is_space(line[to])) ++to;
  }
  std::u32string out;
  for (size_t k = from; k < to; ++k) {
    if (!hidden[k]) {
      out += line[k];
    } else if (k == from || !hidden[k - 1]) {
      out += U"[hidden]";
    }
  }
  return utf8(out);
}

// A written date as (year within its century, the smaller and the larger of day and month), so
// that 12/11/1985, 1985-11-12, 11.12.85 and 12 Nov 1985 are one date whichever order a country
// writes it in; nothing when the text isn't a date of three parts.
std::optional<std::array<int, 3>> date_parts(const std::string& text) {
  static const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  std::vector<int> numbers;
  int month = 0;
  const std::string t = lower(text);
  for (size_t k = 0; k < t.size();) {
    if (std::isdigit(static_cast<unsigned char>(t[k]))) {
      int v = 0;
      size_t digits = 0;
      for (; k < t.size() && std::isdigit(static_cast<unsigned char>(t[k])) && digits < 5; ++k, ++digits) v = v * 10 + (t[k] - '0');
      numbers.push_back(v);
    } else if (std::isalpha(static_cast<unsigned char>(t[k]))) {
      size_t from = k;
      while (k < t.size() && std::isalpha(static_cast<unsigned char>(t[k]))) ++k;
      for (int m = 0; m < 12; ++m)
        if (t.compare(from, 3, months[m]) == 0) month = m + 1;
    } else {
      ++k;
    }
  }
  if (month) numbers.push_back(month);
  if (numbers.size() != 3) return std::nullopt;
  // The year is the part over 31, else the last one.
  size_t year = 2;
  for (size_t k = 0; k < 3; ++k)
    if (numbers[k] > 31) year = k;
  std::vector<int> rest;
  for (size_t k = 0; k < 3; ++k)
    if (k != year) rest.push_back(numbers[k]);
  return std::array<int, 3>{numbers[year] % 100, std::min(rest[0], rest[1]), std::max(rest[0], rest[1])};
}

}  // namespace

json PiiMixin::pii_scan(bool use_ai) {
  const json details = load_details();
  const editing::OwnDetails own = own_details(details);
  std::vector<std::u32string> saved;
  for (const auto& entry : own) saved.push_back(utf32(lower(entry.value)));
  for (const char* key : {"date_of_birth", "full_name"}) {
    std::string v = value_for(key, details);
    if (utf32(trim(v)).size() >= 3) saved.push_back(utf32(lower(trim(v))));
  }
  json items = json::array();
  std::vector<Found> found;
  // The pages are read on several threads outside the lock; a page with marks or boxes is read
  // again under it, as it is shown (the shared text has the page's own content only).
  struct PageFinds {
    std::vector<editing::Find> finds;
    bool marks = false;
  };
  std::vector<PageFinds> read;
  const void* read_model = nullptr;
  unsigned read_changes = 0;
  {
    std::vector<fz_matrix> to_page;
    std::vector<int> all;
    {
      std::lock_guard hold(b_.lock());
      PdfModel& m = b_._need_doc();
      read_model = &m;
      read_changes = m.changes();
      for (int i = 0; i < m.page_count(); ++i) {
        to_page.push_back(m.fitz_to_page(i));
        all.push_back(i);
      }
    }
    read.resize(all.size());
    PageTextStore::of(b_).read(all, [&](int i, fz_page* page, fz_stext_page* text) {
      PageFinds& p = read[static_cast<size_t>(i)];
      pdf_page* pp = pdf::guarded<pdf_page*>([&](fz_context* c) { return pdf_page_from_fz_page(c, page); });
      p.marks = !pp || pp->annots || pp->widgets;
      if (!p.marks) p.finds = editing::find_on_page(i, text, to_page[static_cast<size_t>(i)], own);
    });
  }
  {
    std::lock_guard hold(b_.lock());
    PdfModel& m = b_._need_doc();
    const bool same = read_model == &m && read_changes == m.changes() && read.size() == static_cast<size_t>(m.page_count());
    auto add = [&](editing::Find f, const std::string& in, int group, json rect, json extra = json::object()) {
      json item = {{"id", items.size()},   {"page", f.page},   {"kind", f.kind},
                   {"label", f.label},     {"text", f.text},   {"rect", std::move(rect)},
                   {"conf", f.conf},       {"context", first_chars(f.line, 120)}, {"in", in}};
      item.update(extra);
      items.push_back(std::move(item));
      found.push_back({std::move(f), in, group});
    };
    const int pages = m.page_count();
    for (int i = 0; i < pages; ++i) {
      std::vector<editing::Find> page_finds =
          same && !read[static_cast<size_t>(i)].marks ? std::move(read[static_cast<size_t>(i)].finds)
                                                      : editing::find_personal(m, {i}, own, true);
      for (editing::Find& f : page_finds) {
        json rect = _D(f.page, f.rect);
        add(std::move(f), "page", i, std::move(rect));
      }
      // A note's words are shown only in its pop-up, so no page text holds them.
      for (const pdf::NoteText& note : pdf::note_texts(m, i))
        for (editing::Find& f : editing::find_in_text(note.text, own)) {
          f.page = i;
          f.rect = note.rect;
          add(std::move(f), "note", note.xref, _D(i, note.rect), {{"xref", note.xref}});
        }
    }
    std::vector<pdf::DetailText> kept = pdf::document_details(m);
    for (size_t k = 0; k < kept.size(); ++k)
      for (editing::Find& f : editing::find_in_text(kept[k].text, own)) {
        f.page = 0;
        add(std::move(f), "details", static_cast<int>(k), nullptr, {{"detail", kept[k].key}});
      }
    m._held_page.reset();
  }

  json out = {{"items", items}, {"ai_used", false}, {"ai_note", nullptr}, {"details_saved", !own.empty()}};
  // A date of birth in the text is doubtful like any other find ("Her brother was born ..."); only
  // the person's own saved details, their own birth date written any way, never leave this PC.
  const auto own_birth = date_parts(value_for("date_of_birth", details));
  auto is_own = [&](const Found& f) {
    const std::u32string text = utf32(lower(trim(f.find.text)));
    if (std::find(saved.begin(), saved.end(), text) != saved.end()) return true;
    return f.find.kind == "birth_date" && own_birth && date_parts(f.find.text) == own_birth;
  };
  std::vector<size_t> doubtful;
  for (const json& item : items)
    if (item["conf"].get<double>() < PII_SURE && !is_own(found[item["id"].get<size_t>()]) && doubtful.size() < PII_ASK_MAX)
      doubtful.push_back(item["id"]);
  if (!use_ai || doubtful.empty()) return out;
  const json cfg = AiSettings::of(b_)._ai_cfg();
  if (cfg.value("enabled", false) != true || decide_service(cfg).empty()) return out;

  json questions = json::object(), contexts = json::object();
  for (size_t id : doubtful) {
    questions[question_id(id)] = question_for(items[id]);
    contexts[question_id(id)] = neighbourhood(found[id], found, saved);
  }
  json answers;
  try {
    answers = decide(b_, questions, {{"items", contexts}});
  } catch (const UserError& e) {
    out["ai_note"] = e.what();
    return out;
  }
  out["ai_used"] = true;
  for (size_t id : doubtful) {
    auto a = answers.find(question_id(id));
    if (a == answers.end() || !a->is_object()) continue;
    auto noul = a->find("noul");
    if (noul == a->end() || !noul->is_number() || !std::isfinite(noul->get<double>())) continue;
    json& item = out["items"][id];
    item["conf"] = round2(std::clamp(noul->get<double>(), 0.0, 1.0));
    item["ai"] = true;
  }
  return out;
}

json PiiMixin::pii_redact(json items) {
  if (!items.is_array()) throw ArgumentError("items must be a list");
  if (items.empty()) throw UserError("Tick at least one item to remove.");
  std::lock_guard hold(b_.lock());
  PdfModel& m = b_._need_doc();
  // Every item is checked before anything changes, so a bad one leaves the document as it was.
  std::map<int, std::vector<pdf::Rect>> by_page;
  std::map<int, std::vector<size_t>> which;  // the items of each page's rectangles
  struct Note {
    int page, xref;
  };
  std::vector<std::optional<Note>> notes(items.size());
  std::vector<std::string> texts(items.size());
  for (size_t k = 0; k < items.size(); ++k) {
    const json& item = items[k];
    if (!item.is_object()) throw ArgumentError("an item must be a record");
    const std::string in = item.value("in", json("page")).is_string() ? item.value("in", std::string("page")) : "page";
    texts[k] = item.value("text", json("")).is_string() ? item.value("text", std::string()) : "";
    if (in == "details") continue;
    const int page = args::Read<int>::from(item.value("page", json()));
    _page_ok(page);
    if (in == "note") {
      notes[k] = Note{page, args::Read<int>::from(item.value("xref", json()))};
      continue;
    }
    by_page[page].push_back(_R(page, item.value("rect", json())));
    which[page].push_back(k);
  }

  pdf::Attempt attempt(m);
  std::vector<bool> took(items.size(), false);
  try {
    for (const auto& [page, rects] : by_page) {
      std::vector<bool> here = pdf::black_out(m, page, rects);
      for (size_t r = 0; r < here.size(); ++r)
        if (here[r]) took[which[page][r]] = true;
    }
    for (size_t k = 0; k < items.size(); ++k) {
      if (notes[k] && pdf::remove_from_note(m, notes[k]->page, notes[k]->xref, texts[k])) took[k] = true;
      // The same detail kept in the document's details (author, subject, XMP) goes with it.
      if (!texts[k].empty() && pdf::remove_from_details(m, texts[k])) took[k] = true;
    }
  } catch (...) {
    attempt.roll_back();
    throw;
  }
  const size_t n = static_cast<size_t>(std::count(took.begin(), took.end(), true));
  if (n == 0) {
    attempt.roll_back();
    throw UserError("Nothing was removed - the ticked items aren't where they were found. Look for personal details again.");
  }
  return _done(std::nullopt, "Removed " + std::to_string(n) + " item" + (n == 1 ? "" : "s") +
                                 " for good - the text is gone from the file, not just covered. Save to keep it.");
}

}  // namespace vm::ai
