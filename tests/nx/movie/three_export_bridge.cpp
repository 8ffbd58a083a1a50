// A tweenbridge.dll of another interface: three of the four exports the
// program binds, the frame call missing.
#include <cstdint>

extern "C" {

__declspec(dllexport) void* tweenbridge_open() {
    static int handle;
    return &handle;
}

__declspec(dllexport) int32_t
    tweenbridge_begin_nv12(void*, const uint8_t*, const uint8_t*, uint32_t, uint32_t, uint32_t) {
    return 1;
}

__declspec(dllexport) void tweenbridge_close(void*) {}

} // extern "C"
