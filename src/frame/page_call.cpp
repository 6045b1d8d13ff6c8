#include "frame/page_call.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include "base/errors.h"
#include "frame/log.h"
#include "pdf/mupdf.h"

namespace vm {

// ---------------------------------------------------------------------------------------------
// The platform the wording is for

namespace {

constexpr Platform kNative =
#if defined(__APPLE__)
    Platform::Mac;
#elif defined(_WIN32)
    Platform::Windows;
#else
    Platform::Linux;
#endif

std::atomic<Platform>& current_platform() {
  static std::atomic<Platform> p{kNative};
  return p;
}

}  // namespace

Platform platform() { return current_platform().load(std::memory_order_relaxed); }
void set_platform(Platform p) { current_platform().store(p, std::memory_order_relaxed); }

json error_result(const std::string& sentence) { return json{{"error", sentence}}; }

// ---------------------------------------------------------------------------------------------
// Sentences

namespace {

constexpr const char* kMissing = "That file can't be found - it may have been moved or deleted.";
constexpr const char* kRefusedWindows =
    "Windows won't let us write there - the file may be open in another program. Close it and "
    "try again.";
constexpr const char* kRefusedLinux =
    "Linux won't let us write there - the file may be open in another program. Close it and try "
    "again.";
constexpr const char* kUnreadable =
    "This file doesn't look like a PDF we can read - it may be damaged.";

bool is_missing(const std::exception& e) {
  if (dynamic_cast<const FileMissing*>(&e)) return true;
  if (auto* sys = dynamic_cast<const std::system_error*>(&e))
    return sys->code() == std::errc::no_such_file_or_directory;
  return false;
}

bool is_refused(const std::exception& e) {
  if (dynamic_cast<const AccessDenied*>(&e)) return true;
  if (auto* sys = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_code& c = sys->code();
    return c == std::errc::permission_denied || c == std::errc::operation_not_permitted ||
           c == std::errc::read_only_file_system;
  }
  return false;
}

}  // namespace

std::string friendly(const std::exception& failure) {
  if (auto* user = dynamic_cast<const UserError*>(&failure)) return user->what();
  if (is_missing(failure)) return kMissing;
  if (is_refused(failure)) return platform() == Platform::Linux ? kRefusedLinux : kRefusedWindows;
  if (dynamic_cast<const pdf::UnreadableDocument*>(&failure)) return kUnreadable;
  // Only absurd data asks MuPDF for more than the memory budget (a picture of 60,000 x 60,000 pixels).
  if (auto* mu = dynamic_cast<const pdf::MupdfError*>(&failure); mu && mu->code() == FZ_ERROR_MEMORY) return kUnreadable;
  // SigningError and ToolError go here when they exist: their
  // non-empty messages are shown unchanged, like a ValueError's below.
  // Arguments the operation can't use (a number for a file name): the call itself was wrong.
  if (dynamic_cast<const ArgumentError*>(&failure)) return kNotUnderstood;
  if (dynamic_cast<const ValueError*>(&failure)) {
    std::string message = failure.what();
    if (!message.empty()) return message;
  }
  return kSomethingWentWrong;
}

// ---------------------------------------------------------------------------------------------
// Mac wording

namespace {

// Decodes the UTF-8 character starting at s[i]; a malformed byte stands for itself.
char32_t decode_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  int extra = 0;
  char32_t cp = 0;
  if ((b0 & 0xe0) == 0xc0) {
    extra = 1;
    cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    extra = 2;
    cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    extra = 3;
    cp = b0 & 0x07;
  } else {
    return b0;
  }
  if (i + extra >= s.size()) return b0;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return b0;
    cp = (cp << 6) | (b & 0x3f);
  }
  return cp;
}

// The start of the UTF-8 character that ends just before s[i] (i > 0).
size_t start_before(std::string_view s, size_t i) {
  size_t j = i - 1;
  for (int k = 0; k < 3 && j > 0 && (static_cast<unsigned char>(s[j]) & 0xc0) == 0x80; ++k) --j;
  return j;
}

// A word character as a Unicode-aware regular expression's \w sees it: ASCII letters, digits
// and "_", and letters of other scripts. Non-ASCII punctuation, blanks and symbols that
// messages are likely to hold (curly quotes, dashes, the no-break space, arrows, emoji) are no
// word characters, so "this PC’s" still reads as a whole word "PC".
bool word_char(char32_t c) {
  if (c < 0x80)
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  if (c <= 0xbf)  // Latin-1 punctuation and symbols, except the letters and digits among them
    return c == 0xaa || c == 0xb2 || c == 0xb3 || c == 0xb5 || c == 0xb9 || c == 0xba ||
           (c >= 0xbc && c <= 0xbe);
  if (c == 0xd7 || c == 0xf7) return false;      // multiplication and division signs
  if (c >= 0x2000 && c <= 0x206f) return false;  // general punctuation: spaces, dashes, quotes
  if (c >= 0x20a0 && c <= 0x20cf) return false;  // currency signs
  if (c >= 0x2190 && c <= 0x2bff) return false;  // arrows, maths, boxes, shapes, dingbats
  if (c >= 0x3000 && c <= 0x303f) return false;  // CJK punctuation
  if (c >= 0xfe30 && c <= 0xfe6f) return false;  // compatibility and small punctuation
  if ((c >= 0xff01 && c <= 0xff0f) || (c >= 0xff1a && c <= 0xff20) ||
      (c >= 0xff3b && c <= 0xff40 && c != 0xff3f) || (c >= 0xff5b && c <= 0xff65))
    return false;                                  // full-width punctuation
  if (c >= 0xfff0 && c <= 0xffff) return false;    // specials
  if (c >= 0x1f000 && c <= 0x1faff) return false;  // emoji and pictographs
  return true;
}

bool word_before(std::string_view s, size_t i) {  // is the character ending before s[i] a word one?
  return i > 0 && word_char(decode_at(s, start_before(s, i)));
}

bool word_at(std::string_view s, size_t i) { return i < s.size() && word_char(decode_at(s, i)); }

constexpr std::string_view kBefore[] = {"this", "This", "the", "The", "your", "Your"};

std::string mac_wording(const std::string& text) {
  std::string out;
  size_t copied = 0;
  for (size_t i = text.find("PC"); i != std::string::npos; i = text.find("PC", i + 2)) {
    if (i == 0 || text[i - 1] != ' ' || word_at(text, i + 2)) continue;
    const size_t word_end = i - 1;
    bool match = false;
    for (std::string_view w : kBefore) {
      if (word_end < w.size()) continue;
      const size_t start = word_end - w.size();
      if (std::string_view(text).substr(start, w.size()) == w && !word_before(text, start)) {
        match = true;
        break;
      }
    }
    if (!match) continue;
    out.append(text, copied, i - copied);
    out += "Mac";
    copied = i + 2;
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

bool message_key(const std::string& key) {
  static constexpr std::string_view kKeys[] = {
      "note", "error", "detail", "status", "message", "progress", "problem", "ai_note", "sentence"};
  for (std::string_view k : kKeys)
    if (key == k) return true;
  return false;
}

void walk(json& node) {
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      json& value = it.value();
      if (value.is_string()) {
        if (message_key(it.key())) value = mac_wording(value.get_ref<const std::string&>());
      } else if (value.is_structured()) {
        walk(value);
      }
    }
  } else if (node.is_array()) {
    for (json& item : node)
      if (item.is_structured()) walk(item);  // strings standing directly in a list stay
  }
}

}  // namespace

std::string here(const std::string& text) {
  if (platform() != Platform::Mac || text.empty()) return text;
  return mac_wording(text);
}

void reword(json& record) {
  if (platform() != Platform::Mac) return;
  walk(record);
}

// ---------------------------------------------------------------------------------------------
// The wrapper

namespace {

std::string demangle(const char* mangled) {
  if (!mangled) return "unknown failure";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// "<kind>: <message>" for the failure and for each failure nested inside it.
void describe(const std::exception& e, std::string& out) {
  out += '\n';
  out += demangle(typeid(e).name());
  out += ": ";
  out += e.what();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    out += "\ncaused by:";
    describe(inner, out);
  } catch (...) {
    out += "\ncaused by: ";
    out +=
        demangle(abi::__cxa_current_exception_type() ? abi::__cxa_current_exception_type()->name()
                                                     : nullptr);
  }
}

json run_safely(const std::string& name, const std::function<json()>& run) {
  try {
    return run();
  } catch (const UserError& e) {
    log::info(name + ": " + e.what());
    return error_result(e.what());
  } catch (const std::exception& e) {
    std::string details = name + " failed:";
    describe(e, details);
    log::error(details);
    return error_result(friendly(e));
  } catch (...) {
    const std::type_info* kind = abi::__cxa_current_exception_type();
    log::error(name + " failed:\n" + demangle(kind ? kind->name() : nullptr) +
               " (not a standard failure)");
    return error_result(kSomethingWentWrong);
  }
}

// Hands `at(i, c)` each byte of body[from, to) that stands outside the JSON text's strings (the
// quotes and what is between them are skipped); `at` answering false ends the walk. Answers
// false when the walk reached `to` inside a string.
template <class At>
bool outside_strings(std::string_view body, size_t from, size_t to, At&& at) {
  bool in_string = false;
  for (size_t i = from; i < to; ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (!at(i, c)) {
      return true;
    }
  }
  return !in_string;
}

// Whether lists and objects in the JSON text nest deeper than `most`. One pass over the bytes,
// before any parsing: a body of a million "[" is refused without recursing.
bool nested_deeper(std::string_view body, int most) {
  int depth = 0;
  bool deeper = false;
  outside_strings(body, 0, body.size(), [&](size_t, char c) {
    if (c == '[' || c == '{') deeper = ++depth > most;
    else if ((c == ']' || c == '}') && depth > 0) --depth;
    return !deeper;
  });
  return deeper;
}

// A call this large whose longest list has this many items is read on several threads.
constexpr size_t kSplitBody = 1 << 20;
constexpr size_t kSplitItems = 1000;
constexpr size_t kMostReaders = 4;

// The list with the most items in a JSON text: where its brackets stand and the commas between
// its items. Nothing when the text's brackets don't pair up, a string is left open, or no list
// has kSplitItems items.
struct LongestList {
  size_t open = 0, close = 0;
  std::vector<size_t> commas;
};

std::optional<LongestList> longest_list(std::string_view body) {
  struct Level {
    bool list;
    size_t open, commas;
  };
  std::vector<Level> levels;
  LongestList best;
  size_t best_commas = 0;
  bool paired = true;
  const bool closed = outside_strings(body, 0, body.size(), [&](size_t i, char c) {
    if (c == '[' || c == '{') {
      levels.push_back({c == '[', i, 0});
    } else if (c == ',') {
      if (!levels.empty()) ++levels.back().commas;
    } else if (c == ']' || c == '}') {
      if (levels.empty() || levels.back().list != (c == ']')) return paired = false;
      if (levels.back().list && levels.back().commas >= best_commas) {
        best_commas = levels.back().commas;
        best.open = levels.back().open;
        best.close = i;
      }
      levels.pop_back();
    }
    return true;
  });
  if (!paired || !closed || !levels.empty() || best_commas + 1 < kSplitItems) return std::nullopt;
  best.commas.reserve(best_commas);
  int depth = 0;
  outside_strings(body, best.open + 1, best.close, [&](size_t i, char c) {
    if (c == '[' || c == '{') ++depth;
    else if (c == ']' || c == '}') --depth;
    else if (c == ',' && depth == 0) best.commas.push_back(i);
    return true;
  });
  return best;
}

json* marked_list(json& v, const json& mark) {
  if (v.is_array() && v.size() == 1 && v[0] == mark) return &v;
  if (!v.is_structured()) return nullptr;
  for (auto& item : v)
    if (json* found = marked_list(item, mark)) return found;
  return nullptr;
}

// The same value as one parse of the text, or nothing when the text isn't one this reads (then
// the whole text is parsed as usual). Nearly all of a workbook's call is its rows, and building
// their tree is mostly taking fresh memory, which one thread does no faster than the parse: the
// longest list's items are parsed on several threads, the rest of the text with a mark in the
// list's place. The mark is a text that can be written only one way, and no text of the call
// has it, so the one list holding it is the one taken out.
std::optional<json> split_parse(std::string_view body) {
  static constexpr std::string_view kMark = R"("\u0001\u0002\u0003\u0004")";
  if (body.find(kMark) != std::string_view::npos) return std::nullopt;
  std::optional<LongestList> list = longest_list(body);
  if (!list) return std::nullopt;
  const size_t items = list->commas.size() + 1;
  const auto item_at = [&](size_t k) {
    const size_t from = k == 0 ? list->open + 1 : list->commas[k - 1] + 1;
    const size_t to = k + 1 == items ? list->close : list->commas[k];
    return body.substr(from, to - from);
  };
  const size_t readers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMostReaders);
  std::vector<std::vector<json>> parts(readers);
  std::atomic<bool> failed{false};
  const auto read_part = [&](size_t r) {
    const size_t from = items * r / readers, to = items * (r + 1) / readers;
    try {
      parts[r].reserve(to - from);
      for (size_t k = from; k < to && !failed; ++k) {
        std::string_view item = item_at(k);
        // The parser skips a byte-order mark at the start of its text, which an item's own text
        // has and one parse of the call never sees there: the one parse decides such a call.
        if (!item.empty() && static_cast<unsigned char>(item[0]) == 0xef) {
          failed = true;
          break;
        }
        parts[r].push_back(json::parse(item.data(), item.data() + item.size(), nullptr, false));
        if (parts[r].back().is_discarded()) failed = true;
      }
    } catch (const std::exception&) {
      failed = true;  // out of memory: the one parse after this says so where it can be caught
    }
  };
  std::vector<std::thread> threads;
  try {
    for (size_t r = 1; r < readers; ++r) threads.emplace_back(read_part, r);
  } catch (const std::system_error&) {
    // No thread to spare: what none took is read here.
  }
  for (size_t r = threads.size() + 1; r < readers; ++r) read_part(r);
  read_part(0);
  for (auto& t : threads) t.join();
  if (failed) return std::nullopt;

  std::string rest;
  rest.reserve(body.size() - (list->close - list->open) + kMark.size());
  rest.append(body.substr(0, list->open + 1)).append(kMark).append(body.substr(list->close));
  json args = json::parse(rest, nullptr, false);
  if (args.is_discarded()) return std::nullopt;
  // A repeated key can drop the marked list, and then the list is not part of the value.
  json* slot = marked_list(args, json::parse(kMark));
  if (!slot) return std::nullopt;
  json all = json::array();
  auto& into = all.get_ref<json::array_t&>();
  into.reserve(items);
  for (auto& part : parts)
    for (auto& item : part) into.push_back(std::move(item));
  *slot = std::move(all);
  return args;
}

}  // namespace

std::optional<json> call_arguments(std::string_view body) {
  if (body.empty()) return json::array();
  // Depth is checked apart and the parse has no callback: the library's callback parser looks
  // through a whole list at the end of each object in it, which made a table of 100,000 rows
  // take seconds to read.
  if (nested_deeper(body, kMaxCallDepth)) return std::nullopt;
  std::optional<json> split = body.size() >= kSplitBody ? split_parse(body) : std::nullopt;
  json args = split ? std::move(*split) : json::parse(body, nullptr, false);
  if (!args.is_array()) return std::nullopt;
  return args;
}

namespace {

std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Printable ASCII but for the quote and the backslash: dumped as it stands.
bool plain_text(const std::string& s) {
  bool plain = true;
  for (unsigned char c : s) plain &= c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  return plain;
}

void put_text(const std::string& s, std::string& out) {
  if (!plain_text(s)) {
    out += dumped(json(s));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

void put_answer(const json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it, first = false) {
      if (!first) out += ',';
      put_text(it.key(), out);
      out += ':';
      put_answer(it.value(), out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      put_answer(item, out);
    }
    out += ']';
  } else if (value.is_string()) {
    put_text(value.get_ref<const std::string&>(), out);
  } else {
    out += dumped(value);
  }
}

}  // namespace

std::string answer_text(const json& answer) {
  std::string out;
  put_answer(answer, out);
  return out;
}

json safe(const std::string& name, const std::function<json()>& run) {
  try {
    json record = run_safely(name, run);
    reword(record);
    return record;
  } catch (...) {
    // Only running out of memory gets here (building the record or the log line).
    try {
      return error_result(kSomethingWentWrong);
    } catch (...) {
      return json();
    }
  }
}

}  // namespace vm
