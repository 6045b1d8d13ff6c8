#include "ai/bridge_extract.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "ai/checks.h"
#include "ai/found_tables.h"
#include "ai/page_text.h"

namespace vm::ai {

namespace {

json cache_key(const PdfModel& m) {
  return {{"model", reinterpret_cast<std::uintptr_t>(&m)}, {"changes", m.changes()}};
}

}  // namespace

ExtractMixin::ExtractMixin(Bridge& bridge) : Feature(bridge) { install_table_finder(); }

ExtractMixin& ExtractMixin::of(Bridge& bridge) { return *bridge.feature<ExtractMixin>(); }

void ExtractMixin::add_operations(Operations& ops) {
  ops.add("extract_tables", this, &ExtractMixin::extract_tables, {});
  ops.add("extract_check", this, &ExtractMixin::extract_check,
          {{"t", nullptr}, {"fields", nullptr}, {"rows", nullptr}, {"tables", nullptr}});
}

std::optional<json> ExtractMixin::cached() {
  PdfModel& m = bridge_._need_doc();
  const json& c = bridge_.tab().xtables;
  if (!c.is_object() || c.value("key", json()) != cache_key(m)) return std::nullopt;
  return c;
}

std::vector<int> ExtractMixin::_tabular_pages() {
  using namespace pdf;
  PdfModel& m = bridge_._need_doc();
  std::vector<int> out;
  for (int i = 0; i < m.page_count(); ++i) {
    Page page(guarded<fz_page*>([&](fz_context* c) { return fz_load_page(c, &m.doc()->super, i); }));
    fz_stext_options opts{};
    TextPage text(guarded<fz_stext_page*>([&](fz_context* c) { return fz_new_stext_page_from_page(c, page.get(), &opts); }));
    if (_looks_tabular(plain_text(text.get()))) out.push_back(i);
  }
  return out;
}

json ExtractMixin::_cache_tables(const std::vector<int>& pages) {
  PdfModel& m = bridge_._need_doc();
  json tables = find_tables(&m.doc()->super, pages);
  bridge_.tab().xtables = {{"key", cache_key(m)}, {"tables", tables}, {"pages", pages}};
  return tables;
}

json ExtractMixin::_finder_tables(const std::vector<int>& pages) {
  std::lock_guard hold(bridge_.lock());
  PdfModel& m = bridge_._need_doc();
  std::vector<int> tabular;
  {
    std::vector<int> all = _tabular_pages();
    std::set<int> wanted(pages.begin(), pages.end());
    for (int p : all)
      if (wanted.count(p)) tabular.push_back(p);
  }
  json tables = json::array();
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
    json more = find_tables(&m.doc()->super, todo);
    for (auto& t : more) tables.push_back(std::move(t));
  }
  std::set<int> on(tabular.begin(), tabular.end());
  json out = json::array();
  for (const auto& t : tables) {
    int a = t["pages"][0].get<int>(), b = t["pages"][1].get<int>();
    bool touches = false;
    for (int p = a; p <= b && !touches; ++p) touches = on.count(p - 1) > 0;
    if (touches) out.push_back(t);
  }
  std::stable_sort(out.begin(), out.end(), [](const json& x, const json& y) { return x["pages"][0] < y["pages"][0]; });
  return out;
}

json ExtractMixin::extract_tables() {
  json tables;
  {
    std::lock_guard hold(bridge_.lock());
    PdfModel& m = bridge_._need_doc();
    if (auto c = cached()) tables = (*c)["tables"];
    else tables = find_tables(&m.doc()->super);
  }
  if (tables.empty()) throw UserError("No tables were found on this document's pages. Try a template instead.");
  json results = json::array();
  for (const auto& t : tables) results.push_back(table_result(t));
  size_t n = results.size();
  return {{"results", results},
          {"status", std::to_string(n) + (n == 1 ? " table" : " tables") + " found - read on this PC, nothing sent."}};
}

json ExtractMixin::extract_check(json t, json fields, json rows, json tables) {
  json res = {{"fields", fields.is_object() ? fields : json::object()}, {"rows", rows.is_array() ? rows : json::array()}};
  return {{"checks", checks(t.is_object() ? t : json::object(), res, tables.is_array() ? tables : json())}};
}

}  // namespace vm::ai
