// COM for the multithreaded apartment, joined once per thread before
// Windows.Gaming.Input (or any other COM interface) is used on it.
#pragma once

namespace nx::plat {

// Joins the calling thread to the multithreaded apartment the first time and
// remembers the outcome for the thread. A thread that is already in a
// single-threaded apartment can use COM as it is, so that counts as ready.
bool ensure_com_apartment();

} // namespace nx::plat
