// SPDX-License-Identifier: AGPL-3.0-or-later
// Finding the personal details in the open document and removing the ones the person ticks.
// Finding runs on this computer (the personal-number finder and the person's own saved
// details); only the doubtful finds may go to the chosen quick-decisions service, and only once
// the person agreed to it (decide.h). Removal is real redaction, as one undo step.
#pragma once

#include "editing/edit_result.h"
#include "editing/finder.h"

namespace vm::ai {

// Finds under this confidence are doubtful and may be put to the quick-decisions service.
inline constexpr double PII_SURE = 0.85;
// At most this many doubtful finds go in the one request.
inline constexpr size_t PII_ASK_MAX = 400;

// The own details to look for, from a saved details record: the full name first when it has
// more than one word, then the single details of at least three characters.
editing::OwnDetails own_details(const json& details);

class PiiMixin : public Feature, protected editing::EditContract {
 public:
  explicit PiiMixin(Bridge& bridge) : Feature(bridge), EditContract(bridge) {}
  void add_operations(Operations& ops) override;

  // {items, ai_used, ai_note, details_saved}; items {id, page, kind, label, text, rect, conf,
  // context, ai?} in reading order, rect in display points.
  json pii_scan(bool use_ai);
  // The EditResult of removing the items' rectangles (display points) for good, one step.
  json pii_redact(json items);
};

}  // namespace vm::ai
