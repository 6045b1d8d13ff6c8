// The "Pull out data" job: the document's parts go to the AI a few at a time through the part
// sender, the answers are tidied and joined in page order, a second look is taken at pages
// whose figures seem missed (everything in it), and the checks and coverage warnings are added.
#include <algorithm>
#include <chrono>
#include <set>
#include <typeinfo>

#include "ai/bridge_extract.h"
#include "ai/checks.h"
#include "ai/clients.h"
#include "ai/coverage.h"
#include "ai/doc_reader.h"
#include "ai/errors.h"
#include "ai/everything.h"
#include "ai/extract_plan.h"
#include "ai/extract_templates.h"
#include "ai/job_table.h"
#include "ai/page_text.h"
#include "ai/prompts.h"
#include "ai/providers.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/page_texts.h"
#include "frame/programs.h"
#include "frame/settings.h"

namespace vm::ai {

namespace {

constexpr double kTimeout = 300;
constexpr const char* kFailed = "Pulling out the data failed. Details were saved to the log file.";

bool blank(const std::string& s) { return trim(s).empty(); }
// The two kinds of service name the same stop differently: "length" comes from the chat clients
// and "max_tokens" from the Claude one. Either means the answer ended at its cap.
bool cut_short(const std::string& stop) { return stop == "length" || stop == "max_tokens"; }

// The caller's problem text has to be a finished sentence, because "What was read is below."
// follows it directly.
std::string stopped_note(const std::vector<int>& unread, const std::string& problem) {
  return std::string("Stopped before reading ") + (unread.size() == 1 ? "page " : "pages ") + page_ranges(unread) + " - " +
         problem + " What was read is below.";
}

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }

}  // namespace

// One extraction, shared by the thread that runs it, the workers that ask about its parts and the
// page that polls its status. Parts go from the plan into the sender's queue, answers come back
// into `answers` and `second`, and finish() turns them into `results`. The job table and the
// running thread each hold a shared pointer to it.
struct ExtractMixin::Job {
  Job(std::function<bool()> stop, Clock c) : sender(std::move(stop), std::move(c)) {}
  // Atomic because the sender's cancelled callback reads it without taking the lock.
  std::atomic<bool> cancel = false;
  PartSender sender;  // its lock guards the record and the state below

  // The record.
  bool done = false;
  std::string progress = "Starting\u2026";
  // `result` is the first entry of `results`; both stay null until finish() has succeeded.
  json result = nullptr, results = nullptr, problem = nullptr;
  int part = 0, parts = 0;
  bool cancelled = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // The working state.
  bool shape_in_prompt = false, again = false, see = false;
  // Vectors compare by their first differing page, so {0, 1} sorts before {2, 3} even when the
  // later part was answered first.
  std::map<std::vector<int>, json> answers;  // by the part's pages: page order
  std::map<int, json> second;                // second readings by page
  std::set<int> too_long;
  std::vector<std::string> texts;            // pages read here are written in

  // Fixed at the start.
  json t;
  std::string tid;
  bool every = false;
  std::vector<Part> plan;
  std::set<int> pics;
  std::string name;
  int page_count = 0;
  std::string system, service;
  // Its model is the one chosen at the start. The one in use is sender.model, which can change
  // while the job runs.
  Target target;
  bool relay = false;
  Headers headers;
  size_t workers = 1;
  long answer_tokens = 0;
  std::string effort;
  std::shared_ptr<Tab> tab;

  // Step 5's progress line. Under the lock.
  void progress_line() {
    const PartSender& s = sender;
    // The total is worked out afresh at each call. With 2 done and 3 left it is 5 and the part
    // shown is 3; with 5 done and none left, the minimum keeps the part at 5 instead of 6.
    const int total = s.done + s.left;
    part = std::min(total, s.done + 1);
    parts = total;
    std::vector<int> pages = s.in_flight();
    // With nothing in flight the previous line stays, so the page doesn't show an empty list of
    // pages.
    if (pages.empty()) return;
    progress = std::string(again ? "Looking again at" : "Reading") + (pages.size() > 1 ? " pages " : " page ") +
               page_ranges(pages) +
               (total > 1 ? " (" + std::to_string(s.done) + " of " + std::to_string(total) + " parts read)" : "") +
               "\u2026";
  }
  // Takes the lock itself, unlike progress_line(), so call it with the lock released.
  void set_progress(const std::string& line) {
    std::lock_guard hold(sender.lock);
    progress = line;
  }
  // Copies the answers in page order. It takes no lock, so the caller must hold it.
  std::vector<json> answers_in_order() const {
    std::vector<json> out;
    for (const auto& [pages, a] : answers) out.push_back(a);
    return out;
  }
};

json ExtractMixin::extract_start(std::string tid, json own) {
  AiSettings& settings = AiSettings::of(bridge_);
  DocReader& reader = DocReader::of(bridge_);
  json cfg = settings._ai_cfg();
  if (cfg.value("enabled", false) != true) throw UserError("The AI assistant is switched off. Turn it on in Settings.");
  json t = template_for(tid, own);
  PageTexts pt;
  std::vector<int> pic_list;
  std::shared_ptr<Tab> tab;
  PageTextStore::of(bridge_).texts();  // the long part, outside the lock
  {
    // Texts, picture pages and tab are taken under one hold of the lock, so that all three belong
    // to the same document.
    std::lock_guard hold(bridge_.lock());
    pt = reader._texts();
    pic_list = reader._picture_pages(pt.texts);
    tab = bridge_.current_tab();
  }
  const bool any_text = std::any_of(pt.texts.begin(), pt.texts.end(), [](const std::string& s) { return !blank(s); });
  if (!any_text && pic_list.empty()) throw UserError("This document has no text or pictures of text to read.");

  // Starting counts as agreeing to send the document to this service.
  const std::string provider = text_of(cfg["provider"]);
  // Saves only when the agreement isn't recorded yet. If there is no consent entry at all, the
  // assignment below creates the object.
  if (!provider.empty() && preset(provider) && !(cfg["consent"].is_object() && cfg["consent"].value(provider, false) == true)) {
    cfg["consent"][provider] = true;
    settings._ai_save(cfg);
  }
  ExtractTarget x = _extract_target(!pic_list.empty(), false, true);
  const Target& target = x.target;
  const std::string code = target.key.value_or("");

  auto job = std::make_shared<Job>(nullptr, clock);
  Job& j = *job;
  // Set after construction because the callback needs the job's own flag. It captures a raw
  // pointer: the callback is stored inside the job, and a shared pointer there would keep the job
  // alive for good.
  j.sender.cancelled = [this, raw = job.get()] { return raw->cancel.load() || bridge_.stopping(); };
  j.t = t;
  // The template's own id wins over the one asked for, and it decides whether this is an "all"
  // job.
  j.tid = t.value("id", tid);
  j.every = j.tid == "all";
  j.texts = std::move(pt.texts);
  j.name = std::move(pt.name);
  j.page_count = static_cast<int>(j.texts.size());
  j.pics = std::set<int>(pic_list.begin(), pic_list.end());
  // Pictures are sent only if the document has picture pages, the model can see and the relay
  // check agrees. Otherwise read_here() turns those pages into text before they are asked about.
  j.see = !j.pics.empty() && can_see_pictures(target.row, target.provider, target.model) &&
          settings._relay_pictures_ok(target.row, target.base, code);
  j.plan = plan_parts(j.texts, j.pics, t);
  j.parts = static_cast<int>(j.plan.size());
  // run() only fills the queue and never sets this count, so it has to cover the parts of both
  // waves from the beginning.
  j.sender.left = j.parts;
  j.sender.model = target.model;
  j.target = target;
  j.relay = target.row.value("kind", "") == "relay";
  if (j.relay) j.headers.emplace_back(kRelayJobHeader, "extract");
  j.system = j.every ? prompt_text({"extract", "all", "system"}) : prompt_text({"extract", "system"});
  j.service = short_name(target.provider, target.base);
  const json& section = prompt({"extract"});
  // A missing or non-numeric setting counts as 4; at_once() then settles the number for this
  // service.
  const json wanted = section.value("at_once", json(4));
  j.workers = static_cast<size_t>(at_once(target.provider, target.base, wanted.is_number() ? wanted.get<int>() : 4));
  j.answer_tokens = prompt_count({"extract", "answer_tokens"});
  j.effort = section.value("effort", json("medium")).is_string() ? section["effort"].get<std::string>() : "medium";
  if (j.effort.empty()) j.effort = "medium";
  j.tab = tab;

  const std::string id = random_hex(12);
  {
    // The job is in the table before its thread starts and before the id is returned, so the first
    // status call can find it.
    std::lock_guard hold(xjobs_lock_);
    xjobs_[id] = job;
  }
  // The thread's own shared pointer keeps the job alive until run() returns, even if the table
  // lets go of it.
  bridge_._thread([this, job] { run(job); });
  return {{"job", id}, {"parts", j.parts}, {"provider", j.service}, {"model", target.model}};
}

json ExtractMixin::extract_status(std::string job_id) {
  std::shared_ptr<Job> job = job_of(xjobs_lock_, xjobs_, job_id, "That job is no longer available.");
  // One hold of the lock for the whole record: run() sets `problem`, `cancelled` and `done`
  // together, so a reader never sees a finished job without its outcome.
  std::lock_guard hold(job->sender.lock);
  return {{"done", job->done},
          {"progress", job->progress},
          {"result", job->result},
          {"results", job->results},
          {"problem", job->problem},
          {"part", job->part},
          {"parts", job->parts},
          {"cancelled", job->cancelled ? json(true) : json(nullptr)}};
}

json ExtractMixin::extract_cancel(std::string job_id) {
  cancel_job(xjobs_lock_, xjobs_, job_id);
  return {{"ok", true}};
}

// ---- one part ----

void ExtractMixin::read_here(Job& j, const std::vector<int>& pages) {
  // Fills in the words of picture pages that won't be sent as pictures. Pages that already have
  // text are skipped, so calling it again after a retry costs little. The lock is released while a
  // page is being read, so other workers and status calls aren't held up by it.
  DocReader& reader = DocReader::of(bridge_);
  for (int p : pages) {
    bool need;
    {
      std::lock_guard hold(j.sender.lock);
      need = j.pics.count(p) && !j.see && blank(j.texts[static_cast<size_t>(p)]);
    }
    if (!need) continue;
    j.set_progress("Reading page " + std::to_string(p + 1) + " on this computer\u2026");
    std::string text;
    try {
      text = reader._ocr_page(p, j.sender.cancelled);
    } catch (const ProgramStopped&) {
      throw Cancelled();
    }
    std::lock_guard hold(j.sender.lock);
    j.texts[static_cast<size_t>(p)] = text;
  }
}

json ExtractMixin::ask(Job& j, const std::vector<int>& pages, const json& known) {
  // Asks about one item and returns its tidied answer. Several workers can be in here at once.
  // When the service refuses something, the change is first recorded in the job and then the loop
  // builds the request again, so parts asked later start with what was learned.
  DocReader& reader = DocReader::of(bridge_);
  read_here(j, pages);
  Pictures pictures;
  bool pictures_for = false;  // whether `pictures` were made for the pages as sent now
  for (;;) {
    bool see, shape, again;
    std::string model;
    std::vector<std::string> texts;
    {
      // A fresh snapshot for each attempt, since this worker or another may have changed the
      // model, the format or the use of pictures. The request is then built without holding the
      // lock.
      std::lock_guard hold(j.sender.lock);
      see = j.see;
      shape = j.shape_in_prompt;
      again = j.again;
      model = j.sender.model;
      texts = j.texts;
    }
    std::vector<int> as_text;
    // For pages 3, 4 and 5 with 4 a picture page: when pictures are sent, 3 and 5 go as text and 4
    // as an image; otherwise all three go as text.
    for (int p : pages)
      if (!(see && j.pics.count(p))) as_text.push_back(p);
    const std::string doc = as_text.empty() ? "" : document_block(texts, as_text, j.name);
    if (!see) pictures.clear();
    else if (!pictures_for) {
      for (int p : pages)
        if (j.pics.count(p)) pictures.emplace_back(p, reader._page_jpeg(p));
      pictures_for = true;
    }
    const std::string message = prompt(j.t, pages, j.page_count, shape, known, again);
    // Null means the shape is described in the prompt instead, and both requests below then leave
    // answer_shape unset.
    const json shape_json = shape ? json() : json(j.every ? schema_all() : schema(j.t));
    // Worked out inside the loop because the route depends on the model, which can change between
    // attempts.
    const auto [kind, address] = route(j.target.row, j.target.base, model);
    // Declared inside the loop so that a retry doesn't append to the pieces of an abandoned
    // answer.
    std::string text;
    TextCallback on_text = [&](const std::string& piece) {
      // Throwing from the callback breaks off an answer that is still streaming in, so a cancel
      // needn't wait for its end.
      if (j.sender.cancelled()) throw Cancelled();
      text += piece;
    };
    const json messages = json::array({{{"role", "user"}, {"content", message}}});
    json info;
    try {
      if (kind == "anthropic") {
        ClaudeRequest r;
        r.key = j.target.key.value_or("");
        r.model = model;
        r.base = address;
        r.system = j.system;
        r.document = doc;
        r.messages = messages;
        r.on_text = on_text;
        r.cancel = j.sender.cancelled;
        r.timeout = kTimeout;
        r.relay = j.relay;
        r.pictures = pictures;
        if (!shape_json.is_null()) r.answer_shape = {{"type", "json_schema"}, {"schema", shape_json}};
        r.answer_cap = static_cast<int>(j.answer_tokens);
        r.effort = j.effort;
        r.extra_headers = j.headers;
        info = stream_claude(r);
      } else {
        ChatRequest r;
        r.base = address;
        r.key = j.target.key;
        r.model = model;
        // The document's words go after the instructions in the system text here, while the Claude
        // request has a field of its own for them.
        r.system = doc.empty() ? j.system : j.system + "\n\n" + doc;
        r.messages = messages;
        r.on_text = on_text;
        r.cancel = j.sender.cancelled;
        r.provider = j.target.provider;
        r.timeout = kTimeout;
        r.pictures = pictures;
        if (!shape_json.is_null())
          r.answer_shape = {{"type", "json_schema"},
                            {"json_schema", {{"name", "pulled_out"}, {"strict", true}, {"schema", shape_json}}}};
        r.answer_cap = static_cast<int>(j.answer_tokens);
        r.extra_headers = j.headers;
        info = stream_openai(r);
      }
    } catch (const FormatRefused&) {
      // If the shape was already in the prompt there is nothing left to fall back to, so the
      // refusal ends the item. Otherwise the switch holds for the rest of the job, second look
      // included.
      if (shape) throw;
      std::lock_guard hold(j.sender.lock);
      j.shape_in_prompt = true;
      continue;
    } catch (const RelayModelChanged&) {
      // The next pass reads the new name from sender.model.
      j.sender.model_changed(model, [&] { return _extract_target(!j.pics.empty(), true, true).target.model; });
      continue;
    } catch (const PicturesRefused&) {
      // The service takes no pictures: read them here, now and for the rest of the job.
      {
        std::lock_guard hold(j.sender.lock);
        j.see = false;
      }
      // Called after the block above has released the lock, because read_here() takes it too. With
      // `see` off, the picture pages of this item now count as needing text.
      read_here(j, pages);
      continue;
    }
    const std::string stop = text_of(info.value("stop", json()));
    // Tested before parsing: an answer cut off at the cap is likely to be broken JSON and would
    // otherwise be reported as having the wrong form.
    if (cut_short(stop)) throw TooLong();
    json answer;
    try {
      answer = parse_answer(text);
    } catch (const ValueError&) {
      // An empty answer to a request that carried the shape gets its own message, built from the
      // stop reason. Other unreadable answers get the general one.
      if (blank(text) && !shape)
        throw UserError(empty_answer_message(stop.empty() ? std::nullopt : std::optional<std::string>(stop), j.service,
                                             j.relay, false));
      throw UserError(j.service + " didn't answer in the expected form. Try again.");
    }
    return j.every ? normalise_all(answer, pages) : normalise(j.t, answer, pages);
  }
}

// ---- the run ----

namespace {

// Pages that were answered for and aren't picture pages, ascending and without repeats. Answers
// for {0, 1} and {2} with page 1 a picture give {0, 2}. The coverage checks compare against these
// pages, so words read from pictures aren't used to judge the answers.
std::vector<int> text_pages_read(const std::map<std::vector<int>, json>& answers, const std::set<int>& pics) {
  std::set<int> read;
  for (const auto& [pages, a] : answers)
    for (int p : pages)
      if (!pics.count(p)) read.insert(p);
  return {read.begin(), read.end()};
}

}  // namespace

json ExtractMixin::second_look(Job& j, std::vector<std::pair<std::vector<int>, json>>& parts,
                               const std::vector<int>& text_read) {
  // Compares the first reading with the tables found on the pages and with their words, then asks
  // again about pages where figures seem missed. Returns null if no page needs it, otherwise an
  // array of answers that replaces the first ones.
  std::vector<json> first;
  for (const auto& [pages, a] : parts) first.push_back(a);
  std::vector<std::string> texts;
  {
    std::lock_guard hold(j.sender.lock);
    texts = j.texts;
  }
  const json flags = missed(expand_all(merge_all(first)), _finder_tables(text_read), texts, text_read);
  const std::vector<int> again = second_look_pages(flags, text_read);
  if (again.empty()) return nullptr;
  {
    std::lock_guard hold(j.sender.lock);
    j.progress = std::string("Looking again at ") + (again.size() > 1 ? "pages " : "page ") + page_ranges(again) + "\u2026";
    j.again = true;
    // The counters start over so that progress is counted in pages of this round: three pages
    // begin at 0 of 3.
    j.sender.done = 0;
    j.sender.left = static_cast<int>(again.size());
    j.sender.waits = 0;
    // One page per item, which is why the answers below can be stored under item.front().
    for (int p : again) j.sender.queue.push_back({p});
  }
  const json known = known_tables(first);
  PartSender::Hooks hooks;
  // `known` is captured by reference and must outlive the run below.
  hooks.ask = [this, &j, &known](const PartSender::Item& item) { return ask(j, item, known); };
  hooks.answered = [&j](const PartSender::Item& item, json&& a) { j.second[item.front()] = std::move(a); };
  hooks.progress = [&j] { j.progress_line(); };
  hooks.waiting = [&j] {
    j.progress = "Waiting a moment - " + j.service + " takes only so many requests a minute (" +
                 std::to_string(j.sender.done) + " of " + std::to_string(j.sender.done + j.sender.left) + " parts read)\u2026";
  };
  // No more workers than pages: with 4 allowed and 2 pages to read, 2 are started. Each works
  // pinned to the tab the job was started from.
  j.sender.run(hooks, std::min(j.workers, again.size()),
               [this, &j](const std::function<void()>& fn) { bridge_._pinned(fn, j.tab); });
  std::map<int, json> second;
  {
    std::lock_guard hold(j.sender.lock);
    // A failed second look doesn't fail the job. The error is logged and cleared; left in place,
    // finish() would take it for a stop in the first reading.
    if (j.sender.error) {
      try {
        std::rethrow_exception(j.sender.error);
      } catch (const std::exception& e) {
        log::info(std::string("extract: second look stopped - ") + e.what());
      }
      j.sender.error = nullptr;
    }
    // Pages still waiting after an error are dropped, and the first reading stands for them.
    j.sender.queue.clear();
    second = j.second;
  }
  if (j.sender.cancelled()) throw Cancelled();
  log::info("extract: second look at pages " + page_ranges(again) + ", " + std::to_string(second.size()) + " read again");
  std::vector<json> spliced = splice(parts, second, texts);
  return json(spliced);
}

void ExtractMixin::run(const std::shared_ptr<Job>& job) {
  Job& j = *job;
  std::vector<int> text_read;
  auto ended = run_job("pull out data", kFailed, [&] {
    std::vector<std::vector<Part>> waves;
    // For an "all" job the first part goes alone, so that the tables found in it can be described
    // to the parts after it. Five parts become waves of 1 and 4; other templates send all five in
    // one wave.
    if (j.every && j.plan.size() > 1) waves = {{j.plan.front()}, {j.plan.begin() + 1, j.plan.end()}};
    else waves = {j.plan};
    for (size_t w = 0; w < waves.size(); ++w) {
      json known;
      {
        std::lock_guard hold(j.sender.lock);
        // An error or a cancel in the first wave leaves the second one unqueued. What was answered
        // so far still goes on to finish() unless the job was cancelled.
        if (j.sender.stopped()) break;
        for (const auto& p : waves[w]) j.sender.queue.push_back(p);
        // Worked out once, so all parts of the second wave are told about the same tables.
        if (j.every && w > 0) known = known_tables(j.answers_in_order());
      }
      PartSender::Hooks hooks;
      hooks.ask = [this, &j, known](const PartSender::Item& item) {
        json k = known;
        // In the first wave nothing was prepared, so the known tables come from whatever has been
        // answered by now. The lock is released before ask(), which takes it itself.
        if (k.is_null() && j.every) {
          std::lock_guard hold(j.sender.lock);
          k = known_tables(j.answers_in_order());
        }
        return ask(j, item, k);
      };
      // These hooks change the job's state without taking the lock themselves.
      hooks.answered = [&j](const PartSender::Item& item, json&& a) { j.answers[item] = std::move(a); };
      hooks.too_long = [&j](const PartSender::Item& item) { j.too_long.insert(item.front()); };
      hooks.progress = [&j] { j.progress_line(); };
      hooks.waiting = [&j] {
        j.progress = "Waiting a moment - " + j.service + " takes only so many requests a minute (" +
                     std::to_string(j.sender.done) + " of " + std::to_string(j.sender.done + j.sender.left) +
                     " parts read)\u2026";
      };
      const size_t workers = j.every && w == 0 && j.plan.size() > 1 ? 1 : j.workers;
      j.sender.run(hooks, workers, [this, &j](const std::function<void()>& fn) { bridge_._pinned(fn, j.tab); });
    }
    if (j.sender.cancelled()) throw Cancelled();

    std::vector<std::pair<std::vector<int>, json>> parts;
    bool failed;
    {
      std::lock_guard hold(j.sender.lock);
      for (const auto& [pages, a] : j.answers) parts.emplace_back(pages, a);
      text_read = text_pages_read(j.answers, j.pics);
      // After an error the second look is skipped and the error stays in the sender, where
      // finish() turns it into a note or a failure.
      failed = j.sender.error != nullptr;
    }
    std::vector<json> answers;
    json spliced;
    if (j.every && !text_read.empty() && !failed) spliced = second_look(j, parts, text_read);
    // A null from second_look() leaves the first answers as they are.
    if (spliced.is_array()) answers = spliced.get<std::vector<json>>();
    else
      for (auto& [pages, a] : parts) answers.push_back(std::move(a));
    finish(j, std::move(answers), text_read);
  });
  // Held to the end of the function, so status calls see the outcome, the cleared progress line
  // and `done` at once.
  std::lock_guard hold(j.sender.lock);
  if (ended) {
    j.problem = ended->problem;
    j.cancelled = ended->stopped;
  }
  j.done = true;
  j.progress.clear();
  size_t rows = 0, warned = 0;
  if (j.results.is_array())
    for (const auto& r : j.results) rows += r.value("rows", json::array()).size();
  if (j.result.is_object()) warned = j.result.value("missed", json::array()).size();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - j.started).count();
  char took[32];
  std::snprintf(took, sizeof took, "%.1fs", seconds);
  log::info("extract " + j.service + " " + j.sender.model + " template=" + j.tid + " parts=" + std::to_string(j.plan.size()) +
            " at_once=" + std::to_string(j.workers) + " rows=" + std::to_string(rows) + " missed=" + std::to_string(warned) +
            " problem=" + (j.problem.is_null() ? "False" : "True") + " " + took);
}

void ExtractMixin::finish(Job& j, std::vector<json> parts, const std::vector<int>& text_read) {
  json problems = json::array();
  std::exception_ptr error;
  std::set<int> read;
  {
    std::lock_guard hold(j.sender.lock);
    for (int p : j.too_long)
      problems.push_back("Page " + std::to_string(p + 1) + " had more than fits in one answer - some rows from it may be missing.");
    error = j.sender.error;
    // Pages that were too long count as read, so they aren't also listed as never reached. With a
    // plan of {0, 1}, {2, 3}, {4}, an answer for {0, 1} and page 2 too long, the unread pages are
    // 3 and 4.
    for (const auto& [pages, a] : j.answers) read.insert(pages.begin(), pages.end());
    read.insert(j.too_long.begin(), j.too_long.end());
  }
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const FormatRefused&) {
      throw;
    } catch (const UserError& e) {
      // With nothing read the error becomes the job's outcome. With some parts read, the result is
      // kept and the error only adds a note about the unread pages.
      if (parts.empty()) throw;
      std::vector<int> unread;
      for (const auto& part : j.plan)
        for (int p : part)
          if (!read.count(p)) unread.push_back(p);
      if (!unread.empty()) problems.push_back(stopped_note(unread, e.what()));
    }
  }
  std::string model;
  {
    std::lock_guard hold(j.sender.lock);
    model = j.sender.model;
  }
  json results = json::array();
  if (j.every) {
    json res = merge_all(parts);
    // Notes about the run come before the doubts raised by the answers, so a reader meets the
    // missing pages first.
    json doubts = problems;
    for (const auto& d : res["doubts"]) doubts.push_back(d);
    res["doubts"] = doubts;
    results = expand_all(res);
    if (results.empty()) throw UserError(j.service + " found no tables or values to pull out of this document.");
    // Collected in a pass of its own, because the checks of each sheet below are given all the
    // "found" values, including those of later sheets.
    json found = json::array();
    for (const auto& r : results)
      if (r["template"].value("id", "") == "found") found.push_back({{"template", r["template"]}, {"rows", r["rows"]}});
    for (auto& r : results) {
      r["checks"] = checks(r["template"], r, found);
      r["provider"] = j.service;
      r["model"] = model;
      r["parts"] = parts.size();
    }
  } else {
    json res = merge(j.t, parts);
    json doubts = problems;
    for (const auto& d : res["doubts"]) doubts.push_back(d);
    res["doubts"] = doubts;
    res["template"] = j.t;
    res["checks"] = checks(j.t, res);
    res["provider"] = j.service;
    res["model"] = model;
    res["parts"] = parts.size();
    results.push_back(res);
  }
  // Skipped when no text page was read, as there would be no words to compare with. A cancel this
  // late only drops the warnings; the results are still stored.
  if ((j.every || j.tid == "bank_statement") && !text_read.empty() && !j.sender.cancelled()) {
    j.set_progress("Checking nothing was left out\u2026");
    std::vector<std::string> texts;
    {
      std::lock_guard hold(j.sender.lock);
      texts = j.texts;
    }
    json warnings = missed(results, _finder_tables(text_read), texts, text_read);
    for (const auto& w : not_printed(results, texts, text_read)) warnings.push_back(w);
    // There is at least one result here: an empty "all" job has thrown above, and other templates
    // add exactly one. The warnings for the whole document go on the first, which is also what
    // `result` returns.
    results[0]["missed"] = warnings;
  }
  std::lock_guard hold(j.sender.lock);
  j.results = results;
  j.result = results[0];
}

}  // namespace vm::ai
