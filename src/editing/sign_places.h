// Where to sign: the places a page asks to be signed or initialled, found by rules over plain
// boxes in display points (the page as shown, origin top left), so they run on any page
// description.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vm::editing {

struct Box {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
struct TextWord {
  Box box;
  std::string text;
};
struct Rule {
  double x0 = 0, y = 0, x1 = 0;
};
struct Field {
  Box box;
  std::string name;
};
struct Place {
  std::string kind;  // "signature" or "initials"
  Box rect;
  std::string label;
  std::string source;  // "field", "line" or "label"
};

inline constexpr size_t MAX_SIGN_PLACES = 40;

// The label word of a line and its kind, or nothing.
std::optional<std::pair<size_t, std::string>> label_kind(const std::vector<TextWord>& words);

// The places of one page, sorted by rows of 4 points and then by the left edge.
std::vector<Place> find_places(const std::vector<std::vector<TextWord>>& lines, const std::vector<Rule>& rules,
                               const std::vector<Field>& fields, const std::vector<Box>& signed_boxes, double page_width);

nlohmann::json place_json(const Place& p, int page);

}  // namespace vm::editing
