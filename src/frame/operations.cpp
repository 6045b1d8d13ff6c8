#include "frame/operations.h"

namespace vm {

void Operations::insert(const std::string& name, std::vector<Param> params, Run run) {
  if (name.empty() || name[0] == '_' || table_.count(name))
    throw std::logic_error("operation name " + name);
  table_.emplace(name, Entry{std::move(params), std::move(run), wrapper_});
}

std::vector<std::string> Operations::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : table_) out.push_back(name);
  return out;
}

json Operations::call(const std::string& name, const json& arguments) const {
  auto found = table_.find(name);
  if (found == table_.end()) throw ArgumentError("no operation " + name);
  const Entry& entry = found->second;
  auto body = [&]() -> json {
    json given = arguments.is_null() ? json::array() : arguments;
    if (!given.is_array()) throw ArgumentError("arguments must be a list");
    if (given.size() > entry.params.size())
      throw ArgumentError("takes " + std::to_string(entry.params.size()) + " arguments, got " +
                          std::to_string(given.size()));
    for (size_t i = given.size(); i < entry.params.size(); ++i) {
      if (!entry.params[i].fallback) throw ArgumentError("missing argument " + entry.params[i].name);
      given.push_back(*entry.params[i].fallback);
    }
    return entry.run(given);
  };
  return entry.wrapper ? entry.wrapper(name, body) : safe(name, body);
}

}  // namespace vm
