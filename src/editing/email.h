// Starting an e-mail with a file attached: the desktop's mail program through xdg-email, else
// the file on the clipboard and the mail link opened. Arguments go to the programs directly,
// never through a shell.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "frame/window.h"

namespace vm::editing {

using json = nlohmann::json;

// The name of the program that opens "mailto:" links, or nullopt when there is none.
std::optional<std::string> default_mail_app();
// Replaces the look-up (tests); null puts the desktop's back.
void use_mail_app_lookup(std::function<std::optional<std::string>()> lookup);

// The file as the mail program should get it: itself, or a copy with a plain name (in an
// owner-only folder) when its name holds characters the compose line can't carry.
std::string attachable(const std::string& file);
// Empties the folder of those copies (at start).
void forget_mail_copies();

// Starts the e-mail: {how, status[, path]}. With a mail program the sending runs on a thread
// of its own and answers "app" at once; when it fails, the fallback's sentence reaches the page
// as a toast. Never throws.
json email_with(const std::string& file, Window* window);

}  // namespace vm::editing
