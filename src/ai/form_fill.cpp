/*
 * Proposes values for a form's boxes from the saved details, and writes the accepted ones into the
 * document. fill_plan gathers fillable fields, or printed blanks on pages without text or
 * drop-down boxes, matches labels to details by rule, and can send the fields left over to the AI.
 * fill_apply takes items of the same shape back, so the two must agree on page, xref and position.
 * The document is read and written under the bridge's lock, and the AI is asked outside it.
 */
#include "ai/form_fill.h"

#include <algorithm>
#include <cmath>

#include "ai/ai_settings.h"
#include "ai/clients.h"
#include "ai/decide.h"
#include "ai/my_details.h"
#include "ai/providers.h"
#include "base/errors.h"
#include "base/text.h"
#include "frame/helpers.h"
#include "pdf/annotations.h"
#include "pdf/forms.h"

namespace vm::ai {
namespace {

using pdf::Rect;

Rect union_of(const Rect& a, const Rect& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

std::string last_chars(const std::string& text, size_t n) {
  std::u32string u = utf32(text);
  return u.size() <= n ? text : utf8(u.substr(u.size() - n));
}

double one_decimal(double v) { return std::round(v * 10) / 10; }

std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return "";
}

bool is_box(const pdf::FieldInfo& f) { return f.kind == pdf::FieldKind::Text || f.kind == pdf::FieldKind::Combo; }

// The choice a value stands for in a drop-down: itself when offered, else the first equal to it
// ignoring case, else none.
std::string offered(const std::string& value, const std::vector<std::string>& choices) {
  if (value.empty() || std::find(choices.begin(), choices.end(), value) != choices.end()) return value;
  const std::string wanted = lower(value);
  for (const auto& c : choices)
    if (lower(c) == wanted) return c;
  return "";
}

int int_of(const json& item, const char* key) {
  if (!item.contains(key)) throw ArgumentError(std::string("an item needs its ") + key);
  return args::Read<int>::from(item[key]);
}

}  // namespace

// ---- words near a box, and places on paper ----

std::string _near_text(const std::vector<pdf::Word>& words, const Rect& box) {
  // Words to the left win; words above count only when there are none. A left word ends at most 2
  // past the box's left edge and less than 240 before it, with its middle within 4 of the box's
  // height. A word above ends less than 22 over the top edge and overlaps the box sideways, or
  // stops less than 20 short of it on the left.
  std::vector<const pdf::Word*> left, above;
  for (const auto& w : words) {
    const double mid = (w.box.y0 + w.box.y1) / 2;
    if (w.box.x1 <= box.x0 + 2 && mid >= box.y0 - 4 && mid <= box.y1 + 4 && box.x0 - w.box.x1 < 240)
      left.push_back(&w);
    else if (w.box.y1 <= box.y0 + 1 && box.y0 - w.box.y1 < 22 && w.box.x0 < box.x1 && w.box.x1 > box.x0 - 20)
      above.push_back(&w);
  }
  auto& chosen = left.empty() ? above : left;
  std::stable_sort(chosen.begin(), chosen.end(), [](const pdf::Word* a, const pdf::Word* b) { return a->box.x0 < b->box.x0; });
  std::string joined;
  for (const auto* w : chosen) joined += (joined.empty() ? "" : " ") + w->text;
  // The end of a label on the left lies nearest the box, so a long one loses its start.
  return last_chars(joined, 80);
}

std::vector<PaperSlot> _paper_slots(const std::vector<editing::Line>& lines, double page_width) {
  // The lazy group stops at the first colon, run of three underscores or run of four dots that
  // follows at least two characters: "Name: ____" gives "Name".
  static const Regex label_re(U"^(.{2,40}?)\\s*(?::|_{3,}|\\.{4,})");
  static const Regex blank_re(U"_{3,}|\\.{4,}");
  static const Regex page_number(U"^\\s*[0-9ivxlcdm]+\\s*$", true);
  std::vector<PaperSlot> out;
  for (size_t n = 0; n < lines.size(); ++n) {
    const editing::Line& line = lines[n];
    if (line.spans.empty() || line.text.size() > 70) continue;
    size_t s = 0, e = line.text.size();
    auto g = label_re.group(line.text, 1);
    if (g.first != std::u32string::npos) {
      s = g.first;
      e = g.second;
    } else if (line.text.size() >= 30) {
      // Without a colon or a run, a line is tried as a label only when it is under 30 characters,
      // which keeps longer running text out.
      continue;
    }
    PaperSlot slot;
    slot.label = trim(utf8(line.text.substr(s, e - s)));
    auto key = match_label(slot.label);
    if (!key) continue;
    slot.match = *key;
    Rect label = editing::_span_rect(line.spans, s, e).value_or(line.spans.front().rect);
    Rect whole = line.spans.front().rect;
    for (const auto& w : line.spans) whole = union_of(whole, w.rect);

    auto run = blank_re.first(line.text);
    if (run.first != std::u32string::npos) {
      // Dots followed by nothing but a number look like a contents line: "Address ...... 12" is
      // still listed, but with blank false. A run of underscores sets blank to true whatever
      // follows.
      slot.blank = line.text[run.first] == U'_' || !page_number.found(std::u32string_view(line.text).substr(run.second));
      // The run may begin inside a word ("Name:______"): its left is found by its share of the word.
      double left = whole.x0, top = whole.y0;
      for (const auto& w : line.spans) {
        if (w.end <= run.first || w.start > run.first) continue;
        // Characters are taken as equally wide. In "Name:______" drawn from x 50 to 160, the run
        // starts after 5 of 11 characters, so left is 50 + 5/11 * 110 = 100 and the slot starts at
        // 102.
        const double share = w.end > w.start ? double(run.first - w.start) / double(w.end - w.start) : 0;
        left = w.rect.x0 + share * (w.rect.x1 - w.rect.x0);
        top = w.rect.y0;
        break;
      }
      slot.at = {left + 2, top - 1};
    } else {
      // Words after the label's colon are an answer already written there.
      if (g.first != std::u32string::npos && !strip(utf8(line.text.substr(label_re.first(line.text).second))).empty())
        continue;
      // With no run in the line, a match means a colon, so blank is true for "Name:" and false for
      // a bare "Name".
      slot.blank = g.first != std::u32string::npos;
      const double mid = (whole.y0 + whole.y1) / 2;
      bool taken = false, seen = false;
      // Looks through the other lines for a word that starts right of this one with its middle
      // within 4 of this line's. The search stops at the first such word, and a gap under 60 means
      // the place is already written on.
      for (size_t k = 0; k < lines.size() && !seen; ++k) {
        if (k == n) continue;
        for (const auto& w : lines[k].spans) {
          if (w.rect.x0 < whole.x1 || std::abs((w.rect.y0 + w.rect.y1) / 2 - mid) > 4) continue;
          taken = w.rect.x0 - whole.x1 < 60;
          seen = true;
          break;
        }
      }
      if (taken) continue;
      slot.at = {whole.x1 + 8, whole.y0};
      // With less than 80 left to the page's right edge, the slot goes under the label: on a page
      // 595 wide, that happens for x over 515.
      if (slot.at.x > page_width - 80) slot.at = {label.x0, whole.y1 + 2};
    }
    // A label 14 high gives 11.48, rounded to 11.5; one 20 high gives 16.4 and is held at 12.
    slot.size = one_decimal(std::clamp((label.y1 - label.y0) * 0.82, 8.0, 12.0));
    out.push_back(std::move(slot));
  }
  return out;
}

std::optional<std::string> match_box(const std::string& near, const std::string& tooltip, const std::string& name) {
  if (auto k = match_label(near)) return k;
  if (auto k = match_label(tooltip)) return k;
  // The field name is tried last and split into words first: an underscore becomes a space, and a
  // space goes between a small letter and a capital. "firstName_2" is looked up as "first Name 2",
  // while "DOB" stays whole. The casts are needed because isupper and islower are undefined for
  // negative char values.
  std::string words;
  for (size_t k = 0; k < name.size(); ++k) {
    const char c = name[k];
    if (k > 0 && std::isupper(static_cast<unsigned char>(c)) && std::islower(static_cast<unsigned char>(name[k - 1])))
      words += ' ';
    words += c == '_' ? ' ' : c;
  }
  return match_label(words);
}

// ---- what the AI is asked, and what is taken from its answers ----

json fill_options() {
  json out = json::object();
  for (const auto& [key, label] : DESCRIBE()) out[key] = label;
  // Gives the AI a way to match nothing; read_decisions and read_chat_matches drop this key again.
  out["none"] = "None of these - leave it empty";
  return out;
}

json decisions_state(const std::vector<json>& boxes) {
  json list = json::object();
  // The ids b0, b1 and so on are positions in `boxes`. decisions_questions uses the same ones and
  // read_decisions turns them back into positions, so the three must change together.
  for (size_t k = 0; k < boxes.size(); ++k)
    list["b" + std::to_string(k)] = {{"label", boxes[k].value("label", "")}, {"printed_near_box", boxes[k].value("near", "")}};
  return {{"form", "a form"}, {"boxes", list}};
}

json decisions_questions(const std::vector<json>& boxes) {
  const json options = fill_options();
  json out = json::object();
  for (size_t k = 0; k < boxes.size() && k < kDecideBoxes; ++k) {
    const std::string id = "b" + std::to_string(k);
    out[id] = {{"type", "choice"},
               {"instructions", "Which of my saved details belongs in form box " + id + " (labelled \u201c" +
                                    first_chars(boxes[k].value("label", ""), 60) + "\u201d)?"},
               {"criteria", options}};
  }
  return out;
}

std::map<size_t, std::string> read_decisions(const json& answers, size_t boxes) {
  std::map<size_t, std::string> out;
  if (!answers.is_object()) return out;
  for (size_t k = 0; k < boxes && k < kDecideBoxes; ++k) {
    auto it = answers.find("b" + std::to_string(k));
    if (it == answers.end() || !it->is_object()) continue;
    const json& a = *it;
    if (!a.contains("choice") || !a["choice"].is_string()) continue;
    const std::string choice = a["choice"];
    // p is the probability given for the choice itself, else the overall confidence, else 0. A
    // choice at 0.55 leaves the box unmatched, and so does an answer with no number at all; 0.6 is
    // enough.
    double p = 0;
    if (a.contains("probabilities") && a["probabilities"].is_object() && a["probabilities"].contains(choice) &&
        a["probabilities"][choice].is_number())
      p = a["probabilities"][choice].get<double>();
    else if (a.contains("confidence") && a["confidence"].is_number())
      p = a["confidence"].get<double>();
    if (choice != "none" && !describe(choice).empty() && p >= 0.6) out[k] = choice;
  }
  return out;
}

std::string chat_message(const std::vector<json>& boxes) {
  // The keys with their labels come first, then the boxes as JSON. Ids are plain positions in
  // `boxes`, which read_chat_matches expects back as the names of the reply's members.
  std::string keys;
  for (const auto& [key, label] : DESCRIBE()) keys += key + " (" + label + "), ";
  keys += "none (" + fill_options()["none"].get<std::string>() + ")";
  json list = json::array();
  for (size_t k = 0; k < boxes.size() && k < kChatBoxes; ++k)
    list.push_back({{"id", k},
                    {"label", first_chars(boxes[k].value("label", ""), 80)},
                    {"near", first_chars(boxes[k].value("near", ""), 80)}});
  return "These are the labels of boxes on a form. For each box, say which of my saved details belongs in it, "
         "using only these keys: " +
         keys + ".\nReply with JSON only, like {\"0\": \"first_name\", \"1\": \"none\"}.\n\nBoxes:\n" + list.dump();
}

std::map<size_t, std::string> read_chat_matches(const std::string& answer, size_t boxes) {
  std::map<size_t, std::string> out;
  // Taking the first { to the last } skips words around the JSON. Parsing runs with exceptions
  // off, so broken JSON gives a discarded value, which isn't an object and ends in no matches.
  const size_t open = answer.find('{'), close = answer.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return out;
  json parsed = json::parse(answer.substr(open, close - open + 1), nullptr, false);
  if (!parsed.is_object()) return out;
  // Only boxes the model was shown can be matched.
  const size_t shown = std::min(boxes, kChatBoxes);
  for (const auto& [id, key] : parsed.items()) {
    // At most six digits, so stoul can't throw, and an odd id costs just its own entry.
    if (id.empty() || id.size() > 6 || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    const size_t k = std::stoul(id);
    if (k >= shown || !key.is_string() || key == "none" || describe(key.get<std::string>()).empty()) continue;
    out[k] = key.get<std::string>();
  }
  return out;
}

// ---- the page calls ----

void FillMixin::add_operations(Operations& ops) {
  ops.add("fill_plan", this, &FillMixin::fill_plan, {{"use_ai", true}});
  ops.add("fill_apply", this, &FillMixin::fill_apply, {"items"});
}

json FillMixin::fill_plan(bool use_ai) {
  const json details = load_details();
  bool saved = false;
  for (const auto& f : FIELDS) saved = saved || !details.value(f.key, std::string()).empty();

  json items = json::array();
  std::vector<size_t> unmatched;  // positions in items
  {
    // The lock covers the reading of the document and ends with this block, so the AI call below
    // doesn't keep it held while waiting for a reply.
    std::lock_guard hold(b_.lock());
    PdfModel& m = b_._need_doc();
    for (int i = 0; i < m.page_count(); ++i) {
      std::vector<pdf::FieldInfo> fields = pdf::page_fields(m, i);
      // One text or drop-down box, even a read-only one, makes this a form page; otherwise its
      // printed lines are searched for places to write.
      if (std::none_of(fields.begin(), fields.end(), is_box)) {
        for (const auto& slot : _paper_slots(editing::page_lines(m, i), m.shape(i).w)) {
          pdf::Point at = m.shape(i).to_display(slot.at);
          items.push_back({{"kind", "paper"},
                           {"page", i},
                           {"label", slot.label},
                           {"match", slot.match},
                           {"at", {editing::round2(at.x), editing::round2(at.y)}},
                           {"size", slot.size},
                           {"blank", slot.blank},
                           {"value", ""}});
        }
        continue;
      }
      const std::vector<pdf::Word> words = m.words(i);
      for (const auto& f : fields) {
        if (!is_box(f) || f.readonly()) continue;
        const std::string near = _near_text(words, f.rect);
        const std::string label = !f.tooltip.empty() ? f.tooltip : !near.empty() ? near : f.name;
        auto key = match_box(near, f.tooltip, f.name);
        // Taken before the push, items.size() is the index this box is about to get.
        if (!key && (!near.empty() || !label.empty())) unmatched.push_back(items.size());
        items.push_back({{"kind", "field"},
                         {"page", i},
                         {"xref", f.xref},
                         {"label", label},
                         {"near", near},
                         {"name", f.name},
                         {"match", key ? json(*key) : json(nullptr)},
                         {"source", key ? json("rule") : json(nullptr)},
                         {"current", f.value},
                         {"maxlen", f.maxlen},
                         {"rect", _D(i, f.rect)},
                         {"choices", f.kind == pdf::FieldKind::Combo ? json(f.choices) : json::array()},
                         {"value", ""}});
      }
    }
    m._held_page.reset();
  }

  bool used = false;
  json note = nullptr;
  if (use_ai && !unmatched.empty()) {
    std::vector<json> boxes;
    for (size_t k : unmatched) boxes.push_back({{"label", items[k]["label"]}, {"near", items[k]["near"]}});
    try {
      // Answers are numbered by place in `boxes`, and unmatched[k] leads back to the item. If
      // boxes 0 and 1 are items 3 and 7, an answer for 1 goes to item 7.
      for (const auto& [k, key] : ask_ai(boxes, used)) {
        items[unmatched[k]]["match"] = key;
        items[unmatched[k]]["source"] = "ai";
      }
    } catch (const UserError& e) {
      // A UserError doesn't fail the plan: the matches made by rule stay, and the message travels
      // in ai_note. ask_ai returns its whole map before an item is changed, so no half of an
      // answer is left behind.
      note = e.what();
    }
  }

  bool paper = false;
  for (auto& item : items) {
    paper = paper || item["kind"] == "paper";
    if (!item["match"].is_string()) continue;
    // Paper items have neither maxlen nor choices, so they get 0 here and skip the check below. A
    // drop-down with choices takes only a value it offers, else its value stays empty.
    const int maxlen = item.value("maxlen", 0);
    std::string value = value_for(item["match"], details, item["label"], maxlen);
    if (item.contains("choices") && !item["choices"].empty()) value = offered(value, item["choices"]);
    item["value"] = value;
  }
  json describe_list = json::array(), values = json::object();
  for (const auto& [key, label] : DESCRIBE()) {
    describe_list.push_back({{"key", key}, {"label", label}});
    values[key] = value_for(key, details);
  }
  // `values`: each detail as a box without a label of its own takes it, for a box whose detail
  // the person changes on the page.
  return {{"items", items}, {"details_saved", saved}, {"ai_used", used}, {"ai_note", note},
          {"describe", describe_list}, {"paper", paper}, {"values", values}};
}

json FillMixin::fill_apply(json items) {
  if (!items.is_array()) throw ArgumentError("items must be a list");
  struct Write {
    bool paper;
    int page, xref;
    std::string value;
    json at;
    double size;
  };
  std::vector<Write> wanted;
  // Items are checked before the lock is taken and before anything is written, so one malformed
  // item stops the fill with the document unchanged. An item with an empty value is passed over
  // before its page or position is looked at.
  for (const auto& item : items) {
    if (!item.is_object()) throw ArgumentError("an item must be a record");
    std::string value = trim(text_of(item.value("value", json())));
    if (value.empty()) continue;
    Write w{item.value("kind", "") == "paper", int_of(item, "page"), 0, value, nullptr, 10};
    if (w.paper) {
      w.at = item.value("at", json());
      if (!w.at.is_array() || w.at.size() < 2) throw ArgumentError("a paper item needs `at`: two numbers");
      args::Read<double>::from(w.at[0]), args::Read<double>::from(w.at[1]);
      if (item.contains("size") && !item["size"].is_null()) w.size = args::Read<double>::from(item["size"]);
      // Written as a negation so that NaN, for which both comparisons are false, falls back to 10
      // as well.
      if (!(w.size >= 4 && w.size <= 72)) w.size = 10;
    } else {
      w.xref = int_of(item, "xref");
    }
    wanted.push_back(std::move(w));
  }
  const char* nothing = "Nothing to fill - tick at least one box with a value.";
  if (wanted.empty()) throw UserError(nothing);

  std::lock_guard hold(b_.lock());
  PdfModel& m = b_._need_doc();
  // Everything that can't be written is left out before the snapshot, so a fill that would
  // write nothing takes no step.
  std::vector<Write> ready;
  for (auto& w : wanted) {
    if (w.page < 0 || w.page >= m.page_count()) continue;
    if (!w.paper) {
      // The items may be older than the document, so a widget that is gone, read-only or of
      // another kind is passed over without an error.
      pdf_annot* widget = pdf::find_widget(m, w.page, w.xref);
      if (!widget) continue;
      pdf::FieldInfo f = pdf::field_info(m, w.page, widget);
      if (f.readonly() || !is_box(f)) continue;
    }
    ready.push_back(std::move(w));
  }
  if (ready.empty()) {
    m._held_page.reset();
    throw UserError(nothing);
  }
  // One snapshot before the loop covers all the writes, so a single undo takes back the whole
  // fill. A snapshot inside the loop would need one undo for each box.
  m.snapshot();
  for (const auto& w : ready) {
    if (w.paper) {
      pdf::Point p = _P(w.page, w.at[0].get<double>(), w.at[1].get<double>());
      pdf::add_textbox(m, w.page, p, w.value, w.size, {0.07, 0.09, 0.15}, "helv", false, false, w.size * 1.35 + 4);
    } else {
      pdf::FieldValue v;
      v.text = w.value;
      pdf::set_widget(m, w.page, w.xref, v, false);
    }
  }
  const size_t n = ready.size();
  return _done(std::nullopt, "Filled " + std::to_string(n) + (n == 1 ? " box" : " boxes") +
                                 ". Check them, then Save. Ctrl+Z undoes the whole fill.");
}

// ---- asking the AI ----

std::map<size_t, std::string> FillMixin::ask_ai(const std::vector<json>& boxes, bool& used) {
  AiSettings& ai = AiSettings::of(bridge_);
  const json cfg = ai._ai_cfg();
  // With the AI switched off there are no matches and `used` stays false. It is set only once a
  // service has answered, so an exception on the way leaves it false too.
  if (cfg.value("enabled", false) != true) return {};
  // Without a decision service the same boxes go to the chat model, and both ways return positions
  // in `boxes`, so fill_plan needn't know which one ran.
  if (decide_service(cfg).empty()) return ask_chat(cfg, boxes, used);
  const json answers = decide(bridge_, decisions_questions(boxes), decisions_state(boxes));
  used = true;
  return read_decisions(answers, boxes.size());
}

std::map<size_t, std::string> FillMixin::ask_chat(const json& cfg, const std::vector<json>& boxes, bool& used) {
  AiSettings& ai = AiSettings::of(bridge_);
  Target t = ai._ai_send_target(cfg);
  auto [kind, address] = route(t.row, t.base, t.model);
  const json messages = json::array({{{"role", "user"}, {"content", chat_message(boxes)}}});
  std::string reply;
  // Pieces are collected first and read as one text afterwards, since a single piece may end in
  // the middle of the JSON.
  TextCallback on_text = [&](const std::string& piece) { reply += piece; };
  stream_plain_chat(t, kind, address, kFillSystem, "(form box labels are in the message)", messages, on_text, 60);
  used = true;
  return read_chat_matches(reply, boxes.size());
}

}  // namespace vm::ai
