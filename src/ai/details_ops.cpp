/*
 * Turns the saved personal details into the record the page shows, and checks what the page sends
 * back before storing it. Reading, saving and deleting all answer through record_of, so the page
 * gets the same shape each time, with a status sentence added after a change. Saving builds a
 * fresh record from empty_details() and writes it only once every check has passed, so a refused
 * value leaves the stored details as they were.
 */
#include "ai/details_ops.h"

#include "ai/my_details.h"
#include "base/errors.h"
#include "base/text.h"
#include "frame/helpers.h"

namespace vm::ai {
namespace {

// A value as the person typed it: text as it is, numbers as written, nothing for the rest.
std::string as_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return "";
}

// Walks FIELDS rather than the saved record, so a field that was never saved still appears, with
// an empty value, and a saved key outside FIELDS and "custom" is left out.
json record_of(const json& saved) {
  json details = json::object(), fields = json::array();
  bool any = false;
  for (const auto& f : FIELDS) {
    std::string v = saved.value(f.key, std::string());
    any = any || !v.empty();
    details[f.key] = v;
    fields.push_back({{"key", f.key}, {"label", f.label}, {"group", f.group}, {"sensitive", f.sensitive}});
  }
  return {{"details", details}, {"custom", saved.value("custom", json::array())}, {"fields", fields}, {"saved", any}};
}

}  // namespace

void MyDetailsOps::add_operations(Operations& ops) {
  ops.add("details_get", this, &MyDetailsOps::details_get, {});
  ops.add("details_set", this, &MyDetailsOps::details_set, {"details", {"custom", nullptr}});
  ops.add("details_clear", this, &MyDetailsOps::details_clear, {});
}

json MyDetailsOps::details_get() { return record_of(load_details()); }

json MyDetailsOps::details_set(json details, json custom) {
  if (!details.is_object()) throw ArgumentError("details must be a record");
  if (!custom.is_null() && !custom.is_array()) throw ArgumentError("custom must be a list");
  // Starting from an empty record means a save replaces everything: a field missing from `details`
  // isn't carried over from the earlier save.
  json record = empty_details();
  // Trimming comes before the cut, so leading blanks don't use up the 200 characters; longer text
  // is shortened without an error.
  for (const auto& f : FIELDS)
    if (details.contains(f.key)) record[f.key] = first_chars(trim(as_text(details[f.key])), 200);
  // Only what was given is checked: a person may save a name without a birthday.
  const std::string dob = record["date_of_birth"];
  if (!dob.empty() && !iso_date(dob)) throw UserError("Enter the date of birth with the date picker (day, month, year).");
  const std::string email = record["email"];
  if (!email.empty() && email.find('@') == std::string::npos) throw UserError("That email address doesn't look right.");
  if (custom.is_array())
    for (const auto& c : custom) {
      // Entries that aren't records, or that lack a label or a value after trimming, are dropped
      // silently instead of failing the save.
      if (!c.is_object()) continue;
      std::string label = first_chars(trim(as_text(c.value("label", json()))), 60);
      std::string value = first_chars(trim(as_text(c.value("value", json()))), 200);
      if (!label.empty() && !value.empty()) record["custom"].push_back({{"label", label}, {"value", value}});
    }
  save_details(record);
  json out = record_of(record);
  out["status"] = std::string("Your details are saved ") + WHERE + ".";
  return out;
}

json MyDetailsOps::details_clear() {
  details_store()->erase();
  json out = record_of(empty_details());
  out["status"] = "Your saved details were deleted from this PC.";
  return out;
}

}  // namespace vm::ai
