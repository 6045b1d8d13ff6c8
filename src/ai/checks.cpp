/*
 * Tests extracted values against each other and returns a list of records, each with a level of
 * ok, warn or bad, a sentence, and the rows and fields to flag. checks picks the tests by the
 * template's id: bank statements, invoices and payslips have their own arithmetic after a general
 * test for unreadable amounts, while found tables and found values are handled separately. Amounts
 * are compared as whole numbers of hundredths, so sums are exact. The helpers at the top turn
 * missing or wrongly typed JSON into empty values, so the tests need no type checks of their own.
 */
#include "ai/checks.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ai/amounts.h"
#include "base/text.h"

namespace vm::ai {

namespace {

// Returns a reference to a shared null when the value isn't an object or lacks the key, so lookups
// can be chained without testing each level. The statics outlive the call, which keeps the
// references valid.
const json& member(const json& v, const char* key) {
  static const json none;
  if (!v.is_object()) return none;
  auto it = v.find(key);
  return it == v.end() ? none : *it;
}

// Anything but an array reads as an empty list, so callers can loop over the result directly.
const json& list(const json& v, const char* key) {
  static const json empty = json::array();
  const json& m = member(v, key);
  return m.is_array() ? m : empty;
}

std::string text(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }

// A field may be an object with a "value" or the bare string itself; both forms give the same
// text.
std::string field_value(const json& res, const std::string& key) {
  const json& f = member(member(res, "fields"), key.c_str());
  return f.is_object() ? text(member(f, "value")) : text(f);
}

std::string cell(const json& row, const std::string& key) { return text(member(member(row, "cells"), key.c_str())); }

std::optional<Cents> field_cents(const json& res, const char* key) { return cents(field_value(res, key)); }
// A blank or unreadable cell counts as zero, so it leaves a sum unchanged. Tests that must tell
// blank from zero call cents on the cell instead.
Cents cell_cents(const json& row, const char* key) { return cents(cell(row, key)).value_or(0); }

// Row numbers are indexes from 0 into the result's rows. They are sorted and made unique, so
// callers may pass them in any order.
json record(const std::string& level, const std::string& text, std::vector<int> rows = {},
            std::vector<std::string> fields = {}) {
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return {{"level", level}, {"text", text}, {"rows", rows}, {"fields", fields}};
}

std::string count(size_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

Cents magnitude(Cents c) { return c < 0 ? -c : c; }

const json& columns(const json& t) { return list(member(t, "rows"), "columns"); }

// Looks only at columns and fields the template types as money or number. Blank values pass, since
// a missing amount is not a misread one.
void unreadable(const json& t, const json& res, json& out) {
  std::vector<std::string> keys;
  for (const auto& c : columns(t)) {
    std::string type = text(member(c, "type"));
    if (type == "money" || type == "number") keys.push_back(text(member(c, "key")));
  }
  std::vector<int> bad_rows;
  const json& rows = list(res, "rows");
  for (size_t i = 0; i < rows.size(); ++i)
    for (const auto& k : keys) {
      std::string v = cell(rows[i], k);
      if (!strip(v).empty() && !cents(v)) {
        bad_rows.push_back(static_cast<int>(i));
        // One bad amount is enough to flag the row. Stopping here keeps the count in the message a
        // count of rows, not of cells.
        break;
      }
    }
  if (!bad_rows.empty())
    out.push_back(record("bad", count(bad_rows.size(), "row", "rows") + " with an amount that isn't a number - check the flagged rows.",
                         bad_rows));
  std::vector<std::string> labels, bad_fields;
  for (const auto& f : list(t, "fields")) {
    std::string type = text(member(f, "type"));
    if (type != "money" && type != "number") continue;
    std::string key = text(member(f, "key"));
    std::string v = field_value(res, key);
    if (!strip(v).empty() && !cents(v)) {
      labels.push_back(text(member(f, "label")));
      bad_fields.push_back(key);
    }
  }
  if (!bad_fields.empty()) {
    std::string joined;
    for (const auto& l : labels) joined += (joined.empty() ? "" : ", ") + l;
    out.push_back(record("bad", "Not a number: " + joined + ".", {}, bad_fields));
  }
}

// Makes two separate tests: the totals against the opening and closing balance, and each printed
// balance against the one before it. The second can run even when the opening or closing balance
// is missing.
void bank(const json& res, json& out) {
  const json& rows = list(res, "rows");
  auto opening = field_cents(res, "opening_balance");
  auto closing = field_cents(res, "closing_balance");
  if (!rows.empty() && opening && closing) {
    Cents in = 0, paid = 0;
    for (const auto& r : rows) {
      in += cell_cents(r, "money_in");
      paid += cell_cents(r, "money_out");
    }
    // For example, opening 100.00 with 50.00 in and 30.00 out must close at 120.00. A printed
    // 125.00 is reported as 5.00 apart.
    Cents calc = *opening + in - paid;
    std::string sum = "opening balance " + money(*opening) + " + money in " + money(in) + " - money out " + money(paid);
    if (calc == *closing)
      out.push_back(record("ok", "The transactions add up: " + sum + " = closing balance " + money(*closing) + "."));
    else
      out.push_back(record("bad", "The transactions don't add up: " + sum + " = " + money(calc) + ", but the closing balance is " +
                                      money(*closing) + " (" + money(magnitude(calc - *closing)) +
                                      " apart). A row may be missing or misread.",
                           {}, {"closing_balance"}));
  }
  int with_balance = 0;
  for (const auto& r : rows)
    if (cents(cell(r, "balance"))) ++with_balance;
  // With fewer than two printed balances there is no pair of rows to compare.
  if (with_balance < 2) return;
  // Carries a running balance through the rows and returns the indexes whose printed balance
  // differs from it. Reverse walks from the last row up, for statements that list the newest
  // transaction first.
  auto walk = [&](bool reverse) {
    std::vector<int> flagged;
    // Without an opening balance the first printed balance only sets the start and can't be
    // flagged.
    std::optional<Cents> running = opening;
    for (size_t k = 0; k < rows.size(); ++k) {
      size_t i = reverse ? rows.size() - 1 - k : k;
      const json& r = rows[i];
      auto balance = cents(cell(r, "balance"));
      if (running) *running += cell_cents(r, "money_in") - cell_cents(r, "money_out");
      // A row without a balance still moves the running figure, so the next printed balance is
      // tested against all the movements since the last one.
      if (!balance) continue;
      if (running && *balance != *running) flagged.push_back(static_cast<int>(i));
      // Restarts from the printed figure, so one misread doesn't flag the whole rest of the list.
      // With opening 100.00 and three receipts of 10.00, balances of 110.00, 125.00 and 130.00
      // flag the second and third rows only.
      running = balance;
    }
    return flagged;
  };
  std::vector<int> forward = walk(false), backward = walk(true);
  // The order isn't stated in the data, so the direction with fewer mismatches is taken as the
  // right one. A tie counts as oldest first.
  bool newest_first = backward.size() < forward.size();
  const auto& flagged = newest_first ? backward : forward;
  if (!flagged.empty())
    out.push_back(record("bad",
                         flagged.size() == 1 ? "1 balance doesn't follow from the row before - check the flagged rows."
                                             : std::to_string(flagged.size()) +
                                                   " balances don't follow from the row before - check the flagged rows.",
                         flagged));
  else
    out.push_back(record("ok", newest_first ? "Each balance follows from the row before (newest first)."
                                            : "Each balance follows from the row before."));
}

// Tests net plus VAT against the total, the sum of the items against net or total, and each item's
// quantity times unit price. Each test is left out when the values it needs are missing.
void invoice(const json& res, json& out) {
  auto net = field_cents(res, "net"), vat = field_cents(res, "vat"), total = field_cents(res, "total");
  if (net && vat && total) {
    if (*net + *vat == *total)
      out.push_back(record("ok", "Net " + money(*net) + " + VAT " + money(*vat) + " = total " + money(*total) + "."));
    else
      out.push_back(record("bad",
                           "Net " + money(*net) + " + VAT " + money(*vat) + " = " + money(*net + *vat) + ", but the total is " +
                               money(*total) + ".",
                           {}, {"net", "vat", "total"}));
  }
  const json& rows = list(res, "rows");
  // Separates "no readable amounts" from amounts that add up to zero; only the latter can be
  // compared.
  bool any = false;
  Cents sum = 0;
  for (const auto& r : rows)
    if (auto a = cents(cell(r, "amount"))) {
      any = true;
      sum += *a;
    }
  if (any) {
    // Items may be priced before or after VAT, so matching either figure is enough. A mismatch is
    // only a warning, because a discount or delivery charge can explain it.
    if (net && sum == *net)
      out.push_back(record("ok", "The items add up to the net " + money(*net) + "."));
    else if (total && sum == *total)
      out.push_back(record("ok", "The items add up to the total " + money(*total) + "."));
    else if (net || total)
      out.push_back(record("warn", "The items add up to " + money(sum) + ", but " +
                                       (net ? "the net is " + money(*net) : "the total is " + money(*total)) +
                                       " - there may be a discount or delivery charge, or an item was misread."));
  }
  std::vector<int> flagged;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto q = cents(cell(rows[i], "quantity")), u = cents(cell(rows[i], "unit_price")), a = cents(cell(rows[i], "amount"));
    if (!q || !u || !a || *q <= 0) continue;
    Cents p = 0;
    // Two misread figures can be large enough to overflow the product; such a row is skipped
    // instead of being compared with a wrong number.
    if (__builtin_mul_overflow(*q, *u, &p)) continue;
    // Both factors are in hundredths, so their product is in ten-thousandths. Adding 50 before the
    // division rounds halves up: 1.5 × 0.33 is 150 × 33 = 4950, which becomes 50, or 0.50. The
    // sign is put back afterwards, so negative amounts round the same way.
    Cents r = (magnitude(p) + 50) / 100;
    if (p < 0) r = -r;
    Cents d = r - *a;
    // A difference of one hundredth passes, since unit prices are often rounded themselves.
    if (d > 1 || d < -1) flagged.push_back(static_cast<int>(i));
  }
  if (!flagged.empty())
    out.push_back(record("warn",
                         count(flagged.size(), "item", "items") +
                             " where quantity × unit price isn't the amount - check the flagged rows.",
                         flagged));
}

// Tests the payments against gross pay, the deductions against their total, and gross less
// deductions against net pay. Only the last is reported as bad; the sums over rows give warnings.
void payslip(const json& res, json& out) {
  const json& rows = list(res, "rows");
  auto gross = field_cents(res, "gross_pay");
  bool any_pay = false, any_ded = false;
  Cents pay = 0, ded = 0;
  for (const auto& r : rows) {
    if (auto a = cents(cell(r, "payment"))) any_pay = true, pay += *a;
    if (auto a = cents(cell(r, "deduction"))) any_ded = true, ded += *a;
  }
  if (gross && any_pay) {
    if (pay == *gross) out.push_back(record("ok", "The payments add up to the gross pay " + money(*gross) + "."));
    else out.push_back(record("warn", "The payments add up to " + money(pay) + ", but the gross pay is " + money(*gross) + "."));
  }
  std::optional<Cents> deductions = field_cents(res, "total_deductions");
  if (any_ded) {
    if (deductions) {
      if (ded == *deductions) out.push_back(record("ok", "The deductions add up to the total " + money(*deductions) + "."));
      else
        out.push_back(record("warn", "The deductions add up to " + money(ded) + ", but the total deductions are " +
                                         money(*deductions) + "."));
    } else {
      // When the payslip prints no total, the sum of the rows takes its place in the net pay test.
      // Gross 2,000.00 with deductions of 300.00 and 100.00 must then leave 1,600.00.
      deductions = ded;
    }
  }
  auto net = field_cents(res, "net_pay");
  if (gross && deductions && net) {
    Cents calc = *gross - *deductions;
    std::string sum = "Gross pay " + money(*gross) + " - deductions " + money(*deductions);
    if (calc == *net) out.push_back(record("ok", sum + " = net pay " + money(*net) + "."));
    else out.push_back(record("bad", sum + " = " + money(calc) + ", but the net pay is " + money(*net) + ".", {}, {"net_pay"}));
  }
}

// The shortest run of the latest amounts whose sum is within `tolerance` of `target`.
std::optional<size_t> run_to(const std::vector<Cents>& list, Cents target, Cents tolerance, size_t least, bool* exact) {
  // Adds amounts from the end of the list backwards. `exact` is written only when a run is found,
  // and tells a true match from one that merely falls within the tolerance.
  Cents sum = 0;
  for (size_t n = 1; n <= list.size(); ++n) {
    sum += list[list.size() - n];
    if (n >= least && magnitude(sum - target) <= tolerance) {
      if (exact) *exact = sum == target;
      return n;
    }
  }
  return std::nullopt;
}

// Folds the last n amounts into one, so that a later, larger total counts them once. n must not
// exceed the list's length; run_to's results keep to that.
void replace_tail(std::vector<Cents>& list, size_t n, Cents with) {
  list.resize(list.size() - n);
  list.push_back(with);
}

// Tests the total rows of a table whose layout isn't known beforehand. For each number column it
// looks for a run of the amounts just above that adds up to the total, then folds the run into
// that total so grand totals can be built from subtotals.
void found_totals(const json& t, const json& res, json& out) {
  const json& cols = columns(t);
  std::vector<std::string> numbers;
  std::string label;
  bool have_label = false;
  for (const auto& c : cols) {
    // The first column that isn't a number serves as the row's label.
    if (text(member(c, "type")) == "number") numbers.push_back(text(member(c, "key")));
    else if (!have_label) label = text(member(c, "key")), have_label = true;
  }
  if (numbers.empty() || !have_label) return;
  const json& rows = list(res, "rows");
  // Matches names that start with a total, such as "Sub-total" or "Total assets", or that end with
  // one, such as "Assets total". The word boundary keeps "Totally" out.
  static const Regex total_row(U"^(sub-?\\s?)?totals?\\b|\\btotals?$", true);
  static const Regex less_row(U"^less\\b", true);
  std::vector<Cents> tolerance;
  for (const auto& k : numbers) {
    bool whole = true;
    // Blank cells count as whole. If a column has no pence at all, its figures may have been
    // rounded, so a total may be off by 1.00: three rows of 33 under a total of 100 pass. A single
    // amount with pence makes the test exact.
    for (const auto& r : rows) whole = whole && cents(cell(r, k)).value_or(0) % 100 == 0;
    tolerance.push_back(whole ? 100 : 0);
  }
  // Two views of the amounts above, kept per column. `plain` takes each ordinary row as an item,
  // while `sub` also folds rows that look like subtotals without being named so.
  std::vector<std::vector<Cents>> plain(numbers.size()), sub(numbers.size());
  std::vector<int> flagged;
  int good = 0;
  bool rounding = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::u32string name = utf32(strip(cell(rows[i], label)));
    bool is_total = total_row.search(name).has_value();
    bool less = less_row.search(name).has_value();
    bool tested = false, wrong = false;
    for (size_t j = 0; j < numbers.size(); ++j) {
      auto a = cents(cell(rows[i], numbers[j]));
      if (!a) continue;
      // "Less" rows are often printed as positive figures although they are taken away. One that
      // is already negative is left alone.
      Cents v = less && *a > 0 ? -*a : *a;
      if (!is_total) {
        auto n = run_to(sub[j], v, 0, 1, nullptr);
        // Rows 40, 60, 100, 20, 30, 50 leave `sub` as 100, 50, so a total of 150 is found there
        // although `plain` has no such run. A run of one is just the same amount twice, as in 40,
        // 40, and both must stay as items.
        if (n && *n >= 2) replace_tail(sub[j], *n, v);
        else sub[j].push_back(v);
        plain[j].push_back(v);
        continue;
      }
      // A total with nothing above it in this column can't be tested and is neither good nor
      // wrong.
      if (plain[j].empty()) continue;
      tested = true;
      bool exact = true;
      if (auto n = run_to(plain[j], v, tolerance[j], 1, &exact)) {
        replace_tail(plain[j], *n, v);
        // Once a total is matched, the view that explained it becomes the common starting point
        // for both.
        sub[j] = plain[j];
      } else if (auto m = run_to(sub[j], v, tolerance[j], 1, &exact)) {
        replace_tail(sub[j], *m, v);
        plain[j] = sub[j];
      } else {
        // The unmatched total stays in both lists as an ordinary amount, so a later total can
        // still be built on it.
        wrong = true;
        plain[j].push_back(v);
        sub[j].push_back(v);
        continue;
      }
      if (!exact) rounding = true;
    }
    // A row counts once however many columns it has, and a single wrong column is enough to flag
    // it.
    if (!tested) continue;
    if (wrong) flagged.push_back(static_cast<int>(i));
    else ++good;
  }
  if (!flagged.empty()) {
    out.push_back(record("warn",
                         flagged.size() == 1
                             ? "1 total doesn't add up from the rows above - check the flagged rows (or a row may be missing)."
                             : std::to_string(flagged.size()) +
                                   " totals don't add up from the rows above - check the flagged rows (or a row may be missing).",
                         flagged));
  } else if (good) {
    std::string s = good == 1 ? "The total adds up" : "The " + std::to_string(good) + " totals add up";
    out.push_back(record("ok", s + (rounding ? " (to within rounding)." : ".")));
  }
}

// Reduces a label to lower-case ASCII letters and digits with single spaces between words, so that
// layout and punctuation don't prevent a match. "Total: Fixed  Assets" becomes "fixed assets".
std::string line_key(const std::string& label) {
  std::string low;
  for (char c : strip(label)) low += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::string key;
  bool gap = false;
  for (char c : low) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // A space is added only when another letter or digit follows, so the key has none at either
      // end.
      if (gap && !key.empty()) key += ' ';
      gap = false;
      key += c;
    } else {
      gap = true;
    }
  }
  // The test includes the space, so a label that is just "Total" keeps its word instead of
  // becoming empty.
  if (key.rfind("total ", 0) == 0) key = key.substr(6);
  return key;
}

// Compares single figures with table lines that have the same label. It first gathers the labelled
// lines of all tables, then looks up each field among them. Without tables it reports nothing.
void found_values(const json& t, const json& res, const json& tables, json& out) {
  struct Line {
    std::string table;
    std::vector<std::string> cells;
  };
  std::vector<std::pair<std::string, Line>> lines;
  if (tables.is_array())
    for (const auto& tab : tables) {
      const json& tt = member(tab, "template");
      std::string label;
      bool have = false;
      std::vector<std::string> numbers;
      for (const auto& c : columns(tt)) {
        if (text(member(c, "type")) == "number") numbers.push_back(text(member(c, "key")));
        else if (!have) label = text(member(c, "key")), have = true;
      }
      // Lines are matched by label, so a table without a label column can't take part.
      if (!have) continue;
      for (const auto& r : list(tab, "rows")) {
        Line l{text(member(tt, "label")), {}};
        for (const auto& k : numbers) {
          std::string v = cell(r, k);
          if (!strip(v).empty()) l.cells.push_back(v);
        }
        if (!l.cells.empty()) lines.emplace_back(line_key(cell(r, label)), l);
      }
    }
  json warnings = json::array();
  int same = 0;
  for (const auto& f : list(t, "fields")) {
    std::string key = text(member(f, "key")), label = text(member(f, "label"));
    std::string value = field_value(res, key);
    // Values that aren't amounts, such as names, and fields without a label are left out of the
    // comparison.
    auto a = amount(value);
    if (!a || strip(label).empty()) continue;
    std::string k = line_key(label);
    // Points into `lines`, which must not grow while the fields are compared. The first line with
    // the label is the one quoted in a warning.
    const Line* first = nullptr;
    bool match = false;
    for (const auto& [lk, l] : lines) {
      if (lk != k) continue;
      if (!first) first = &l;
      // One equal cell in any line with this label is enough, as a line often shows several
      // periods side by side. `a` is set here, so an unreadable cell can't equal it.
      for (const auto& c : l.cells)
        if (cents(c) == a) match = true;
    }
    if (!first) continue;
    if (match) {
      ++same;
      continue;
    }
    std::string shown;
    for (const auto& c : first->cells) shown += (shown.empty() ? "" : ", ") + c;
    warnings.push_back(record("warn",
                              label + " is " + value + " here, but the line \"" + label + "\" in " + first->table + " shows " +
                                  shown + " - one may be misread, or they're in different units.",
                              {}, {key}));
  }
  // The good news is given only when no figure disagrees; otherwise the warnings stand alone.
  if (same && warnings.empty())
    out.push_back(record("ok", same == 1 ? "1 figure here matches the same line in a table."
                                         : std::to_string(same) + " figures here match the same line in a table."));
  for (auto& w : warnings) out.push_back(std::move(w));
}

}  // namespace

// An id without a branch of its own gets just the test for unreadable amounts. Found tables and
// found values skip that test.
json checks(const json& t, const json& res, const json& tables) {
  json out = json::array();
  std::string id = text(member(t, "id"));
  if (id == "found") {
    found_totals(t, res, out);
  } else if (id == "found_values") {
    found_values(t, res, tables, out);
  } else {
    unreadable(t, res, out);
    if (id == "bank_statement") bank(res, out);
    else if (id == "invoice") invoice(res, out);
    else if (id == "payslip") payslip(res, out);
  }
  return out;
}

}  // namespace vm::ai
