// SPDX-License-Identifier: AGPL-3.0-or-later
#include "frame/picture_road.h"

#include "frame/bridge.h"
#include "frame/helpers.h"
#include "frame/page_call.h"

namespace vm {
namespace {

struct Taken {
  bool done = false;
  std::string bytes, type;
};

// The road's taker while a call runs on it on this thread: an operation's calls run on the
// thread that asked, so nothing else can see it.
thread_local Taken* t_taker = nullptr;

class Taking {
 public:
  explicit Taking(Taken& t) : before_(t_taker) { t_taker = &t; }
  ~Taking() { t_taker = before_; }
  Taking(const Taking&) = delete;
  Taking& operator=(const Taking&) = delete;

 private:
  Taken* before_;
};

}  // namespace

bool wants_picture(std::string_view accept) {
  for (size_t at = 0; at < accept.size();) {
    size_t end = accept.find(',', at);
    if (end == std::string_view::npos) end = accept.size();
    std::string_view item = accept.substr(at, end - at);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() >= 6) {
      std::string head(item.substr(0, 6));
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (head == "image/") return true;
    }
    at = end + 1;
  }
  return false;
}

PictureReply picture_call(Bridge& bridge, const json& args) {
  Taken taken;
  json record;
  {
    Taking on(taken);
    record = bridge.post("tab_call", args);
  }
  PictureReply reply;
  auto src = record.is_object() ? record.find("src") : record.end();
  if (!taken.done || record.contains("error") || src == record.end() || !src->is_string() ||
      !src->get_ref<const std::string&>().empty()) {
    // The picture was not this record's after all: it goes the JSON way, as a data URL.
    if (taken.done && src != record.end() && src->is_string() && src->get_ref<const std::string&>().empty())
      *src = data_url(taken.bytes, taken.type);
    reply.type = "application/json";
    reply.body = answer_text(record);
    return reply;
  }
  record.erase(src);
  reply.type = std::move(taken.type);
  reply.body = std::move(taken.bytes);
  reply.record = record.dump(-1, ' ', true, json::error_handler_t::replace);
  return reply;
}

std::string picture_src(std::string bytes, std::string_view mime) {
  if (t_taker && !t_taker->done) {
    t_taker->done = true;
    t_taker->bytes = std::move(bytes);
    t_taker->type = std::string(mime);
    return {};
  }
  return data_url(bytes, mime);
}

}  // namespace vm
