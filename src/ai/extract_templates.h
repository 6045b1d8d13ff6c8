// What to pull out of a document (a template: single values and rows that repeat), the fixed
// JSON shape the AI answers in, the prompt of one part of a document, and reading, tidying and
// joining the answers of the parts in page order. Pure functions over JSON records; the
// texts come from the prompts file's "extract" section.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vm::ai {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// A complete template record for "all", a template id of the prompts file or "own" (with
// `own` {labels, list, one}). UserError "Choose what to pull out." or "Type the names of what
// to pull out, one on each line.".
json template_for(const std::string& tid, const json& own = nullptr);

// A JSON key for the label not in `taken` (which then holds it): "policy_number",
// "policy_number_2", or "f<n>" when the label has no letter or digit.
std::string slug(const std::string& label, std::set<std::string>& taken, int n);

// The closed JSON schema of a template's answer; for "all", schema_all().
ordered_json schema(const json& t);
ordered_json schema_all();
// The answer's shape written out on one line, placeholders "<label>".
std::string example(const json& t);
// One line of JSON with ", " between members and ": " after names, non-ASCII as it is.
std::string one_line(const ordered_json& v);

// The user message of one part (`pages` 0-based) of a document of `count` pages.
std::string prompt(const json& t, const std::vector<int>& pages, int count, bool shape_in_prompt = false,
                   const json& known = nullptr, bool again = false);

// The JSON object in an answer, also inside a sentence or a fenced block. ValueError "not JSON".
json parse_answer(const std::string& text);

// A value of an answer as text: "" for null, yes/no, 2 for 2.0, white space squashed.
std::string value_text(const json& v);
// A page number of an answer within the part's pages (1-based), else 0.
int _page(const json& v, const std::vector<int>& pages);

// The tidied answer {fields, rows, doubts} of one part.
json normalise(const json& t, const json& ans, const std::vector<int>& pages);
// The tidied answers of the parts, in page order, as one.
json merge(const json& t, const std::vector<json>& parts);

}  // namespace vm::ai
