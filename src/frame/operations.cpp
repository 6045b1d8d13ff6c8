#include "frame/operations.h"

#include "base/files.h"

namespace vm {

namespace {

// Parameters that carry paths, whatever the operation: their text is checked before it runs.
bool path_parameter(const std::string& name) { return name == "path" || name == "paths"; }

void check_paths(const json& v) {
  if (v.is_string()) check_path_text(v.get_ref<const std::string&>());
  else if (v.is_array())
    for (const auto& item : v) check_paths(item);
}

}  // namespace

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
    if (!arguments.is_null() && !arguments.is_array()) throw ArgumentError("arguments must be a list");
    const size_t count = arguments.is_array() ? arguments.size() : 0;
    if (count > entry.params.size())
      throw ArgumentError("takes " + std::to_string(entry.params.size()) + " arguments, got " + std::to_string(count));
    // The arguments as sent are used as they are; a copy only when defaults fill them up (a
    // call can carry megabytes, and copying its tree costs more than reading it).
    json padded;
    if (count < entry.params.size()) {
      padded = arguments.is_array() ? arguments : json::array();
      for (size_t i = count; i < entry.params.size(); ++i) {
        if (!entry.params[i].fallback) throw ArgumentError("missing argument " + entry.params[i].name);
        padded.push_back(*entry.params[i].fallback);
      }
    }
    const json& given = count < entry.params.size() ? padded : arguments;
    for (size_t i = 0; i < entry.params.size(); ++i)
      if (path_parameter(entry.params[i].name)) check_paths(given[i]);
    return entry.run(given);
  };
  return entry.wrapper ? entry.wrapper(name, body) : safe(name, body);
}

}  // namespace vm
