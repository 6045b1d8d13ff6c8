// SPDX-License-Identifier: AGPL-3.0-or-later
// Page pictures off the JSON road. A page picture in base64 inside a JSON text costs more to
// write, send and read back than drawing it did. A tab call that accepts a picture (its Accept
// header names an image type) is answered with the picture's own bytes, and the rest of its
// record as compact JSON in the "X-Answer" header; an answer without a picture (an error, a
// closed tab) is the JSON record as on the page road. Both front ends answer it so.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vm {

using json = nlohmann::json;
class Bridge;

inline constexpr const char* kAnswerHeader = "X-Answer";

struct PictureReply {
  std::string type;    // the picture's media type, or "application/json"
  std::string body;    // the picture's bytes, or the record's JSON text
  std::string record;  // with a picture: the record less its `src`, as JSON text; else empty
};

// Whether a call's Accept header takes a picture answer.
bool wants_picture(std::string_view accept);

// Runs tab_call's arguments ([tab, name, args]) with the picture, if the operation makes one,
// taken out of its record. Never throws but for want of memory.
PictureReply picture_call(Bridge& bridge, const json& args);

// What an operation puts in its record's `src` for a picture it made: its data URL, or, when
// the call runs on the picture road, an empty text with the bytes handed to the road.
std::string picture_src(std::string bytes, std::string_view mime);

}  // namespace vm
