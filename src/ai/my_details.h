// The person's saved details ("My details"): the eighteen fields, where they are kept (the
// keyring only, never a file), the rules that map a form's label to a detail, and how a value
// is written for a label. Nothing here sends anything anywhere.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vm::ai {

using json = nlohmann::json;

struct DetailField {
  const char* key;
  const char* label;
  const char* group;
  bool sensitive;
};
extern const std::array<DetailField, 18> FIELDS;
// Every key of FIELDS and the three worked out from them (full_name, address, today), with
// their labels, in that order.
const std::vector<std::pair<std::string, std::string>>& DESCRIBE();
// The label of a key of DESCRIBE; empty for another.
std::string describe(const std::string& key);

// The phrase of the status lines: "in your keyring".
inline constexpr const char* WHERE = "in your keyring";

// Where the details record is kept, as JSON text.
class DetailsStore {
 public:
  virtual ~DetailsStore() = default;
  // The saved text, nullopt when nothing is saved or no keyring answers. Throws UserError
  // when the keyring refuses.
  virtual std::optional<std::string> read() = 0;
  // Saves or replaces. Throws UserError with the sentence to show when it can't.
  virtual void write(const std::string& text) = 0;
  // Removes; nothing saved is fine. Throws UserError when the keyring refuses.
  virtual void erase() = 0;
};
std::shared_ptr<DetailsStore> details_store();
// Replaces the store (tests); null puts the keyring back.
void use_details_store(std::shared_ptr<DetailsStore> store);

// The record with every key empty and no extra entries.
json empty_details();
// The saved record (empty when none, or when what is saved is damaged: logged). Throws
// UserError when the keyring refuses to read.
json load_details();
// Stores the record, replacing what was there. Throws UserError when it can't.
void save_details(const json& record);

// The label lower-cased, separators and runs of white space made single blanks, trimmed.
std::string _norm(const std::string& label);
// The detail key for a form label, or nullopt.
std::optional<std::string> match_label(const std::string& label);
// Whether dates are written month first, from the locale's names (read once).
bool _us_dates();
bool _us_dates_from(const std::string& locale_names);
// The ISO date written as the label and the box's length ask; text that is no ISO date comes
// back unchanged. A box too short for the whole date gets the compact forms, or nothing.
std::string format_date(const std::string& iso, const std::string& label = "", int maxlen = 0,
                        std::optional<bool> us = std::nullopt);
// The text for a box; with a maximum length it is cut (dates are never cut).
std::string value_for(const std::string& key, const json& details, const std::string& label = "", int maxlen = 0,
                      std::optional<bool> us = std::nullopt);
// An ISO date (YYYY-MM-DD) of a real day.
bool iso_date(const std::string& text);

}  // namespace vm::ai
