/*
 * Answers the page's requests for data extraction: it finds tables in the document's text,
 * describes the choices for the dialog, picks the model for a job and writes results to a file.
 * The tab's xtables holds a key, the tables and the pages searched. cached() accepts it only while
 * the key matches, and extract_options refills it through _cache_tables when it does not.
 * _finder_tables and extract_tables reuse that cache but store nothing themselves. The Bridge's
 * lock covers reading the model and the cache, and is released before the AI settings or the save
 * dialog are used.
 */
#include "ai/bridge_extract.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "ai/checks.h"
#include "ai/doc_reader.h"
#include "ai/extract_files.h"
#include "ai/extract_plan.h"
#include "ai/extract_templates.h"
#include "ai/found_tables.h"
#include "ai/page_text.h"
#include "ai/prompts.h"
#include "ai/providers.h"
#include "base/files.h"
#include "frame/helpers.h"
#include "frame/page_texts.h"
#include "frame/paths.h"

namespace vm::ai {

namespace {

namespace fs = std::filesystem;

// Counts pages that look tabular, not pages of the document: with 200 such pages the dialog's
// totals come from the first 60 of them.
constexpr size_t kOptionPages = 60;  // pages the finder looks at when the dialog opens
// Used for estimates only when the relay's configuration gives no numeric usd_to_gbp.
constexpr double kUsdToGbp = 0.79;

// Gives an empty string for null or any other type, so optional configuration values can be read
// without a type error.
std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }

// The result is 20 characters plus the terminator, so the 32-byte buffer leaves room. gmtime_r
// fills the caller's own struct, which keeps this usable from several threads.
std::string now_utc() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so a byte above 127 must go through
  // unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The address tells one open model from another and the change count tells its states apart, so an
// edit makes the stored tables stale without anyone clearing them.
json cache_key(const PdfModel& m) {
  return {{"model", reinterpret_cast<std::uintptr_t>(&m)}, {"changes", m.changes()}};
}

}  // namespace

ExtractMixin::ExtractMixin(Bridge& bridge) : Feature(bridge) { install_table_finder(); }

ExtractMixin& ExtractMixin::of(Bridge& bridge) { return *bridge.feature<ExtractMixin>(); }

// Arguments given with a value are optional and fall back to it; job_id is listed by name alone.
// The empty default for fmt matches no file kind, so a save without a format ends in "Nothing to
// save."
void ExtractMixin::add_operations(Operations& ops) {
  ops.add("extract_tables", this, &ExtractMixin::extract_tables, {});
  ops.add("extract_check", this, &ExtractMixin::extract_check,
          {{"t", nullptr}, {"fields", nullptr}, {"rows", nullptr}, {"tables", nullptr}});
  ops.add("extract_options", this, &ExtractMixin::extract_options, {});
  ops.add("extract_save", this, &ExtractMixin::extract_save, {{"fmt", ""}, {"sheets", nullptr}, {"path", nullptr}});
  ops.add("extract_start", this, &ExtractMixin::extract_start, {{"tid", ""}, {"own", nullptr}});
  ops.add("extract_status", this, &ExtractMixin::extract_status, {"job_id"});
  ops.add("extract_cancel", this, &ExtractMixin::extract_cancel, {"job_id"});
}

namespace {

// Page indexes here start at 0, as the finder takes them.
std::vector<int> all_pages(const PdfModel& m) {
  std::vector<int> out;
  for (int i = 0; i < m.page_count(); ++i) out.push_back(i);
  return out;
}

}  // namespace

// Returns a copy, so callers can take or extend the tables without altering the tab. The caller
// must hold the Bridge's lock, because the model and the tab are read here.
std::optional<json> ExtractMixin::cached() {
  PdfModel& m = bridge_._need_doc();
  const json& c = bridge_.tab().xtables;
  // The type test comes first because value() throws on anything but an object, and a tab that has
  // no stored tables need not hold one.
  if (!c.is_object() || c.value("key", json()) != cache_key(m)) return std::nullopt;
  return c;
}

// Returned indexes start at 0 and rise, which is why extract_options can cut the list to its first
// pages with a plain resize.
std::vector<int> ExtractMixin::_tabular_pages() {
  PageTextStore::Texts read = PageTextStore::of(bridge_).texts();
  std::vector<int> out;
  for (size_t i = 0; i < read.pages->size(); ++i)
    if (_looks_tabular((*read.pages)[i].plain)) out.push_back(static_cast<int>(i));
  return out;
}

json ExtractMixin::_cache_tables(const std::vector<int>& pages) {
  PdfModel& m = bridge_._need_doc();
  json tables = find_tables(PageTextStore::of(bridge_), pages);
  // Replaces the whole cache rather than adding to it. The searched pages are stored beside the
  // tables so that _finder_tables can tell a page without tables from a page that was not
  // searched.
  bridge_.tab().xtables = {{"key", cache_key(m)}, {"tables", tables}, {"pages", pages}};
  return tables;
}

// Works in three steps: narrow the request to tabular pages, take what the cache covers and search
// the rest, then drop tables that touch none of the wanted pages. Tables found for the extra pages
// are returned but not added to the cache.
json ExtractMixin::_finder_tables(const std::vector<int>& pages) {
  std::lock_guard hold(bridge_.lock());
  bridge_._need_doc();
  std::vector<int> tabular;
  {
    std::vector<int> all = _tabular_pages();
    std::set<int> wanted(pages.begin(), pages.end());
    for (int p : all)
      if (wanted.count(p)) tabular.push_back(p);
  }
  json tables = json::array();
  // Without a usable cache every wanted tabular page has to be searched.
  std::vector<int> todo = tabular;
  if (auto c = cached()) {
    std::set<int> looked;
    for (const auto& p : (*c)["pages"]) looked.insert(p.get<int>());
    tables = (*c)["tables"];
    todo.clear();
    for (int p : tabular)
      if (!looked.count(p)) todo.push_back(p);
  }
  if (!todo.empty()) {
    json more = find_tables(PageTextStore::of(bridge_), todo);
    for (auto& t : more) tables.push_back(std::move(t));
  }
  std::set<int> on(tabular.begin(), tabular.end());
  json out = json::array();
  for (const auto& t : tables) {
    int a = t["pages"][0].get<int>(), b = t["pages"][1].get<int>();
    bool touches = false;
    // A table's "pages" are its first and last page counted from 1, while the set counts from 0. A
    // table on pages 3 to 4 is kept when index 2 or 3 was asked for.
    for (int p = a; p <= b && !touches; ++p) touches = on.count(p - 1) > 0;
    if (touches) out.push_back(t);
  }
  // Cached tables come before newly found ones in the list, so they must be merged by first page.
  // A stable sort keeps the finder's order among tables that start on the same page.
  std::stable_sort(out.begin(), out.end(), [](const json& x, const json& y) { return x["pages"][0] < y["pages"][0]; });
  return out;
}

json ExtractMixin::extract_tables() {
  // Filled under the lock as a copy, so the results can be built after the lock is released.
  json tables;
  {
    std::lock_guard hold(bridge_.lock());
    PdfModel& m = bridge_._need_doc();
    if (auto c = cached()) tables = (*c)["tables"];
    else tables = find_tables(PageTextStore::of(bridge_), all_pages(m));
  }
  if (tables.empty()) throw UserError("No tables were found on this document's pages. Try a template instead.");
  json results = json::array();
  for (const auto& t : tables) results.push_back(table_result(t));
  size_t n = results.size();
  return {{"results", results},
          {"status", std::to_string(n) + (n == 1 ? " table" : " tables") + " found - read on this PC, nothing sent."}};
}

json ExtractMixin::extract_check(json t, json fields, json rows, json tables) {
  // Arguments of the wrong type become empty containers, so checks always gets an object with both
  // "fields" and "rows" in the expected shape.
  json res = {{"fields", fields.is_object() ? fields : json::object()}, {"rows", rows.is_array() ? rows : json::array()}};
  return {{"checks", checks(t.is_object() ? t : json::object(), res, tables.is_array() ? tables : json())}};
}

// With `send` the target comes from the settings' sending check, without it from the plain lookup.
// The relay's configuration may then replace the model; for any other kind of service the target
// stays as the settings gave it.
ExtractTarget ExtractMixin::_extract_target(bool has_pics, bool force, bool send) {
  AiSettings& settings = AiSettings::of(bridge_);
  ExtractTarget x;
  x.cfg = settings._ai_cfg();
  x.target = send ? settings._ai_send_target(x.cfg, std::nullopt, force) : settings._ai_target(x.cfg, std::nullopt, true, force);
  const Target& t = x.target;
  // A forced target fetched the relay's configuration again already; this read takes it from the cache.
  if (t.row.value("kind", "") == "relay" && t.key) x.relay = settings._relay_cfg(t.base, *t.key);
  // Callers test relay with is_object(), so anything else is turned into a plain null and the
  // model choice below is skipped.
  if (!x.relay.is_object()) {
    x.relay = nullptr;
    return x;
  }
  const std::string extract_model = text_of(x.relay.value("extract_model", json()));
  const std::string scan_model = text_of(x.relay.value("scan_model", json()));
  // The extraction model wins unless the document has picture pages, that model can't see pictures
  // and a scan model is named. In that case the scan model is taken, provided the relay doesn't
  // switch pictures off.
  if (!extract_model.empty() && !(has_pics && !can_see_pictures(t.row, t.provider, extract_model) && !scan_model.empty()))
    x.target.model = extract_model;
  else if (has_pics && !scan_model.empty() && x.relay.value("pictures", true) != false)
    x.target.model = scan_model;
  return x;
}

// Builds the answer in two stages. The tables and templates need no AI and are always returned;
// the service, model and estimates are added only when the assistant is on and a target can be
// worked out.
json ExtractMixin::extract_options() {
  json out;
  {
    std::lock_guard hold(bridge_.lock());
    PdfModel& m = bridge_._need_doc();
    // Reading every page's text for the finder takes seconds on a long document: once per change.
    json tables;
    if (auto c = cached()) {
      tables = (*c)["tables"];
    } else {
      std::vector<int> tabular = _tabular_pages();
      // Bounds the time spent when the dialog opens. The pages cut off are missing from the
      // cache's "pages", so _finder_tables still searches them when a job asks for them.
      if (tabular.size() > kOptionPages) tabular.resize(kOptionPages);
      tables = _cache_tables(tabular);
    }
    size_t rows = 0;
    for (const auto& t : tables) rows += t["rows"].size();
    json templates = json::array();
    for (const auto& t : prompt({"extract", "templates"}))
      templates.push_back({{"id", t.value("id", "")}, {"label", t.value("label", "")}, {"about", t.value("about", "")}});
    // These are the answers for a dialog without AI; the second stage overwrites them where it
    // succeeds.
    out = {{"templates", templates},
           {"all", {{"id", "all"}, {"label", prompt_text({"extract", "all", "label"})}, {"about", prompt_text({"extract", "all", "about"})}}},
           {"tables", tables.size()},
           {"table_rows", rows},
           {"page_count", m.page_count()},
           {"ai", false},
           {"provider", ""},
           {"estimates", json::object()},
           {"month", nullptr},
           {"consent", false}};
  }
  AiSettings& settings = AiSettings::of(bridge_);
  if (settings._ai_cfg().value("enabled", false) != true) {
    out["ai_note"] = "Turn on the AI assistant in Settings to pull out statements, invoices and payslips.";
    return out;
  }
  // A UserError here, such as one from choosing the target, becomes a note in the dialog instead
  // of failing the request, so the tables found above can still be used.
  try {
    DocReader& reader = DocReader::of(bridge_);
    PageTexts pt = reader._texts();
    std::vector<int> pic_list = reader._picture_pages(pt.texts);
    std::set<int> pics(pic_list.begin(), pic_list.end());
    ExtractTarget x = _extract_target(!pics.empty());
    const Target& t = x.target;
    const std::string code = t.key.value_or("");
    // The tests run from left to right, so the relay is asked about pictures only when there are
    // picture pages and the model can see them.
    const bool see = !pics.empty() && can_see_pictures(t.row, t.provider, t.model) && settings._relay_pictures_ok(t.row, t.base, code);
    // Stays null when the relay lists no price for the chosen model, and estimate is then called
    // without one.
    json prices = nullptr;
    double rate = kUsdToGbp;
    if (x.relay.is_object()) {
      const json p = x.relay.value("prices", json::object());
      if (p.is_object() && p.contains(t.model)) prices = p[t.model];
      if (x.relay.contains("usd_to_gbp") && x.relay["usd_to_gbp"].is_number()) rate = x.relay["usd_to_gbp"].get<double>();
    }
    json estimates = json::object();
    // Each template is planned into parts over the same page texts, so the estimates differ only
    // by what the template asks for.
    auto add = [&](const std::string& key, const json& tpl) {
      estimates[key] = estimate(plan_parts(pt.texts, pics, tpl), pt.texts, pics, see, tpl, prices, rate);
    };
    add("all", template_for("all"));
    for (const auto& tp : prompt({"extract", "templates"})) add(tp.value("id", ""), template_for(tp.value("id", "")));
    // The person's own fields aren't known yet, so three sample labels stand in for them, once as
    // single values and once as a list.
    const json three = {{"labels", {"Field 1", "Field 2", "Field 3"}}, {"list", false}, {"one", ""}};
    add("own", template_for("own", three));
    json listed = three;
    listed["list"] = true;
    add("own_list", template_for("own", listed));
    out["estimates"] = estimates;
    out["ai"] = true;
    out["provider"] = short_name(t.provider, t.base);
    out["model"] = t.model;
    // Consent is kept per provider, and only a stored true counts; a missing entry reads as no.
    out["consent"] = x.cfg["consent"].is_object() && x.cfg["consent"].value(t.provider, false) == true;
    out["local"] = t.provider == "ollama";
    out["relay"] = t.row.value("kind", "") == "relay";
    out["month"] = x.relay.is_object() && x.relay.contains("month") ? x.relay["month"] : json();
  } catch (const UserError& e) {
    out["ai_note"] = e.what();
    out["estimates"] = json::object();
  }
  return out;
}

json ExtractMixin::_extract_page_text() {
  PageTextStore::Texts read = PageTextStore::of(bridge_).texts();
  json out = json::array();
  for (size_t i = 0; i < read.pages->size(); ++i) {
    const std::string& raw = (*read.pages)[i].plain;
    // Pages are skipped, not renumbered: if page 2 is garbled, the output goes from page 1 to page
    // 3.
    if (garbled_text(raw)) continue;
    std::string clean = page_text(raw);
    if (!clean.empty()) out.push_back({{"page", i + 1}, {"text", clean}});
  }
  return out;
}

// Validates the request, works out a suggested name, settles the target path and then writes
// through a temporary file. A cancelled dialog is a normal result, not an error.
json ExtractMixin::extract_save(std::string fmt, const json& sheets, std::optional<std::string> path) {
  static const std::map<std::string, std::pair<std::string, std::string>> kinds = {
      {"csv", {".csv", "CSV files (*.csv)"}}, {"xlsx", {".xlsx", "Excel workbooks (*.xlsx)"}}, {"json", {".json", "JSON files (*.json)"}}};
  auto kind = kinds.find(fmt);
  if (kind == kinds.end() || !sheets.is_array() || sheets.empty()) throw UserError("Nothing to save.");
  const std::string ext = kind->second.first;
  fs::path source;
  int page_count = 0;
  {
    // Held only while the path and page count are read, so the Bridge isn't locked for as long as
    // a save dialog stays open.
    std::lock_guard hold(bridge_.lock());
    Tab& tab = bridge_.tab();
    if (tab.source) source = *tab.source;
    else if (tab.model) source = tab.model->path;
    if (tab.model) page_count = tab.model->page_count();
  }
  // A document with no path still needs a folder and a name to suggest.
  if (source.empty()) source = home_dir() / "Documents" / "Document.pdf";
  std::string stem = source.stem().string();
  // Drops the suffix so that "report_edited.pdf" suggests "report - data.csv". The strict
  // comparison keeps a file named just "_edited" from ending up with an empty stem.
  if (stem.size() > 7 && stem.compare(stem.size() - 7, 7, "_edited") == 0) stem.resize(stem.size() - 7);
  const fs::path suggested = unique(source.parent_path() / (stem + " - data" + ext));

  fs::path target;
  if (path && !path->empty()) {
    target = chosen_path(*path, source.parent_path());
  } else {
    if (!bridge_._window) return {{"error", "Saving needs the app window."}};
    auto chosen = bridge_._window->save_dialog(suggested.parent_path().string(), suggested.filename().string(),
                                               {{kind->second.second, {"*" + ext}}});
    if (!chosen) return {{"cancelled", true}};
    target = *chosen;
  }
  // Compared in lower case, so "DATA.CSV" is accepted as it is, while "data.txt" becomes
  // "data.csv" for a CSV save.
  if (lower(target.extension().string()) != ext) {
    target.replace_extension(ext);
    // The dialog never named this file: it must not replace one.
    target = unique(target);
  }
  // The document's page text goes along only if at least one sheet holds found tables or found
  // values. CSV has no place for it.
  bool everything = false;
  for (const auto& s : sheets) {
    std::string k = s.is_object() ? text_of(s.value("kind", json())) : "";
    everything = everything || k == "found" || k == "found_values";
  }
  json words = everything && fmt != "csv" && page_count > 0 ? _extract_page_text() : json();
  // The target is replaced only by put_in_place, after the writing is done, so an exception while
  // writing leaves an existing file as it was.
  FreshFile file(target);
  if (fmt == "xlsx") {
    // The workbook writer opens files by name: it writes the fresh file, which then replaces the target.
    write_xlsx(file.path().string(), sheets, words);
  } else {
    // The three bytes in front are the UTF-8 byte order mark, by which Excel recognises the
    // encoding. A CSV file holds one table, so only the first sheet is written.
    file.write(fmt == "csv" ? "\xEF\xBB\xBF" + to_csv(sheets[0])
                            : json_document(to_json(sheets, source.filename().string(), page_count, now_utc(), words)));
  }
  file.put_in_place();
  return {{"saved", target.string()}, {"status", "Saved " + target.filename().string() + "."}};
}

}  // namespace vm::ai
