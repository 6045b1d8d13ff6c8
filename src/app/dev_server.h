// The developer server: the page and the Bridge over HTTP on 127.0.0.1, no window.
#pragma once

#include <atomic>
#include <chrono>

#include "frame/bridge.h"

namespace vm {

// Keeps every tab's unsaved changes as soon as no call holds the lock over documents, then ends
// the program (its outside programs killed) within about a second of `asked`, whatever is still
// running. With `ended`, a program that ends by itself meanwhile is left to do so.
void keep_and_end(Bridge& bridge, std::chrono::steady_clock::time_point asked,
                  const std::atomic<bool>* ended = nullptr);

// From now on Ctrl+C and SIGTERM stop `serve` cleanly instead of ending the process.
void catch_stop_signals();

// Serves until the process is stopped (Ctrl+C or SIGTERM), then keeps every tab's unsaved
// changes. Prints one banner line first. Answers false when the
// port cannot be bound.
bool serve(Bridge& bridge, int port);

}  // namespace vm
