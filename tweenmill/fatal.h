// The library's only way out on an unrecoverable condition (a worker thread
// that cannot be made or joined, memory that cannot be had).
#pragma once

namespace tweenmill {

// Prints "tweenmill: <message>" as one line to standard error and ends the
// process with the runtime-failure status 4.
[[noreturn]] void fatal_error(const char* format, ...);

} // namespace tweenmill
