// The per-thread last-error slot of the exported interface: failures replace
// it, successes leave it alone, and each thread sees only its own.
#pragma once

#include <string_view>

namespace tweenmill {

// A text holding a NUL byte is stored as the empty text, so the slot always
// reads back as exactly what was stored; one beyond about 97 KiB (more than a
// message around the longest path) is cut at a character boundary.
void set_last_error(std::string_view text) noexcept;
// The calling thread's text (empty before its first failure); valid until the
// thread's next failure.
const char* last_error() noexcept;
// True when the last error is one of the caller's own callbacks failing.
bool last_error_is_callback() noexcept;

} // namespace tweenmill
