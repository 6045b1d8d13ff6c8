// Filling in the open form from the person's saved details. The plan lists every text box and
// drop-down list with the detail that belongs in it (the label rules first, then, for what they
// leave unplaced, the AI, which sees box labels and the words printed near them, never the
// details); pages without boxes get places where text is typed onto the paper. The fill writes
// what the person ticked as one undo step.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "editing/edit_result.h"
#include "editing/finder.h"

namespace vm::ai {

// The words printed just left of the box (else just above it), in page space, joined with
// blanks: the last 80 characters.
std::string _near_text(const std::vector<pdf::Word>& words, const pdf::Rect& box);

// A place on a page without boxes where a detail can be typed: after a printed label such as
// "Name: ______". Page space. `blank`: a printed blank shows it is a place to write (underscores,
// dots that are no leader to a page number, or a colon ending the line); prose and headings
// give label-like lines without one.
struct PaperSlot {
  std::string label, match;
  pdf::Point at;  // the top left of the text
  double size = 10;
  bool blank = false;
};
std::vector<PaperSlot> _paper_slots(const std::vector<editing::Line>& lines, double page_width);

// The detail for a box: the printed words first, then its tooltip, then its name read as words
// ("firstName", "first_name" -> "first Name", "first name").
std::optional<std::string> match_box(const std::string& near, const std::string& tooltip, const std::string& name);

// What the AI is offered: every detail of DESCRIBE and "none", as key -> label.
json fill_options();
// The quick-decisions request's state and questions for the unmatched boxes ({label, near}).
json decisions_state(const std::vector<json>& boxes);
json decisions_questions(const std::vector<json>& boxes);
// The accepted choices of a quick-decisions answer, by box position.
std::map<size_t, std::string> read_decisions(const json& answers, size_t boxes);
// The chat model's user message for the boxes, and its accepted matches, by box position.
std::string chat_message(const std::vector<json>& boxes);
std::map<size_t, std::string> read_chat_matches(const std::string& answer, size_t boxes);

inline constexpr size_t kDecideBoxes = 400;
inline constexpr size_t kChatBoxes = 150;
inline constexpr const char* kFillSystem =
    "You match form box labels to the names of saved personal details. You never see the details themselves.";

class FillMixin : public Feature, protected editing::EditContract {
 public:
  explicit FillMixin(Bridge& bridge) : Feature(bridge), EditContract(bridge) {}
  void add_operations(Operations& ops) override;

  json fill_plan(bool use_ai);
  json fill_apply(json items);

 private:
  // Keys for the boxes (by position) from the AI; `used` is set once a service answered.
  // Throws UserError with the sentence for `ai_note`.
  std::map<size_t, std::string> ask_ai(const std::vector<json>& boxes, bool& used);
  std::map<size_t, std::string> ask_chat(const json& cfg, const std::vector<json>& boxes, bool& used);
};

}  // namespace vm::ai
