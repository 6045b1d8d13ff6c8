// The webpage printer's own mode of the program (see intake/webpage.h).
#pragma once

#include <string>
#include <vector>

namespace vm {

// args: <url> <out> <timeout> [allowed host]. Answers the exit code: 0 made, 1 failed.
int print_webpage_main(const std::vector<std::string>& args);

}  // namespace vm
