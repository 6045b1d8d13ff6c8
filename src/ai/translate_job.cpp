/*
 * Translates chosen pages of the open document through the configured AI service, as a background
 * job that the panel polls. translate_start copies the texts and settings into a Job, decides
 * which pages need sending and starts run on a thread; run fills in cached pages, makes notes for
 * a consistent translation, and lets PartSender work through the rest with translate_page.
 * Finished pages go into cache_ for this run and, where the document has a memory key, into
 * lasting storage that recall reads back. Two locks are in play: tables_lock_ for the tables
 * across jobs and each job's sender lock for its changing state.
 */
#include "ai/translate_job.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <typeinfo>

#include "ai/doc_reader.h"
#include "ai/errors.h"
#include "ai/job_table.h"
#include "ai/page_text.h"
#include "ai/prompts.h"
#include "ai/providers.h"
#include "ai/translate_prompts.h"
#include "ai/translated_pdf.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "frame/docmemory.h"
#include "frame/helpers.h"
#include "frame/log.h"
#include "frame/page_texts.h"
#include "frame/paths.h"
#include "frame/programs.h"
#include "frame/settings.h"

namespace vm::ai {
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr const char* kSwitchedOff = "The AI assistant is switched off. Turn it on in Settings.";
constexpr const char* kOffNote = "Translate uses the AI assistant - turn it on in Settings, or paste an invitation in Ask.";
constexpr const char* kFailed = "The translation failed. Details were saved to the log file.";
constexpr const char* kNothing = "Nothing translated yet.";
constexpr const char* kCutShort = "[The translation of this page was cut short - it is too long for one answer.]";
// Used for the price estimate only when the relay's record gives no usable rate of its own.
constexpr double kUsdToGbp = 0.79;
constexpr double kPageTimeout = 180;
constexpr double kNotesTimeout = 120;

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }
bool blank(const std::string& s) { return trim(s).empty(); }
double seconds_since(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }

// This run's key of the tab's document: its file, else the model's path, else the model itself.
std::string run_key(const Tab& t) {
  if (t.source) return *t.source;
  if (t.model && !t.model->path.empty()) return t.model->path;
  // The address tells apart documents that have neither file nor path. It means nothing in a later
  // run, so this key serves the in-memory tables only; lasting storage goes by memory_key.
  return "model:" + std::to_string(reinterpret_cast<std::uintptr_t>(t.model.get()));
}

// std::hash need not give the same value in another run, so it keys the in-memory cache only;
// stored translations are matched by kept_hash.
size_t text_hash(const std::string& text) { return std::hash<std::string>{}(text); }

bool ends_with_suffix(const fs::path& p, const std::string& suffix) { return lower(p.extension().string()) == suffix; }

// Writes through the one writer; a failure is the sentence for the person.
void write_whole(const fs::path& file, const std::string& bytes) {
  try {
    write_file(file, bytes);
  } catch (const FileMissing& e) {
    throw UserError(could_not_save(file, e));
  } catch (const AccessDenied& e) {
    throw UserError(could_not_save(file, e));
  } catch (const std::system_error& e) {
    throw UserError(could_not_save(file, e));
  }
}

}  // namespace

// ---- names ----

std::string translation_title(const std::string& name) {
  std::string t = trim(name);
  if (t.empty()) return "Document";
  size_t dot = t.rfind('.');
  // Only a last part of one to five ASCII letters or digits counts as an extension.
  // "Contract_edited.pdf" has three characters after the dot and loses them, then loses "_edited"
  // below, leaving "Contract"; in "No. 5 draft" the part after the dot holds spaces, so the name
  // stays whole.
  if (dot != std::string::npos && dot + 1 < t.size() && t.size() - dot - 1 <= 5 &&
      std::all_of(t.begin() + static_cast<long>(dot) + 1, t.end(),
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 128; }))
    t.resize(dot);
  const std::string edited = "_edited";
  if (t.size() >= edited.size() && t.compare(t.size() - edited.size(), edited.size(), edited) == 0)
    t.resize(t.size() - edited.size());
  return t;
}

std::string translation_file_name(const std::string& name, const std::string& language) {
  std::string s = translation_title(name) + " - " + language;
  // Control characters and those that Windows forbids in file names become dashes. Bytes from 0x80
  // up pass unchanged, which keeps UTF-8 letters whole.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || std::string("\\/:*?\"<>|").find(c) != std::string::npos) c = '-';
  size_t a = s.find_first_not_of(" .");
  s = a == std::string::npos ? "" : s.substr(a, s.find_last_not_of(" .") - a + 1);
  if (s.empty()) s = "Translation";
  // The length limit applies before the extension is added, so ".pdf" is never cut off;
  // _translate_save_path relies on those last four characters.
  return first_chars(s, 150) + ".pdf";
}

// ---- the job's record ----

struct TranslateMixin::Entry {
  std::string text;
  // While this is false the text may be a partial answer that is still growing. An entry left
  // false after the job has ended holds the part that arrived before it stopped.
  bool done = false;
  bool empty = false;
};

struct TranslateMixin::Job {
  // The sender starts without a cancel test; translate_start sets it before the thread begins, as
  // the test needs the address of the finished Job.
  explicit Job(Clock c) : sender(nullptr, std::move(c)) {}
  std::atomic<bool> cancel = false;
  // Its lock guards everything below that changes; it holds the pages in flight, the model in
  // use, the pause and the busy count.
  PartSender sender;

  bool done = false;
  std::string progress = "Starting\u2026";
  std::optional<std::string> problem;
  std::map<int, Entry> pages;
  std::string language;
  bool cancelled = false;
  SteadyClock::time_point started = SteadyClock::now();

  std::string notes;
  bool see = false;              // picture pages go as pictures (false once the service refused them)
  std::map<int, std::string> read;  // texts read on this computer

  // Fixed at the start.
  std::shared_ptr<Tab> tab;
  std::string doc;
  std::optional<std::string> memory_key;
  Target target;
  std::string provider;  // short name
  bool relay = false;
  Headers headers;
  std::string system;
  std::vector<std::string> texts;
  std::string name;
  std::set<int> pics;
  // requested holds all chosen pages in ascending order; send is the part of it that must go to
  // the service, the rest being served from the cache.
  std::vector<int> requested, send;
  // The same pages as send, kept as a set for quick lookup by run and translate_page.
  std::set<int> sending;
  size_t workers = 1;

  // The progress line for the pages in flight; the caller holds the lock.
  void show_flight() {
    const std::vector<int> flight = sender.in_flight();
    // Between two requests nothing is in flight, and the previous line stays rather than going
    // blank.
    if (flight.empty()) return;
    if (send.size() == 1) {
      progress = "Translating page " + std::to_string(flight.front() + 1) + "\u2026";
      return;
    }
    progress = std::string("Translating ") + (flight.size() > 1 ? "pages " : "page ") + page_ranges(flight) + " (" +
               std::to_string(sender.done) + " of " + std::to_string(send.size()) + " done)\u2026";
  }
  // Every page's text, with those read on this computer in place of their blank ones.
  std::vector<std::string> all_texts() {
    // Takes the sender's lock itself and returns a copy, so the caller can build a prompt from it
    // while other workers add to read.
    std::lock_guard hold(sender.lock);
    std::vector<std::string> out = texts;
    for (const auto& [i, t] : read) out[static_cast<size_t>(i)] = t;
    return out;
  }
};

TranslateMixin& TranslateMixin::of(Bridge& bridge) {
  auto* t = bridge.feature<TranslateMixin>();
  if (!t) throw std::logic_error("the Bridge has no translation");
  return *t;
}

void TranslateMixin::add_operations(Operations& ops) {
  // A bare name is an argument without a default; a pair carries the default used when the panel
  // leaves it out.
  ops.add("translate_options", this, &TranslateMixin::translate_options, {});
  ops.add("translate_language", this, &TranslateMixin::translate_language, {{"text", ""}});
  ops.add("translate_cached", this, &TranslateMixin::translate_cached, {"language"});
  ops.add("translate_start", this, &TranslateMixin::translate_start, {"pages", "language", {"again", false}});
  ops.add("translate_status", this, &TranslateMixin::translate_status, {"job"});
  ops.add("translate_cancel", this, &TranslateMixin::translate_cancel, {"job"});
  ops.add("translate_save", this, &TranslateMixin::translate_save, {"text", "language", {"path", nullptr}});
}

// ---- the service ----

TranslateMixin::Service TranslateMixin::_translate_service(bool pictures, bool force) {
  // Picks the service and model for a job. The general AI settings give the starting target, and a
  // relay's own record may then replace the model, depending on whether pages must go as pictures.
  AiSettings& settings = AiSettings::of(bridge_);
  Service s;
  s.cfg = settings._ai_cfg();
  s.target = settings._ai_target(s.cfg, std::nullopt, true, force);
  Target& t = s.target;
  const std::string code = t.key.value_or("");
  if (t.provider == "relay" && t.key) s.relay = settings._relay_cfg(t.base, code);
  if (!s.relay.is_object()) s.relay = nullptr;
  if (s.relay.is_object()) {
    // The translation model wins when no pictures are needed, when it can see them, or when there
    // is no scan model to turn to. With pictures needed and a translation model that can't see
    // them, the scan model is taken, unless the relay says pictures are off; then the model from
    // the settings stays.
    const std::string model = text_of(s.relay.value("translate_model", json()));
    const std::string scan = text_of(s.relay.value("scan_model", json()));
    if (!model.empty() && (!pictures || can_see_pictures(t.row, t.provider, model) || scan.empty()))
      t.model = model;
    else if (pictures && !scan.empty() && s.relay.value("pictures", json(true)) != false)
      t.model = scan;
  }
  // Worked out after the model is settled, since the answer depends on the model that will really
  // be asked.
  s.see = can_see_pictures(t.row, t.provider, t.model) && settings._relay_pictures_ok(t.row, t.base, code);
  return s;
}

// ---- this run's tables ----

std::optional<std::string> TranslateMixin::cached(const std::string& doc, const std::string& language, int i,
                                                  const std::string& text) {
  std::lock_guard hold(tables_lock_);
  // The text's hash is part of the key, so a page whose text has changed misses the cache and is
  // translated afresh.
  auto it = cache_.find({doc, language, i, text_hash(text)});
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void TranslateMixin::recall(const std::string& doc, const std::optional<std::string>& memory_key,
                            const std::string& language, const std::vector<std::string>& texts) {
  // Without a memory key, as for a document opened with a password, nothing is read from lasting
  // storage.
  if (!memory_key) return;
  auto kept = bridge_._memory().load_translations(memory_key, language);
  std::lock_guard hold(tables_lock_);
  for (const auto& [i, t] : kept) {
    if (i < 0 || static_cast<size_t>(i) >= texts.size()) continue;
    const std::string& text = texts[static_cast<size_t>(i)];
    // A stored translation counts only if it was made from the text the page has now.
    if (t.h != kept_hash(text)) continue;
    // emplace leaves an existing entry alone, so a translation made in this run is not replaced by
    // an older stored one.
    cache_.emplace(CacheKey{doc, language, i, text_hash(text)}, t.t);
  }
}

// ---- the panel's calls ----

json TranslateMixin::translate_options() {
  DocReader& reader = DocReader::of(bridge_);
  PageTexts pt;
  int page_count = 0;
  PageTextStore::of(bridge_).texts();  // the long part, outside the lock
  {
    std::lock_guard hold(bridge_.lock());
    page_count = bridge_._need_doc().page_count();
    pt = reader._texts();
  }
  std::vector<size_t> chars;
  for (const auto& t : pt.texts) chars.push_back(code_points(t));
  // These defaults are what the panel gets when the assistant is off or the service can't be set
  // up; model, see, relay and local are added only once a service is found.
  json out = {{"languages", language_names()}, {"others", json::array()}, {"page_count", page_count},
              {"chars", chars},                {"ai", false},              {"provider", ""},
              {"pictures", json::array()},     {"page_gbp", nullptr},      {"consent", false},
              {"month", nullptr}};
  {
    const auto main = language_names();
    for (const auto& l : all_languages())
      if (!contains(main, l.name)) out["others"].push_back(l.name);
  }
  AiSettings& settings = AiSettings::of(bridge_);
  json cfg = settings._ai_cfg();
  if (cfg.value("enabled", false) != true) {
    out["ai_note"] = kOffNote;
    return out;
  }
  try {
    std::vector<int> pics = reader._picture_pages(pt.texts);
    // A UserError from here leaves ai false and becomes the note, so the languages and page counts
    // still reach the panel.
    Service s = _translate_service(!pics.empty());
    const Target& t = s.target;
    out["ai"] = true;
    out["provider"] = short_name(t.provider, t.base);
    out["model"] = t.model;
    out["pictures"] = pics;
    out["see"] = !pics.empty() && s.see;
    out["consent"] = s.cfg["consent"].is_object() && s.cfg["consent"].value(t.provider, false) == true;
    out["relay"] = t.provider == "relay";
    out["local"] = t.provider == "ollama";
    if (s.relay.is_object()) {
      out["month"] = s.relay.contains("month") ? s.relay["month"] : json();
      const json prices = s.relay.value("prices", json::object());
      // Without an input price for this very model, page_gbp stays null instead of showing a
      // guess.
      if (prices.is_object() && prices.contains(t.model) && prices[t.model].is_object() &&
          prices[t.model].contains("in") && prices[t.model]["in"].is_number()) {
        double rate = kUsdToGbp;
        if (s.relay.contains("usd_to_gbp") && s.relay["usd_to_gbp"].is_number() && s.relay["usd_to_gbp"].get<double>() != 0)
          rate = s.relay["usd_to_gbp"].get<double>();
        std::vector<bool> is_pic(pt.texts.size(), false);
        for (int i : pics) is_pic[static_cast<size_t>(i)] = true;
        json per = json::array();
        // Each page is estimated alone, so the panel can add up the cost of whatever pages are
        // ticked.
        for (int i = 0; i < static_cast<int>(pt.texts.size()); ++i)
          per.push_back(estimate(chars, {i}, is_pic, out["see"].get<bool>(), prices[t.model], rate).value("gbp", 0.0));
        out["page_gbp"] = per;
      }
    }
  } catch (const UserError& e) {
    out["ai_note"] = e.what();
  }
  return out;
}

json TranslateMixin::translate_language(std::string text) {
  try {
    return {{"language", language(text).name}};
  } catch (const UserError& e) {
    // An unknown language is a normal answer here, not an error: up to three similar names go back
    // with the message.
    auto [exact, names] = find_languages(text);
    (void)exact;
    if (names.size() > 3) names.resize(3);
    return {{"suggest", names}, {"message", e.what()}};
  }
}

json TranslateMixin::translate_cached(std::string language) {
  const std::string name = language_name(language);
  PageTexts pt;
  std::string doc;
  std::optional<std::string> key;
  PageTextStore::of(bridge_).texts();  // the long part, outside the lock
  {
    std::lock_guard hold(bridge_.lock());
    bridge_._need_doc();
    pt = DocReader::of(bridge_)._texts();
    doc = run_key(bridge_.tab());
    // A password-protected document gets no key, which keeps its translations out of lasting
    // storage; they live only in this run's cache.
    key = bridge_.tab().password ? std::nullopt : bridge_.tab().doc_key;
  }
  recall(doc, key, name, pt.texts);
  json pages = json::object();
  // Keys are zero-based page numbers as text. A page without a current translation is left out, so
  // absence means it still has to be translated.
  for (int i = 0; i < static_cast<int>(pt.texts.size()); ++i)
    if (auto t = cached(doc, name, i, pt.texts[static_cast<size_t>(i)])) pages[std::to_string(i)] = *t;
  return {{"language", name}, {"pages", pages}};
}

json TranslateMixin::translate_start(json pages, std::string language, bool again) {
  AiSettings& settings = AiSettings::of(bridge_);
  if (settings._ai_cfg().value("enabled", false) != true) throw UserError(kSwitchedOff);
  const std::string lang = language_name(language);
  DocReader& reader = DocReader::of(bridge_);

  auto job = std::make_shared<Job>(clock);
  Job& j = *job;
  // Captures a raw pointer because the Job owns this function: a shared_ptr here would make the
  // job keep itself alive for good. Closing the app counts as a cancel too.
  j.sender.cancelled = [this, raw = job.get()] { return raw->cancel.load() || bridge_.stopping(); };
  j.language = lang;
  PageTextStore::of(bridge_).texts();  // the long part, outside the lock
  {
    std::lock_guard hold(bridge_.lock());
    bridge_._need_doc();
    PageTexts pt = reader._texts();
    j.texts = std::move(pt.texts);
    j.name = std::move(pt.name);
    Tab& tab = bridge_.tab();
    // The job holds its tab, so the work stays with this document when the person switches to
    // another one.
    j.tab = bridge_.current_tab();
    j.doc = run_key(tab);
    j.memory_key = tab.password ? std::nullopt : tab.doc_key;
  }
  const int n = static_cast<int>(j.texts.size());
  std::set<int> wanted;
  // Entries that aren't whole numbers or lie outside the document are dropped, and the set removes
  // duplicates and sorts. The range is tested as long long before narrowing, so a huge number
  // can't wrap into a valid page. With n = 5, [4, 1, 1, 9] gives {1, 4}.
  if (pages.is_array())
    for (const auto& p : pages)
      if (p.is_number_integer() && p.get<long long>() >= 0 && p.get<long long>() < n) wanted.insert(p.get<int>());
  if (wanted.empty()) throw UserError("Choose a page to translate.");
  j.requested.assign(wanted.begin(), wanted.end());

  for (int i : reader._picture_pages(j.texts)) j.pics.insert(i);
  recall(j.doc, j.memory_key, lang, j.texts);
  // Only the requested pages count: a scanned page elsewhere in the document must not steer this
  // job to a picture model.
  const bool with_pictures = std::any_of(j.requested.begin(), j.requested.end(), [&](int i) { return j.pics.count(i) > 0; });
  Service s = _translate_service(with_pictures);
  j.target = s.target;
  j.sender.model = s.target.model;
  j.see = s.see;
  j.provider = short_name(j.target.provider, j.target.base);
  j.relay = j.target.provider == "relay";
  // Starting a job stores the consent for this provider if it isn't there yet, before the worker
  // thread starts sending pages. translate_options reports the same flag.
  if (s.cfg["consent"].value(j.target.provider, false) != true) {
    const std::string provider = j.target.provider;
    change_settings([&](json& all) {
      json ai = ai_defaults(all.value("ai", json::object()));
      ai["consent"][provider] = true;
      all["ai"] = ai;
    });
  }
  if (j.relay) j.headers = {{kRelayJobHeader, "translate"}};
  j.system = system_prompt(lang);
  j.workers = static_cast<size_t>(at_once_override > 0 ? at_once_override
                                                       : translate_at_once(j.target.provider, j.target.base));
  // With again set, pages are sent even when a translation is cached, and the new answer then
  // replaces the old one through keep.
  for (int i : j.requested)
    if (again || !cached(j.doc, lang, i, j.texts[static_cast<size_t>(i)])) j.send.push_back(i);
  j.sending.insert(j.send.begin(), j.send.end());
  // All entries exist before the thread starts, so the first status call already lists every
  // requested page.
  for (int i : j.requested) j.pages[i] = Entry{};

  const std::string id = random_hex(12);
  {
    // Registered before the thread starts, and the thread shares ownership, so the job lives until
    // both the table and run have let go of it.
    std::lock_guard hold(tables_lock_);
    jobs_[id] = job;
  }
  bridge_._thread([this, job] { run(job); });
  return {{"job", id},
          {"pages", j.requested.size()},
          {"provider", j.provider},
          {"model", j.sender.model},
          {"language", lang}};
}

json TranslateMixin::translate_status(std::string id) {
  std::shared_ptr<Job> job = job_of(tables_lock_, jobs_, id, "That job is no longer available.");
  std::lock_guard hold(job->sender.lock);
  json pages = json::object();
  // A page's text is copied out even while it is still streaming, which lets the panel show the
  // answer as it grows.
  for (const auto& [i, e] : job->pages) {
    json entry = {{"text", e.text}, {"done", e.done}};
    if (e.empty) entry["empty"] = true;
    pages[std::to_string(i)] = entry;
  }
  const std::vector<int> flight = job->sender.in_flight();
  // current is null once the job is done, even if a page is still listed as in flight.
  return {{"done", job->done},
          {"progress", job->progress},
          {"problem", job->problem ? json(*job->problem) : json(nullptr)},
          {"pages", pages},
          {"current", flight.empty() || job->done ? json(nullptr) : json(flight.front())},
          {"cancelled", job->cancelled ? json(true) : json(nullptr)},
          {"language", job->language}};
}

json TranslateMixin::translate_cancel(std::string id) {
  cancel_job(tables_lock_, jobs_, id);
  return {{"ok", true}};
}

// ---- the job ----

void TranslateMixin::run(const std::shared_ptr<Job>& job) {
  Job& j = *job;
  auto ended = run_job("translate", kFailed, [&] {
    // Pages that need no request are filled in first, so they show at once while notes and other
    // pages are still under way.
    for (int i : j.requested) {
      if (j.sending.count(i)) continue;
      auto t = cached(j.doc, j.language, i, j.texts[static_cast<size_t>(i)]);
      std::lock_guard hold(j.sender.lock);
      j.pages[i] = Entry{t.value_or(""), true, !t || t->empty()};
    }
    if (!j.send.empty()) {
      {
        std::lock_guard hold(tables_lock_);
        if (auto it = notes_.find({j.doc, j.language}); it != notes_.end()) j.notes = it->second;
      }
      // Notes keep names and terms the same from page to page, so a job sending a single page
      // doesn't make any, though it uses those an earlier job left.
      if (j.notes.empty() && j.send.size() > 1) {
        j.notes = make_notes(j);
        // Empty notes are not stored, so a failed attempt is tried again by the next job for this
        // document and language.
        if (!j.notes.empty()) {
          std::lock_guard hold(tables_lock_);
          notes_[{j.doc, j.language}] = j.notes;
        }
      }
      if (j.sender.cancelled()) throw Cancelled();
      send_pages(j);
    }
    // Tested before the stored error, so a job the person stopped ends as cancelled even if a
    // request failed on the way out.
    if (j.sender.cancelled()) throw Cancelled();
    std::exception_ptr failure;
    {
      std::lock_guard hold(j.sender.lock);
      // Worker failures are kept by the sender; rethrowing here, on the job's own thread, lets
      // run_job turn them into the problem shown.
      failure = j.sender.error;
    }
    if (failure) std::rethrow_exception(failure);
    std::lock_guard hold(j.sender.lock);
    j.progress = "";
  });
  std::lock_guard hold(j.sender.lock);
  if (ended) {
    j.problem = ended->problem;
    j.cancelled = ended->stopped;
  }
  // After a stop or failure, a page with nothing to show is closed as empty, while one with
  // partial text keeps it and stays not done.
  for (auto& [i, e] : j.pages)
    if (!e.done && blank(e.text)) {
      e.text.clear();
      e.done = true;
      e.empty = true;
    }
  // Set under the same lock as the clean-up above, so a status call can't see a finished job with
  // unsettled pages.
  j.done = true;
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.1f", seconds_since(j.started));
  // Logs the service, model, language and counts, but no page text or notes.
  log::info("translate " + j.target.provider + " " + j.sender.model + " " + j.language +
            " pages=" + std::to_string(j.requested.size()) + " sent=" + std::to_string(j.send.size()) +
            " at_once=" + std::to_string(j.workers) + " notes=" + std::to_string(code_points(j.notes)) +
            " problem=" + (j.problem ? "true" : "false") + " " + secs + "s");
}

std::string TranslateMixin::make_notes(Job& j) {
  // The sample has one slot per page, and an empty slot means the page was not chosen. If no page
  // gave any text there is nothing to ask about, and the job goes on without notes.
  std::vector<std::string> sample = notes_sample(j.texts, j.send);
  std::vector<int> sampled;
  for (size_t i = 0; i < sample.size(); ++i)
    if (!sample[i].empty()) sampled.push_back(static_cast<int>(i));
  if (sampled.empty()) return "";
  {
    std::lock_guard hold(j.sender.lock);
    j.progress = "Reading the document first, so every page is translated the same way\u2026";
  }
  std::string answer;
  try {
    send(j, ai::notes_system(j.language), document_block(sample, sampled, j.name), notes_prompt(j.name, j.language), {},
         static_cast<int>(prompt_count({"translate", "notes_tokens"})), kNotesTimeout,
         [&](const std::string& piece) { answer += piece; });
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    // Notes are a help, not a need, so a failure only skips them. A cancel can surface as another
    // exception, though, so the flag is checked before carrying on.
    if (j.sender.cancelled()) throw Cancelled();
    log::info(std::string("translate notes skipped: ") + e.what());
    return "";
  }
  return clean_notes(answer);
}

json TranslateMixin::send(Job& j, const std::string& system, const std::string& document, const std::string& message,
                          const Pictures& pictures, int cap, double timeout, const TextCallback& on_text) {
  const json messages = json::array({{{"role", "user"}, {"content", message}}});
  // Loops only when the relay reports that its model has changed; any other exception leaves, and
  // a finished answer returns.
  for (;;) {
    std::string model;
    {
      std::lock_guard hold(j.sender.lock);
      // Read afresh on each pass, because another worker may have moved the whole job to a new
      // model meanwhile.
      model = j.sender.model;
    }
    auto [kind, address] = route(j.target.row, j.target.base, model);
    try {
      if (kind == "anthropic") {
        ClaudeRequest r;
        r.key = j.target.key.value_or("");
        r.model = model;
        r.base = address;
        r.system = system;
        r.document = document;
        r.messages = messages;
        r.on_text = on_text;
        r.cancel = j.sender.cancelled;
        r.relay = j.relay;
        r.pictures = pictures;
        r.answer_cap = cap;
        r.extra_headers = j.headers;
        r.timeout = timeout;
        return stream_claude(r);
      }
      ChatRequest r;
      r.base = address;
      r.key = j.target.key;
      r.model = model;
      // The chat request has no field for the document as the Claude one has, so the document
      // follows the system text.
      r.system = document.empty() ? system : system + "\n\n" + document;
      r.messages = messages;
      r.on_text = on_text;
      r.cancel = j.sender.cancelled;
      r.provider = j.target.provider;
      r.timeout = timeout;
      r.pictures = pictures;
      r.answer_cap = cap;
      r.extra_headers = j.headers;
      return stream_openai(r);
    } catch (const RelayModelChanged&) {
      // Passes on the model this attempt used, along with a way to look up the new one. The lookup
      // forces fresh settings and asks for a picture model only if this request carries pictures.
      j.sender.model_changed(model, [&] { return _translate_service(!pictures.empty(), true).target.model; });
    }
  }
}

// Returns the page's translation, or nothing when the page has no text to translate. An empty
// answer to a page that did have content is an error, so the two cases stay apart.
std::optional<std::string> TranslateMixin::translate_page(Job& j, int i) {
  DocReader& reader = DocReader::of(bridge_);
  const auto at = static_cast<size_t>(i);
  bool see;
  {
    std::lock_guard hold(j.sender.lock);
    see = j.see;
  }
  std::optional<std::string> read_text;
  // Reads the page by OCR at most once per job: the result is stored even when blank, and a later
  // call takes it from there. The lock is released during the reading, as holding it would stall
  // status calls and other workers.
  auto read_here = [&]() -> bool {
    {
      std::lock_guard hold(j.sender.lock);
      if (auto it = j.read.find(i); it != j.read.end()) {
        read_text = it->second;
        return !blank(*read_text);
      }
      j.progress = "Reading page " + std::to_string(i + 1) + " on this computer\u2026";
    }
    std::string text;
    try {
      text = reader._ocr_page(i, j.sender.cancelled);
    } catch (const ProgramStopped&) {
      throw Cancelled();
    }
    std::lock_guard hold(j.sender.lock);
    j.read[i] = text;
    read_text = text;
    return !blank(text);
  };

  // A picture page goes as an image when the service can see. Otherwise its own text is used if it
  // has any, and only a blank one is read by OCR; if that also gives nothing, the page ends as
  // empty without a request.
  bool picture = j.pics.count(i) && see;
  if (j.pics.count(i) && !see && blank(j.texts[at]) && !read_here()) return std::nullopt;
  if (!picture && blank(read_text.value_or(j.texts[at]))) return std::nullopt;

  auto entry_text = [&](const std::string& piece) {
    // Throwing from the callback breaks off the stream, so a cancel takes effect between two
    // pieces of an answer.
    if (j.sender.cancelled()) throw Cancelled();
    std::lock_guard hold(j.sender.lock);
    j.pages[i].text += piece;
  };
  auto clear_entry = [&] {
    std::lock_guard hold(j.sender.lock);
    j.pages[i].text.clear();
  };

  json info;
  // Runs at most twice: a refusal switches the page from picture to text, and a second refusal is
  // passed on.
  for (;;) {
    // Fetched on each pass so that text just read by OCR replaces the blank one. Pages read by
    // other workers also serve as context here.
    std::vector<std::string> texts = j.all_texts();
    std::string document;
    if (!picture) {
      std::vector<std::string> one = texts;
      document = document_block(one, {i}, j.name);
    }
    Pictures pictures;
    if (picture) pictures.emplace_back(i, reader._page_jpeg(i));
    auto [before, after] = neighbours(texts, at);
    std::string notes;
    {
      std::lock_guard hold(j.sender.lock);
      notes = j.notes;
    }
    // True when the page before is sent in this job too. With pages 3, 4 and 7 being sent, it
    // holds for 4 only.
    const bool skip = i > 0 && j.sending.count(i - 1) > 0;
    const std::string message = page_message(i + 1, j.name, j.language, picture, before, after, skip, notes);
    try {
      info = send(j, j.system, document, message, pictures,
                  static_cast<int>(prompt_count({"translate", "answer_tokens"})), kPageTimeout, entry_text);
      break;
    } catch (const PicturesRefused&) {
      if (!picture) throw;
      // The service reads no pictures after all: this page and the rest go as text read here.
      {
        std::lock_guard hold(j.sender.lock);
        // Set for the whole job, so pages begun later go straight to text; one already sent as a
        // picture gets here through its own refusal.
        j.see = false;
      }
      // Pieces that came before the refusal must go, or the second answer would be appended to
      // them.
      clear_entry();
      picture = false;
      if (!read_here()) return std::nullopt;
    }
  }
  std::string answer;
  {
    std::lock_guard hold(j.sender.lock);
    // The answer itself was gathered in the entry by entry_text; info is read only for the reason
    // the service stopped.
    answer = trim(j.pages[i].text);
  }
  const std::string stop = text_of(info.value("stop", json()));
  if (answer.empty())
    throw UserError(empty_answer_message(stop.empty() ? std::nullopt : std::optional<std::string>(stop), j.provider,
                                         j.relay, false));
  // The notice becomes part of the text and is cached with it, so a cut page shows it again until
  // it is translated anew.
  if (stop == "length" || stop == "max_tokens") answer += std::string("\n\n") + kCutShort;
  return answer;
}

void TranslateMixin::keep(Job& j, int i, const std::string& text) {
  // Hashes the document's own text, not the OCR text, because lookups in cached and recall start
  // from that text as well.
  const std::string& page_text = j.texts[static_cast<size_t>(i)];
  {
    std::lock_guard hold(tables_lock_);
    cache_[{j.doc, j.language, i, text_hash(page_text)}] = text;
  }
  if (!j.memory_key) return;
  // The translation is already in this run's cache, so failing to store it for later is logged and
  // does not fail the page.
  try {
    bridge_._memory().save_translation(j.memory_key, j.language, i, kept_hash(page_text), text);
  } catch (const std::exception& e) {
    log::error(std::string("keep translation\n") + e.what());
  }
}

void TranslateMixin::send_pages(Job& j) {
  std::vector<PartSender::Item> pages;
  // Each item holds a single page, so a page that has to wait is asked again without repeating
  // others.
  for (int i : j.send) pages.push_back({i});
  j.sender.add(pages);
  PartSender::Hooks hooks;
  hooks.ask = [this, &j](const PartSender::Item& item) -> json {
    const int i = item.front();
    try {
      auto text = translate_page(j, i);
      return text ? json(*text) : json();
    } catch (const Busy&) {
      // The entry is reset before the exception goes on to the sender, so a retry starts with no
      // leftover text.
      std::lock_guard hold(j.sender.lock);
      j.pages[i] = Entry{};
      throw;
    }
  };
  // Takes no lock of its own before touching j.pages, so it counts on the sender holding it. keep
  // then takes tables_lock_ inside that, so code holding tables_lock_ must not wait for a sender
  // lock.
  hooks.answered = [this, &j](const PartSender::Item& item, json&& text) {
    const int i = item.front();
    Entry& e = j.pages[i];
    e.text = text.is_string() ? text.get<std::string>() : "";
    e.done = true;
    e.empty = e.text.empty();
    if (!e.empty) keep(j, i, e.text);
  };
  hooks.progress = [&j] { j.show_flight(); };
  hooks.waiting = [&j] {
    j.progress = "Waiting a moment - " + j.provider + " takes only so many requests a minute (" +
                 std::to_string(j.sender.done) + " of " + std::to_string(j.send.size()) + " done)\u2026";
  };
  // Each worker runs pinned to the job's tab, so page readings come from the document the job
  // began with and not from the tab now in front.
  j.sender.run(hooks, j.workers, [this, &j](const std::function<void()>& fn) { bridge_._pinned(fn, j.tab); });
}

// ---- saving ----

std::variant<fs::path, json> TranslateMixin::_translate_save_path(const std::string& language, const std::string& suffix,
                                                                  const std::string& file_type,
                                                                  const std::optional<std::string>& path) {
  const std::string lang = language_name(language);
  fs::path source;
  {
    // The lock covers only the reading of the tab, not the save dialog below, which may stay open
    // for a long time.
    std::lock_guard hold(bridge_.lock());
    Tab& t = bridge_.tab();
    if (t.source && !t.source->empty()) source = *t.source;
    else if (t.model && !t.model->path.empty()) source = t.model->path;
  }
  // A document never saved has no folder of its own, so the suggestion falls back to the Documents
  // folder.
  if (source.empty()) source = home_dir() / "Documents" / "Document.pdf";
  std::string name = translation_file_name(source.filename().string(), lang);
  // Swaps the four characters of ".pdf" for the wanted suffix: "Report - French.pdf" becomes
  // "Report - French.txt".
  name = name.substr(0, name.size() - 4) + suffix;
  fs::path target;
  if (path && !path->empty()) {
    target = chosen_path(*path, source.parent_path());
  } else {
    // Both a missing window and a closed dialog come back as a JSON answer, which the caller hands
    // on unchanged instead of writing a file.
    if (!bridge_._window) return json{{"error", "Saving needs the app window."}};
    const fs::path suggested = unique(source.parent_path() / name);
    auto chosen = bridge_._window->save_dialog(suggested.parent_path().string(), suggested.filename().string(),
                                               {{file_type, {"*" + suffix}}});
    if (!chosen) return json{{"cancelled", true}};
    target = *chosen;
  }
  // Case is ignored, so "Notes.TXT" is kept as chosen, while "Notes.doc" becomes "Notes.txt" or a
  // free name near it.
  if (!ends_with_suffix(target, suffix)) {
    target.replace_extension(suffix);
    // Nobody named this file: it must not replace one.
    target = unique(target);
  }
  return target;
}

json TranslateMixin::translate_save(std::string text, std::string language, std::optional<std::string> path) {
  if (blank(text)) throw UserError(kNothing);
  auto where = _translate_save_path(language, ".txt", "Text files (*.txt)", path);
  if (auto* answer = std::get_if<json>(&where)) return *answer;
  const fs::path target = std::get<fs::path>(where);
  // Trailing white space gives way to one line break.
  size_t end = text.find_last_not_of(" \t\r\n\f\v");
  std::string body = text.substr(0, end + 1) + "\n";
  // The three bytes in front are the UTF-8 byte order mark, by which text editors recognise the
  // encoding.
  write_whole(target, "\xEF\xBB\xBF" + body);
  return {{"saved", target.string()}, {"status", "Saved " + target.filename().string() + "."}};
}

}  // namespace vm::ai
