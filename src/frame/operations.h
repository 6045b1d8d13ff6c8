// The table of page operations: the one place that knows which names the page may call.
// Each feature registers its operations with typed parameters and defaults; a call's JSON
// arguments are checked against them (count and kind) before the operation runs, and every
// call runs inside `safe`. Internal operations are never registered, so nothing outside the
// program can reach them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "frame/page_call.h"

namespace vm {

// A parameter: its name and, when it may be left out, the value it then takes.
struct Param {
  std::string name;
  std::optional<json> fallback;
  Param(const char* n) : name(n) {}  // NOLINT: a bare name is a required parameter
  Param(std::string n, json f) : name(std::move(n)), fallback(std::move(f)) {}
};

namespace args {

template <class T>
struct Read;

// The argument itself: an operation taking `const json&` reads the call's tree where it lies (a
// table of 100,000 rows is megabytes of nodes); one taking a `json` copies it as it is passed.
template <>
struct Read<json> {
  static const json& from(const json& v) { return v; }
};
template <>
struct Read<bool> {
  static bool from(const json& v) {
    if (!v.is_boolean()) throw ArgumentError("expected true or false");
    return v.get<bool>();
  }
};
template <>
struct Read<int> {
  static int from(const json& v) {
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if (n >= INT32_MIN && n <= INT32_MAX) return static_cast<int>(n);
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d >= INT32_MIN && d <= INT32_MAX)
        return static_cast<int>(d);
    }
    throw ArgumentError("expected a whole number");
  }
};
template <>
struct Read<double> {
  static double from(const json& v) {
    if (!v.is_number()) throw ArgumentError("expected a number");
    return v.get<double>();
  }
};
template <>
struct Read<std::string> {
  static std::string from(const json& v) {
    if (!v.is_string()) throw ArgumentError("expected text");
    return v.get<std::string>();
  }
};
template <class T>
struct Read<std::optional<T>> {
  static std::optional<T> from(const json& v) {
    if (v.is_null()) return std::nullopt;
    return Read<T>::from(v);
  }
};
template <class T>
struct Read<std::vector<T>> {
  static std::vector<T> from(const json& v) {
    if (!v.is_array()) throw ArgumentError("expected a list");
    std::vector<T> out;
    for (const auto& item : v) out.push_back(Read<T>::from(item));
    return out;
  }
};

}  // namespace args

class Operations {
 public:
  using Run = std::function<json(const json& args)>;
  // Runs an operation and turns every failure into a record; `safe` unless a feature sets its own.
  using Wrapper = std::function<json(const std::string& name, const std::function<json()>& run)>;

  // Operations added from now on run inside `w` (null: `safe` again).
  void set_wrapper(Wrapper w) { wrapper_ = std::move(w); }

  // Registers `fn` under `name`; `params` names its parameters in order, with their defaults.
  template <class R, class... P>
  void add(const std::string& name, std::function<R(P...)> fn, std::vector<Param> params) {
    static_assert(std::is_same_v<R, json>, "page operations answer a record");
    if (params.size() != sizeof...(P)) throw std::logic_error("parameter list of " + name);
    insert(name, params, [fn = std::move(fn)](const json& a) {
      return invoke(fn, a, std::index_sequence_for<P...>{});
    });
  }
  // Convenience for a member function of a feature object.
  template <class Obj, class... P>
  void add(const std::string& name, Obj* self, json (Obj::*fn)(P...), std::vector<Param> params) {
    add(name, std::function<json(P...)>([self, fn](P... p) { return (self->*fn)(p...); }),
        std::move(params));
  }

  bool has(const std::string& name) const { return table_.count(name) != 0; }
  std::vector<std::string> names() const;

  // Calls the operation with a JSON array of arguments (null counts as none). An unknown
  // name is an ArgumentError; wrong arguments and failures become an ErrorResult. Does not
  // throw for a known name.
  json call(const std::string& name, const json& arguments) const;

 private:
  struct Entry {
    std::vector<Param> params;
    Run run;
    Wrapper wrapper;
  };
  void insert(const std::string& name, std::vector<Param> params, Run run);

  template <class F, size_t... I>
  static json invoke(const F& fn, const json& a, std::index_sequence<I...>) {
    using Args = typename function_args<F>::type;
    return fn(args::Read<std::decay_t<std::tuple_element_t<I, Args>>>::from(a.at(I))...);
  }
  template <class F>
  struct function_args;
  template <class R, class... P>
  struct function_args<std::function<R(P...)>> {
    using type = std::tuple<P...>;
  };

  std::map<std::string, Entry> table_;
  Wrapper wrapper_;
};

}  // namespace vm
