// Helper threads of the library (the ctrl-c watcher, a child's output reader and input
// feeder, the reaper of abandoned children): detached, with a small stack and every
// signal blocked, so that SIGINT reaches the interpreter's threads and a SIGPIPE from
// writing to a child that went away stays with the thread that wrote.
#pragma once

#include <functional>

namespace kelda::stdlib {

// Starts `body` on a new detached thread named `name` (at most 15 characters). A thread
// that cannot be started is an internal error that ends the process.
void start_background(const char* name, std::function<void()> body);

}  // namespace kelda::stdlib
