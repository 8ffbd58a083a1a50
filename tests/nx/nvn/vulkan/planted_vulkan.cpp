// A stand-in "vulkan-1.dll" planted beside a program: the loader must never
// pick it up. Its entry point answers nothing.
extern "C" __declspec(dllexport) void* vkGetInstanceProcAddr(void*, const char*) {
    return nullptr;
}
