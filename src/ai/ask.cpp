/*
 * Turns a request about the open document into a plan, a prompt with chosen pages, then into a job
 * that a thread runs and the page polls. The preview and the real request build the same kind of
 * plan, so what is shown follows the same choices as what is sent. The job thread reads or
 * pictures the scanned pages, streams the answer into the job under the job's lock, and at the end
 * adds the turn to the tab's conversation under the Bridge's lock. The two locks are taken one
 * after the other, not nested. A finished job has `done` set last, together with its elapsed time.
 */
#include "ai/ask.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <random>
#include <set>
#include <typeinfo>

#include "ai/ai_settings.h"
#include "ai/clients.h"
#include "ai/doc_reader.h"
#include "ai/errors.h"
#include "ai/job_table.h"
#include "ai/letter_card.h"
#include "ai/page_text.h"
#include "ai/prompts.h"
#include "ai/providers.h"
#include "base/errors.h"
#include "base/text.h"
#include "frame/docmemory.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/page_texts.h"
#include "frame/programs.h"
#include "frame/settings.h"
#include "frame/shell.h"

namespace vm::ai {
namespace fs = std::filesystem;

namespace {

// In characters. It limits the typed question and also the selection quoted in an Explain prompt.
constexpr size_t kMaxQuestion = 4000;
// Cuts only the text shown in the preview; the count reported as `chars` is still that of the
// whole document block.
constexpr size_t kPreviewChars = 20000;
constexpr const char* kSwitchedOff = "The AI assistant is switched off. Turn it on in Settings.";
constexpr const char* kFailed = "The AI request failed. Details were saved to the log file.";
constexpr const char* kNotReadable = "No text could be read from these pages - the pictures may be too blurry.";

bool blank(const std::string& s) { return trim(s).empty(); }

// Makes each run of white space one space. The cast is needed because isspace is undefined for
// negative chars, which UTF-8 bytes can be.
std::string collapsed(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return trim(out);
}

// Halves go away from zero: 0.75 to one place is 7.5, rounded to 8, so 0.8.
double rounded(double v, int places) {
  double f = std::pow(10.0, places);
  return std::round(v * f) / f;
}

// The two kinds of service use different words for an answer that ran out of tokens, so both are
// accepted.
bool cut_short(const std::string& stop) { return stop == "length" || stop == "max_tokens"; }

// Says which document a conversation belongs to. The document key comes first, then the source,
// then the model's path; "" when the tab has none of them.
std::string identity_of(const Tab& t) {
  if (t.doc_key) return *t.doc_key;
  if (t.source) return *t.source;
  return t.model ? t.model->path : "";
}

// Makes a file name part that Windows accepts: a run of forbidden characters becomes one space, so
// "Rent?*2024.pdf" gives "Rent 2024". The extension is dropped and the result cut to 60
// characters.
std::string calendar_stem(const std::string& name) {
  std::string stem = fs::path(name).stem().string();
  std::string out;
  bool run = false;
  for (char c : stem) {
    if (std::string("\\/:*?\"<>|").find(c) != std::string::npos) {
      if (!run) out += ' ';
      run = true;
      continue;
    }
    run = false;
    out += c;
  }
  out = trim(out);
  return first_chars(out, 60);
}

}  // namespace

// A mode without a label of its own is returned as it stands. A long selection is collapsed first
// and then cut, so the 140 characters aren't spent on line breaks.
std::string turn_label(const std::string& mode, const std::string& question, const std::optional<std::string>& selection) {
  if (mode == "summary") return "Summarise this document";
  if (mode == "todo") return "What do I need to do?";
  if (mode == "dates") return "Dates, deadlines & money";
  if (mode == "card") return prompt_text({"card", "label"});
  if (mode == "ask") return first_chars(trim(question), kMaxQuestion);
  if (mode == "explain") {
    std::string s = collapsed(selection.value_or(""));
    if (code_points(s) > 140) s = first_chars(s, 140) + "\u2026";
    return "Explain: \u201c" + s + "\u201d";
  }
  return mode;
}

// One request's record, shared by the thread that fills it and the calls that poll it. Both the
// jobs map and the thread hold a shared_ptr, so it outlives whichever lets go first.
struct AiMixin::Job {
  std::mutex lock;  // over everything below but `cancel`
  // Atomic, so the job thread can test it between pages and pieces of text without taking the
  // lock.
  std::atomic<bool> cancel = false;
  std::string text;
  bool done = false;
  std::optional<std::string> error;
  std::string pages;
  bool partial = false;
  std::string provider;  // short name
  std::string model;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Seconds until the first piece of text; empty until one arrives, and emptied again when a
  // failed try's text is dropped.
  std::optional<double> first_s;
  std::string stop;
  std::string progress;
  bool think = false, retried = false, can_think = false;
  json info;
  json card;
  double elapsed = 0;

  // Fixed at the start, read by the job thread only.
  std::string mode, label, question_prompt, provider_id, base, kind, address, system;
  std::optional<std::string> key;
  json row;
  // `replace` means the last question is being asked again with thinking, so the new turn takes
  // the place of the old one instead of following it.
  bool can_pictures = false, replace = false, relay = false;
  json messages;
  Plan plan;
  std::shared_ptr<Tab> tab;
  std::string identity;
  // The document key when the question was asked. Without one the conversation lives in the tab
  // only and isn't saved.
  std::optional<std::string> fingerprint;

  // The steady clock keeps this right when the system time is changed during a job.
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  // Takes the lock itself, so it must not be called while `lock` is held: a std::mutex can't be
  // locked twice by one thread.
  void set_progress(const std::string& p) {
    std::lock_guard hold(lock);
    progress = p;
  }
};

void AiMixin::add_operations(Operations& ops) {
  ops.add("ai_preview", this, &AiMixin::ai_preview,
          {{"mode", "ask"}, {"question", ""}, {"selection", nullptr}, {"page", nullptr}});
  ops.add("ai_ask", this, &AiMixin::ai_ask,
          {{"mode", "ask"}, {"question", ""}, {"selection", nullptr}, {"page", nullptr}, {"remember_consent", true},
           {"think", false}});
  ops.add("ai_status", this, &AiMixin::ai_status, {"job"});
  ops.add("ai_cancel", this, &AiMixin::ai_cancel, {"job"});
  ops.add("ai_history", this, &AiMixin::ai_history, {});
  ops.add("ai_reset_chat", this, &AiMixin::ai_reset_chat, {});
  ops.add("ai_card_calendar", this, &AiMixin::ai_card_calendar, {"card"});
}

// ---- the plan ----

Plan AiMixin::_ai_plan(const std::string& mode, const std::string& question, const std::optional<std::string>& selection,
                       std::optional<int> page) {
  DocReader& reader = DocReader::of(bridge_);
  Plan p;
  std::vector<int> pics;
  std::shared_ptr<const PageIndex> index;
  PageTextStore::of(bridge_).texts();  // the long part, outside the lock
  {
    // Texts, picture pages, name and index are taken in one hold of the lock, so they all describe
    // the same document. They are then the plan's own, and the rest runs unlocked.
    std::lock_guard hold(bridge_.lock());
    PageTexts t = reader._texts(true);
    pics = reader._picture_pages(t.texts);
    p.texts = std::move(t.texts);
    p.name = std::move(t.name);
    index = std::move(t.index);
  }
  const int n = static_cast<int>(p.texts.size());
  p.page_count = n;
  bool any_text = std::any_of(p.texts.begin(), p.texts.end(), [](const std::string& s) { return !blank(s); });
  // Past this point there is at least one page, so the comparison of counts below can't match on
  // an empty document.
  if (!any_text && pics.empty()) throw UserError("This document has no text or pictures of text to read.");

  std::string query;
  for (const std::string& part : {question, selection.value_or("")})
    if (!blank(part)) query += (query.empty() ? "" : " ") + part;

  const int max_images = static_cast<int>(prompt_count({"max_images"}));
  std::set<int> chosen;
  // When every page is a picture there is no text to choose by, so the first pages go. With a
  // limit of 5 and 12 pages, indexes 0 to 4 are chosen and the plan is partial.
  if (static_cast<int>(pics.size()) == n) {
    for (int i = 0; i < std::min(n, max_images); ++i) chosen.insert(i);
    p.partial = n > max_images;
  } else {
    auto [picked, partial] = pick_pages(p.texts, query, mode, -1, index.get());
    p.partial = partial;
    chosen.insert(picked.begin(), picked.end());
    if (picked.empty() && any_text) {
      // Every page with text is longer than the budget on its own: send one, cut to fit.
      int one = -1;
      // The page asked about is preferred if it has text, else the first page with text.
      // `any_text` guarantees that one is found, so `one` is a valid index afterwards.
      if (page && *page >= 0 && *page < n && !blank(p.texts[static_cast<size_t>(*page)])) one = *page;
      for (int i = 0; one < 0 && i < n; ++i)
        if (!blank(p.texts[static_cast<size_t>(i)])) one = i;
      // Shortens the plan's own copy, which is what the document block is built from below.
      p.texts[static_cast<size_t>(one)] = first_chars(p.texts[static_cast<size_t>(one)], static_cast<size_t>(prompt_count({"max_chars"})));
      chosen.insert(one);
      p.partial = true;
    }
    // Testing the index against the limit means that no more than `max_images` picture pages are
    // added here.
    for (int i : pics)
      if (i < max_images) chosen.insert(i);
  }
  // The page asked about is sent even if it wasn't picked. In a partial plan it takes the last
  // page's place so that the number of pages doesn't grow: {0, 1, 2} with page 6 becomes {0, 1,
  // 6}.
  if (page && *page >= 0 && *page < n && !chosen.count(*page)) {
    if (p.partial && !chosen.empty()) chosen.erase(std::prev(chosen.end()));
    chosen.insert(*page);
  }
  p.pages.assign(chosen.begin(), chosen.end());

  if (mode == "explain") {
    std::string sel = trim(selection.value_or(""));
    if (sel.empty()) throw UserError("Select some text first, then choose Explain.");
    // Page indexes count from 0 and the prompt's page number from 1; with no page given it says 1.
    p.prompt = fill(prompt_text({"explain"}),
                    {{"page", std::to_string(page ? *page + 1 : 1)}, {"selection", first_chars(sel, kMaxQuestion)}});
    if (!blank(question)) p.prompt += "\n\n" + fill(prompt_text({"explain_question"}), {{"question", trim(question)}});
  } else if (prompt({"modes"}).contains(mode)) {
    p.prompt = prompt_text({"modes", mode.c_str()});
  } else if (mode == "card") {
    p.prompt = prompt_text({"card", "prompt"});
  } else {
    // Any mode not matched above is treated as a typed question, so it must have one.
    if (blank(question)) throw UserError("Type a question first.");
    p.prompt = first_chars(trim(question), kMaxQuestion);
  }

  std::set<int> pic_set(pics.begin(), pics.end());
  std::vector<int> text_pages;
  // Picture pages stay out of the document block, as their text isn't known yet. If they are read
  // on this PC later, run() builds the block again with them in it.
  for (int i : p.pages) (pic_set.count(i) ? p.pic_pages : text_pages).push_back(i);
  if (!text_pages.empty()) p.doc = document_block(p.texts, text_pages, p.name);
  p.chars = code_points(p.doc);
  return p;
}

// ---- preview ----

json AiMixin::ai_preview(std::string mode, std::string question, std::optional<std::string> selection,
                         std::optional<int> page) {
  AiSettings& settings = AiSettings::of(bridge_);
  json cfg = settings._ai_cfg();
  if (cfg.value("enabled", false) != true) throw UserError(kSwitchedOff);
  Target t = settings._ai_target(cfg);
  Plan p = _ai_plan(mode, question, selection, page);
  const std::string code = t.key.value_or("");
  // Both must hold, the model's ability and the relay's consent to pictures. ai_ask makes the same
  // test, so the two must be changed together.
  const bool pictures = can_see_pictures(t.row, t.provider, t.model) && settings._relay_pictures_ok(t.row, t.base, code);
  // The model can differ when pictures go along, so the preview names the one that would really be
  // asked.
  const std::string model = settings._picture_model(t.row, t.base, code, t.model, pictures && !p.pic_pages.empty());

  std::string text = p.doc;
  if (code_points(text) > kPreviewChars) text = first_chars(text, kPreviewChars) + "\n\u2026";
  // These pages aren't in the text below, so a heading says which they are and whether they go as
  // pictures or as text read here.
  if (!p.pic_pages.empty())
    text = std::string("[") + (pictures ? "Pictures" : "Text read on this PC from the pictures") +
           (p.pic_pages.size() > 1 ? " of pages " : " of page ") + page_ranges(p.pic_pages) + "]\n\n" + text;
  const std::string ranges = page_ranges(p.pic_pages);
  // The picture pages appear under `pictures` or under `ocr`, not both. `picture_mb` is an
  // estimate of a quarter for each picture page, without making the pictures.
  return {{"provider", short_name(t.provider, t.base)},
          {"provider_id", t.provider},
          {"model", model},
          {"pages", page_ranges(p.pages)},
          {"partial", p.partial},
          {"chars", p.chars},
          {"page_count", p.page_count},
          {"consent", cfg["consent"].value(t.provider, false) == true},
          {"local", t.provider == "ollama"},
          {"pictures", pictures ? ranges : ""},
          {"ocr", pictures ? "" : ranges},
          {"relay", t.provider == "relay"},
          {"warn_scans", cfg.value("warn_scans", true)},
          {"picture_mb", pictures ? rounded(0.25 * static_cast<double>(p.pic_pages.size()), 1) : 0.0},
          {"text", trim(text)},
          {"prompt", p.prompt}};
}

// ---- asking ----

void AiMixin::_ai_conversation() {
  Tab& t = bridge_.tab();
  const std::string identity = identity_of(t);
  // The tab's copy is kept while the document is the same; for a document without a key it is the
  // only copy.
  if (t.ai_chat_doc.is_string() && t.ai_chat_doc.get<std::string>() == identity) return;
  t.ai_turns = t.doc_key ? bridge_._memory().load_chat(t.doc_key) : json::array();
  t.ai_chat = json::array();
  // `ai_chat` is the same conversation in the form the services take, two messages to a turn.
  // Replacing a turn relies on this pairing.
  for (const auto& turn : t.ai_turns) {
    if (!turn.is_object()) continue;
    t.ai_chat.push_back({{"role", "user"}, {"content", turn.value("prompt", "")}});
    t.ai_chat.push_back({{"role", "assistant"}, {"content", turn.value("answer", "")}});
  }
  // Set last, so that if loading throws, the tab isn't marked as loaded and the next call tries
  // again.
  t.ai_chat_doc = identity;
}

json AiMixin::ai_ask(std::string mode, std::string question, std::optional<std::string> selection,
                     std::optional<int> page, bool remember_consent, bool think) {
  AiSettings& settings = AiSettings::of(bridge_);
  json cfg = settings._ai_cfg();
  if (cfg.value("enabled", false) != true) throw UserError(kSwitchedOff);
  // A card is asked for without thinking, which also means that it doesn't replace an earlier
  // turn.
  if (mode == "card") think = false;
  Target t = settings._ai_target(cfg);
  if (remember_consent && cfg["consent"].value(t.provider, false) != true) {
    change_settings([&](json& s) {
      json ai = ai_defaults(s.value("ai", json::object()));
      ai["consent"][t.provider] = true;
      s["ai"] = ai;
    });
  }

  auto job = std::make_shared<Job>();
  // Made before the lock below is taken, since getting the page texts can be slow. A UserError
  // from here reaches the caller and no job is created.
  job->plan = _ai_plan(mode, question, selection, page);
  const Plan& p = job->plan;
  const std::string code = t.key.value_or("");
  job->can_pictures = can_see_pictures(t.row, t.provider, t.model) && settings._relay_pictures_ok(t.row, t.base, code);
  job->model = settings._picture_model(t.row, t.base, code, t.model, job->can_pictures && !p.pic_pages.empty());
  {
    // The tab, its identity and its history are recorded together, so the answer goes to the right
    // conversation even if another tab is opened meanwhile.
    std::lock_guard hold(bridge_.lock());
    bridge_._need_doc();
    _ai_conversation();
    Tab& tab = bridge_.tab();
    job->tab = bridge_.current_tab();
    job->identity = identity_of(tab);
    job->fingerprint = tab.doc_key;
    const json& chat = tab.ai_chat;
    // True when the last question had this very prompt and thinking is now on. Its two messages
    // are then left out of the history, so the model doesn't see its earlier answer.
    job->replace = think && chat.size() >= 2 && chat[chat.size() - 2].value("content", "") == p.prompt;
    size_t end = chat.size() - (job->replace ? 2 : 0);
    size_t keep = static_cast<size_t>(prompt_count({"history_messages"}));
    job->messages = json::array();
    // Sends only the newest messages: with 10 in the chat, a replacement and a limit of 6, `end`
    // is 8 and messages 2 to 7 go. The comparison stops the unsigned subtraction from wrapping.
    for (size_t i = end > keep ? end - keep : 0; i < end; ++i) job->messages.push_back(chat[i]);
  }
  // The new question must be the last message: send() rewrites that one when a card's shape goes
  // in words.
  job->messages.push_back({{"role", "user"}, {"content", p.prompt}});

  job->mode = mode;
  job->label = turn_label(mode, question, selection);
  job->question_prompt = p.prompt;
  job->provider_id = t.provider;
  job->provider = short_name(t.provider, t.base);
  job->row = t.row;
  job->base = t.base;
  job->key = t.key;
  job->relay = t.provider == "relay";
  job->pages = page_ranges(p.pages);
  job->partial = p.partial;
  job->think = think;
  json relay_cfg = job->relay ? settings._relay_cfg(t.base, code) : json();
  job->can_think = can_think(t.row, t.provider, job->model, relay_cfg);
  std::tie(job->kind, job->address) = route(t.row, t.base, job->model);
  job->system = prompt_text({"system"});
  // For Anthropic the document travels in a field of its own; for the others it is part of the
  // system text. run() has to repeat this whenever the document or the kind changes.
  if (job->kind != "anthropic") job->system += "\n\n" + p.doc;

  const std::string id = random_hex(12);
  {
    // Stored before the thread starts and the id is returned, so the first poll finds it.
    std::lock_guard hold(jobs_lock_);
    jobs_[id] = job;
  }
  bridge_._thread([this, job] { run(job); });
  return {{"job", id}, {"pages", job->pages}, {"partial", job->partial}, {"provider", job->provider}, {"model", job->model}};
}

// Runs on the job's thread. Failures of the request end up in `error` or as a cancelled stop, and
// the page learns of them by polling.
void AiMixin::run(const std::shared_ptr<Job>& job) {
  Job& j = *job;
  AiSettings& settings = AiSettings::of(bridge_);
  DocReader& reader = DocReader::of(bridge_);
  Plan& p = j.plan;
  const bool is_card = j.mode == "card";
  // Closing down counts as cancelling, so a long answer doesn't hold up the exit.
  auto cancel = [this, job] { return job->cancel.load() || bridge_.stopping(); };
  // Working copies, because a retry may change any of them.
  std::string model = j.model, kind = j.kind, address = j.address, system = j.system, doc = p.doc;
  Pictures pictures;
  bool read_locally = false, shape_in_words = false;
  json info;
  std::string stop;

  // Reads the picture pages one by one, then builds the document again from all the chosen pages.
  // It clears `pictures`, so later requests send text alone. Callers must rebuild `system`
  // afterwards where it carries the document.
  auto read_here = [&] {
    std::string all;
    const size_t count = p.pic_pages.size();
    for (size_t k = 0; k < count; ++k) {
      if (cancel()) throw Cancelled();
      const int i = p.pic_pages[k];
      j.set_progress("Reading page " + std::to_string(i + 1) + " on this PC (" + std::to_string(k + 1) + " of " +
                     std::to_string(count) + ")\u2026");
      std::string text;
      try {
        text = reader._ocr_page(i, cancel);
      } catch (const ProgramStopped&) {
        // A reader stopped midway is treated as a cancelled job, not as a failed one.
        throw Cancelled();
      }
      p.texts[static_cast<size_t>(i)] = text;
      all += text;
    }
    j.set_progress("");
    // One readable page is enough to go on; this is for when none of the pictures gave any text.
    if (blank(all)) throw UserError(kNotReadable);
    doc = document_block(p.texts, p.pages, p.name);
    read_locally = true;
    pictures.clear();
  };

  // Throwing from the callback is what ends a stream midway. The text that came before stays in
  // the job.
  TextCallback on_text = [&](const std::string& piece) {
    if (cancel()) throw Cancelled();
    std::lock_guard hold(j.lock);
    if (!j.first_s) j.first_s = rounded(j.seconds(), 2);
    j.text += piece;
  };

  auto send = [&](bool think, bool with_shape, const std::string& via_kind, const std::string& via_address) {
    json messages = j.messages;
    // Changes a copy of the messages, so the turn that is kept still has the plain prompt.
    if (is_card && shape_in_words)
      messages.back()["content"] =
          j.question_prompt + "\n\nThe JSON, in exactly this shape:\n" + letter_card::card_shape();
    std::optional<int> cap;
    if (is_card) cap = static_cast<int>(prompt_count({"card", "answer_tokens"}));
    const json schema = is_card ? prompt({"card", "schema"}) : json();
    if (via_kind == "anthropic") {
      ClaudeRequest r;
      r.key = j.key.value_or("");
      r.model = model;
      r.base = via_address;
      r.system = prompt_text({"system"});
      r.document = doc;
      r.messages = messages;
      r.on_text = on_text;
      r.cancel = cancel;
      r.relay = j.relay;
      r.pictures = pictures;
      r.think = think;
      r.answer_cap = cap;
      // The shape is given either as a fixed schema or in words, not both.
      if (is_card && with_shape && !shape_in_words) r.answer_shape = {{"type", "json_schema"}, {"schema", schema}};
      return stream_claude(r);
    }
    ChatRequest r;
    r.base = via_address;
    r.key = j.key;
    r.model = model;
    r.system = system;
    r.messages = messages;
    r.on_text = on_text;
    r.cancel = cancel;
    r.provider = j.provider_id;
    r.pictures = pictures;
    r.think = think;
    r.answer_cap = cap;
    if (is_card && with_shape && !shape_in_words)
      r.answer_shape = {{"type", "json_schema"},
                        {"json_schema", {{"name", "letter_card"}, {"strict", true}, {"schema", schema}}}};
    return stream_openai(r);
  };

  // Pieces are appended as they come, so what a failed try left must go before the next one
  // starts, along with its time to the first piece.
  auto drop_text = [&] {
    std::lock_guard hold(j.lock);
    j.text.clear();
    j.first_s.reset();
  };

  // Sends, and on certain refusals changes one thing and sends again. Each change is made at most
  // once in a call, so the loop ends: a second refusal of the same sort is thrown on to run().
  auto attempt = [&](bool think) {
    int changes = 0;
    for (;;) {
      try {
        return send(think, true, kind, address);
      } catch (const FormatRefused&) {
        if (!is_card || shape_in_words) throw;
        shape_in_words = true;
        drop_text();
      } catch (const RelayModelChanged&) {
        // The settings and target are read afresh for the same provider, and model, kind and
        // address follow from them together.
        if (changes++ > 0) throw;
        json cfg = settings._ai_cfg();
        Target t = settings._ai_target(cfg, j.provider_id, true, true);
        const std::string code = t.key.value_or("");
        std::string next = settings._picture_model(t.row, t.base, code, t.model, !pictures.empty());
        auto [next_kind, next_address] = route(t.row, t.base, next);
        // Leaving the Anthropic form, the document must move into the system text. The other way
        // needs nothing, as send() then passes the document separately.
        if (next_kind != "anthropic" && kind == "anthropic") system = prompt_text({"system"}) + "\n\n" + doc;
        model = next;
        kind = next_kind;
        address = next_address;
        // ai_status reads the model's name from another thread.
        std::lock_guard hold(j.lock);
        j.model = model;
      } catch (const PicturesRefused&) {
        // The order matters: reading the pages changes `doc`, and the system text is built from
        // it. An exception from the send below leaves attempt(), since these handlers don't catch
        // one another's.
        drop_text();
        read_here();
        system = prompt_text({"system"}) + "\n\n" + doc;
        // The shape goes in words: a service that refused pictures may refuse the fixed shape too.
        if (is_card) shape_in_words = true;
        auto [k, a] = route(j.row, j.base, model);
        (void)k;
        return send(think, false, "openai", a);
      }
    }
  };

  try {
    if (!p.pic_pages.empty()) {
      if (j.can_pictures) {
        const size_t n = p.pic_pages.size();
        j.set_progress("Preparing " + std::to_string(n) + (n > 1 ? " page pictures\u2026" : " page picture\u2026"));
        for (int i : p.pic_pages) {
          // Making a picture takes time, so cancelling is checked before each page.
          if (cancel()) throw Cancelled();
          pictures.emplace_back(i, reader._page_jpeg(i));
        }
        j.set_progress("Reading the pages\u2026");
      } else {
        read_here();
        // ai_ask built this text when only the text pages were known; without rebuilding it, the
        // pages just read would not be sent.
        if (kind != "anthropic") system = prompt_text({"system"}) + "\n\n" + doc;
      }
    }
    info = attempt(j.think);
    // A missing or null reason becomes "", which counts as neither cut short nor cancelled.
    stop = info.value("stop", json()).is_string() ? info["stop"].get<std::string>() : "";
    bool nothing;
    {
      std::lock_guard hold(j.lock);
      nothing = j.text.empty();
    }
    // Thinking can use up the whole answer allowance and leave no text. Only then is the question
    // sent again without it; an answer that was cut partway is kept.
    if (j.think && nothing && cut_short(stop)) {
      {
        std::lock_guard hold(j.lock);
        j.retried = true;
        j.progress = "That needed too much thinking - answering without it\u2026";
      }
      info = attempt(false);
      stop = info.value("stop", json()).is_string() ? info["stop"].get<std::string>() : "";
    }
    std::string answer;
    {
      std::lock_guard hold(j.lock);
      j.stop = stop;
      j.info = info;
      j.progress.clear();
      answer = j.text;
    }
    json card;
    if (is_card && !blank(answer)) {
      // Half a card can't be parsed, so it is an error. In the other modes a cut answer is kept
      // and ai_status reports it as truncated.
      if (cut_short(stop)) throw UserError(j.provider + "'s answer was cut short. Try again.");
      try {
        // `p.texts` includes the text of pages read on this PC, if any were.
        card = letter_card::normalise(letter_card::parse(answer), p.texts);
      } catch (const letter_card::NotJson&) {
        throw UserError(j.provider + " didn't answer in the expected form. Try again.");
      }
      std::lock_guard hold(j.lock);
      j.card = card;
    }
    if (!blank(answer)) {
      json turn = {{"mode", j.mode},       {"label", j.label},   {"prompt", j.question_prompt},
                   {"answer", answer},     {"pages", j.pages},   {"partial", j.partial},
                   {"provider", j.provider}, {"think", j.think}, {"at", static_cast<long>(std::time(nullptr))}};
      if (is_card) turn["card"] = card;
      // Called without the job's lock, because it waits for the Bridge's lock and polling must go
      // on meanwhile.
      keep_turn(j, turn);
    } else {
      std::lock_guard hold(j.lock);
      j.error = empty_answer_message(stop.empty() ? std::nullopt : std::optional<std::string>(stop), j.provider,
                                     j.relay, read_locally);
    }
  } catch (const Cancelled&) {
    // Not an error: the text so far can still be shown, but the turn isn't added to the
    // conversation.
    std::lock_guard hold(j.lock);
    j.stop = "cancelled";
    j.progress.clear();
  } catch (const UserError& e) {
    std::lock_guard hold(j.lock);
    j.error = e.what();
    j.progress.clear();
  } catch (const std::exception& e) {
    // The details go to the log and the page gets a general sentence. The more specific handlers
    // have to stand before this one.
    log::error(std::string("AI request failed:\n") + typeid(e).name() + ": " + e.what());
    std::lock_guard hold(j.lock);
    j.error = kFailed;
    j.progress.clear();
  }

  // One hold for the closing values, so a poll that sees `done` also sees the final time and
  // error.
  std::lock_guard hold(j.lock);
  j.done = true;
  j.elapsed = j.seconds();
  // A count that is missing or isn't a number is logged as 0.
  auto number = [&](const char* k) {
    const json v = j.info.is_object() ? j.info.value(k, json()) : json();
    return v.is_number() ? std::to_string(v.get<long>()) : std::string("0");
  };
  // Counts and settings, not the words of the question or answer. `chars` counts characters, while
  // `answer` counts bytes.
  std::string line = "ai " + j.provider_id + " " + j.model + " mode=" + j.mode + " pages=" + j.pages +
                     " chars=" + std::to_string(p.chars) + " stop=" + j.stop + " answer=" + std::to_string(j.text.size()) +
                     " think=" + (j.think ? "true" : "false") + " retried=" + (j.retried ? "true" : "false") +
                     " out_tokens=" + number("out_tokens") + " thinking_tokens=" + number("thinking_tokens") +
                     " thought_chars=" + number("thought_chars") + " read_locally=" + (read_locally ? "true" : "false");
  if (j.error && j.text.empty()) line += " empty";
  log::info(line);
}

void AiMixin::keep_turn(Job& j, const json& turn) {
  std::lock_guard hold(bridge_.lock());
  Tab& tab = *j.tab;
  json turns;
  // The tab still holds this document's conversation, so it is changed in memory and the result is
  // saved below.
  if (tab.ai_chat_doc.is_string() && tab.ai_chat_doc.get<std::string>() == j.identity) {
    // A turn is two messages in one list and one entry in the other; both must be removed to keep
    // the lists in step.
    if (j.replace && tab.ai_chat.size() >= 2) {
      tab.ai_chat.erase(tab.ai_chat.end() - 2, tab.ai_chat.end());
      if (!tab.ai_turns.empty()) tab.ai_turns.erase(tab.ai_turns.end() - 1);
    }
    tab.ai_chat.push_back({{"role", "user"}, {"content", j.question_prompt}});
    tab.ai_chat.push_back({{"role", "assistant"}, {"content", turn["answer"]}});
    tab.ai_turns.push_back(turn);
    turns = tab.ai_turns;
  } else if (j.fingerprint) {
    // The tab has moved on to another document, so the saved conversation is changed instead and
    // the tab is left alone.
    turns = bridge_._memory().load_chat(j.fingerprint);
    // The saved list may have changed since the question was asked, so the last turn goes only if
    // it has the same prompt.
    if (j.replace && !turns.empty() && turns.back().value("prompt", "") == j.question_prompt) turns.erase(turns.end() - 1);
    turns.push_back(turn);
  }
  if (!j.fingerprint) return;
  // A failed save is only logged, so it doesn't turn a finished answer into an error.
  try {
    bridge_._memory().save_chat(j.fingerprint, turns);
  } catch (const std::exception& e) {
    log::error(std::string("keep conversation: ") + e.what());
  }
}

// ---- the job's record, the conversation and the calendar ----

json AiMixin::ai_status(std::string id) {
  std::shared_ptr<Job> job = job_of(jobs_lock_, jobs_, id, "That answer is no longer available.");
  // One hold for the whole record, so text, progress and `done` belong to the same moment. `text`
  // is everything so far, not just what is new since the last poll.
  std::lock_guard hold(job->lock);
  json out = {{"text", job->text},
              {"done", job->done},
              {"problem", job->error ? json(*job->error) : json(nullptr)},
              {"pages", job->pages},
              {"partial", job->partial},
              {"provider", job->provider},
              {"model", job->model},
              {"first_s", job->first_s ? json(*job->first_s) : json(nullptr)},
              {"truncated", cut_short(job->stop)},
              {"cancelled", job->stop == "cancelled"},
              {"progress", job->progress},
              {"think", job->think},
              {"retried", job->retried},
              {"can_think", job->can_think}};
  if (!job->card.is_null()) out["card"] = job->card;
  if (job->done) out["elapsed_s"] = rounded(job->elapsed, 1);
  return out;
}

json AiMixin::ai_cancel(std::string id) {
  // The thread notices at its next check, so ai_status may show the job unfinished for a little
  // longer.
  cancel_job(jobs_lock_, jobs_, id);
  return {{"ok", true}};
}

json AiMixin::ai_history() {
  std::lock_guard hold(bridge_.lock());
  Tab& t = bridge_.tab();
  if (!t.model) return {{"turns", json::array()}, {"kept", false}};
  _ai_conversation();
  json turns = json::array();
  for (const auto& turn : t.ai_turns) {
    if (!turn.is_object()) continue;
    json one = json::object();
    // Fields that a saved turn lacks are given as null, so each turn has the same keys. The prompt
    // isn't passed on.
    for (const char* k : {"mode", "label", "answer", "pages", "partial", "provider", "think", "at"})
      one[k] = turn.contains(k) ? turn[k] : json(nullptr);
    if (turn.value("mode", "") == "card" && turn.contains("card") && turn["card"].is_object()) one["card"] = turn["card"];
    turns.push_back(one);
  }
  return {{"turns", turns}, {"kept", t.doc_key.has_value()}};
}

json AiMixin::ai_reset_chat() {
  std::lock_guard hold(bridge_.lock());
  Tab& t = bridge_.tab();
  t.ai_chat = json::array();
  t.ai_turns = json::array();
  // Marks the empty conversation as this document's, so _ai_conversation() doesn't load the old
  // one again.
  t.ai_chat_doc = t.model ? json(identity_of(t)) : json(nullptr);
  bridge_._memory().forget_chat(t.doc_key);
  return {{"ok", true}};
}

json AiMixin::ai_card_calendar(json card) {
  // The card is passed in by the caller, so the type is checked at each level before use, and the
  // date must be a real one.
  const json deadline = card.is_object() ? card.value("deadline", json()) : json();
  if (!deadline.is_object() || !letter_card::real_date(deadline.value("date", json("")).is_string()
                                                           ? deadline["date"].get<std::string>()
                                                           : ""))
    throw UserError("This letter has no deadline to add.");
  std::string name = "Document.pdf";
  {
    std::lock_guard hold(bridge_.lock());
    Tab& t = bridge_.tab();
    // The target's name is preferred to the source's; with neither, the default above stays.
    if (t.target) name = fs::path(*t.target).filename().string();
    else if (t.source) name = fs::path(*t.source).filename().string();
  }
  const std::string text = letter_card::calendar_file(card, name);
  // "Rent.pdf" gives "Rent - deadline.ics". The file must be written in full before the shell is
  // asked to open it.
  fs::path file = private_temp_folder("velmorant-calendar-") / (calendar_stem(name) + " - deadline.ics");
  write_private_file(file, text);
  ShellOps* shell = bridge_.feature<ShellOps>();
  if (!shell) throw std::logic_error("the Bridge has no shell");
  shell->open_external(file.string());
  return {{"ok", true}, {"path", file.string()}};
}

}  // namespace vm::ai
