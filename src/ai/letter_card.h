// The letter card: what a letter asks of its reader (sender, subject, requests, deadline,
// amount, references, contact, next step), each with its page, read from the AI's answer and
// checked against the pages' own text, and the deadline as a calendar event. Pure functions.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vm::ai::letter_card {

using json = nlohmann::json;

inline constexpr size_t MAX_ASKS = 4;
inline constexpr size_t MAX_REFS = 4;
// Text lengths in characters, by member.
const std::map<std::string, size_t>& LIMITS();

// The answer is not a JSON object.
class NotJson : public std::runtime_error {
 public:
  NotJson() : std::runtime_error("not JSON") {}
};

// The answer's shape in words, for a service that takes no fixed answer shape.
std::string card_shape();
// The JSON object in the answer (the whole text, else from its first "{" to its last "}").
// Throws NotJson.
json parse(const std::string& text);
// The card from the parsed answer, checked against the pages' texts ("" for a page without text).
json normalise(const json& answer, const std::vector<std::string>& pages);
// The iCalendar text of an all-day event on the card's deadline date, lines at most 75 octets.
// Throws std::invalid_argument when the card has no deadline date.
std::string calendar_file(const json& card, const std::string& name);

// The text reduced for finding values: NFKC, lower case, thousands commas and stray full stops
// gone, everything but letters, digits, marks, "£", "$", "€" and "." made a blank.
std::string words(const std::string& text);
// The 1-based pages whose reduced text holds the value as whole words.
std::vector<int> found_on(const std::string& value, const std::vector<std::string>& reduced_pages);
// The 17 printed forms of a "YYYY-MM-DD" date. Throws std::invalid_argument for no real date.
std::vector<std::string> date_forms(const std::string& iso);
// Whether the text is a real date written "YYYY-MM-DD".
bool real_date(const std::string& iso);

}  // namespace vm::ai::letter_card
