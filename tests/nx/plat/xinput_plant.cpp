// A stand-in "xinput1_4.dll" to plant beside a program: every button held on
// every slot, which nothing real answers.
#include <windows.h>

#include <cstring>

extern "C" __declspec(dllexport) DWORD WINAPI XInputGetState(DWORD, void* state) {
    std::memset(state, 0xFF, 16);
    return ERROR_SUCCESS;
}
