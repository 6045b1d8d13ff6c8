// SPDX-License-Identifier: AGPL-3.0-or-later
#include "ai/pii.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "ai/ai_settings.h"
#include "ai/decide.h"
#include "ai/my_details.h"
#include "base/errors.h"
#include "base/text.h"
#include "editing/finder.h"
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

void PiiMixin::add_operations(Operations& ops) {
  ops.add("pii_scan", this, &PiiMixin::pii_scan, {{"use_ai", true}});
  ops.add("pii_redact", this, &PiiMixin::pii_redact, {"items"});
}

json PiiMixin::pii_scan(bool use_ai) {
  const editing::OwnDetails own = editing::own_details(load_details());
  json items = json::array();
  {
    std::lock_guard hold(b_.lock());
    PdfModel& m = b_._need_doc();
    std::vector<int> pages(static_cast<size_t>(m.page_count()));
    for (size_t k = 0; k < pages.size(); ++k) pages[k] = static_cast<int>(k);
    for (const editing::Find& f : editing::find_personal(m, pages, own, true))
      items.push_back({{"id", items.size()},
                       {"page", f.page},
                       {"kind", f.kind},
                       {"label", f.label},
                       {"text", f.text},
                       {"rect", _D(f.page, f.rect)},
                       {"conf", f.conf},
                       {"context", first_chars(f.line, 120)}});
    m._held_page.reset();
  }

  json out = {{"items", items}, {"ai_used", false}, {"ai_note", nullptr}, {"details_saved", !own.empty()}};
  std::vector<size_t> doubtful;
  for (const json& item : items)
    if (item["conf"].get<double>() < PII_SURE && doubtful.size() < PII_ASK_MAX) doubtful.push_back(item["id"]);
  if (!use_ai || doubtful.empty()) return out;
  const json cfg = AiSettings::of(b_)._ai_cfg();
  if (cfg.value("enabled", false) != true || decide_service(cfg).empty()) return out;

  json questions = json::object(), contexts = json::object();
  for (size_t id : doubtful) {
    questions[question_id(id)] = question_for(items[id]);
    contexts[question_id(id)] = items[id]["context"];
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
  for (const json& item : items) {
    if (!item.is_object()) throw ArgumentError("an item must be a record");
    const int page = args::Read<int>::from(item.value("page", json()));
    _page_ok(page);
    by_page[page].push_back(_R(page, item.value("rect", json())));
  }

  m.snapshot();
  for (const auto& [page, rects] : by_page) pdf::black_out(m, page, rects, rects);
  const size_t n = items.size();
  return _done(std::nullopt, "Removed " + std::to_string(n) + " item" + (n == 1 ? "" : "s") +
                                 " for good - the text is gone from the file, not just covered. Save to keep it.");
}

}  // namespace vm::ai
