// For tests only: undoes a device creation so that one test process can make
// the context more than once. The program never destroys its context.
#pragma once

namespace nx::nvn::testing {

// Destroys whatever the last creation made, clears the function table and
// returns the context to "not attempted".
void destroy_vulkan_context();

} // namespace nx::nvn::testing
