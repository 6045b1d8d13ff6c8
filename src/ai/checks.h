// The arithmetic checks of pulled-out data, in whole hundredths: a statement's sums and running
// balances, an invoice's net, VAT and items, a payslip's pay and deductions, the totals of a
// table found without a template and values against the table line of the same name.
#pragma once

#include <nlohmann/json.hpp>

namespace vm::ai {

using json = nlohmann::json;

// Check records {level "ok"|"warn"|"bad", text, rows, fields} for a result ({fields, rows})
// of template `t`; `tables` the found tables ({template, rows}) or null. Missing or ill-typed
// members count as empty.
json checks(const json& t, const json& res, const json& tables = nullptr);

}  // namespace vm::ai
