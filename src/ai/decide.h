// SPDX-License-Identifier: AGPL-3.0-or-later
// The quick-decisions client: multiple-choice questions put to a decisions service (the relay's
// "/decisions" or OpenRouter's), answered with probabilities. Only the program's own features
// call it (form filling, the personal-details scan); it is never a page call.
//
// It reads the AI settings and the saved key itself, so a caller can't send the saved relay code
// or a key anywhere else, and it sends nothing unless the assistant is switched on and the person
// agreed to the chosen decisions service (`consent` for "openrouter" or "relay").
#pragma once

#include <nlohmann/json.hpp>

namespace vm {
class Bridge;
}

namespace vm::ai {

using json = nlohmann::json;

inline constexpr double DECIDE_TIMEOUT = 30;  // seconds
inline constexpr const char* DECIDE_MODEL = "typesafe/jev-1.13";

// The decisions service the AI settings (`_ai_cfg`) choose: "openrouter" or "relay", or empty
// when none is chosen ("none", empty or missing). Does not throw.
std::string decide_service(const json& cfg);

// Sends one request {model, state, questions} and answers its `answers` object (empty when the
// answer has none): question id -> {choice, probabilities, confidence, noul}.
//   questions: id -> {type "choice" or "noul", instructions, criteria: option -> description}
//   state:     what the service may read to decide, in the caller's own shape
// Throws UserError with the sentence to show (switched off, not agreed to, no key or address,
// refused, unreachable, an answer that isn't JSON); the caller turns it into its `ai_note`.
// Blocks up to DECIDE_TIMEOUT; call it without holding the Bridge's lock.
json decide(Bridge& bridge, const json& questions, const json& state);

// OpenRouter's decisions address; tests point it at a fake on this computer.
void set_openrouter_decisions(const std::string& address);

}  // namespace vm::ai
