// The developer server: the page and the Bridge over HTTP on 127.0.0.1, no window.
#pragma once

#include "frame/bridge.h"

namespace vm {

// Serves until the process is stopped. Prints one banner line first. Answers false when the
// port cannot be bound.
bool serve(Bridge& bridge, int port);

}  // namespace vm
