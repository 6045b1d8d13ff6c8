// The developer server: the page and the Bridge over HTTP on 127.0.0.1, no window.
#pragma once

#include "frame/bridge.h"

namespace vm {

// From now on Ctrl+C and SIGTERM stop `serve` cleanly instead of ending the process.
void catch_stop_signals();

// Serves until the process is stopped (Ctrl+C or SIGTERM), then keeps every tab's unsaved
// changes. Prints one banner line first. Answers false when the
// port cannot be bound.
bool serve(Bridge& bridge, int port);

}  // namespace vm
