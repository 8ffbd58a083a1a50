// Presses player 1's buttons on another process's bench pad: the block of
// process PID gets BUTTONS (hexadecimal, a controller's buttons in the order
// of the [Player1.Gamepad] names, the d-pad at bits 12 to 15) as its first
// pad's buttons for MS milliseconds, then none (without MS the buttons
// stay after this program ends, until the next call). Exit 0 once written; 1
// with a message when the block cannot be opened within ten seconds (the
// program makes it at its first input poll).
//
// Usage: bench_pad_driver.exe PID BUTTONS [MS]
#include "nx/core/console.h"
#include "nx/plat/bench_pad.h"

#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
    using namespace nx::plat;
    if (argc != 3 && argc != 4) {
        nx::print(stderr, "usage: bench_pad_driver.exe PID BUTTONS [MS]\n");
        return 2;
    }
    const auto pid = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    const uint64_t buttons = std::strtoull(argv[2], nullptr, 16);
    wchar_t name[64];
    bench_pad_name(pid, name, 64);
    HANDLE mapping = nullptr;
    for (int i = 0; i < 100 && mapping == nullptr; ++i) {
        mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name);
        if (mapping == nullptr) Sleep(100);
    }
    if (mapping == nullptr) {
        nx::print(stderr, "no bench pad for process %lu (error %lu)\n",
                  static_cast<unsigned long>(pid), static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    void* view =
        MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(BenchPadBlock));
    if (view == nullptr) {
        nx::print(stderr, "cannot map the bench pad of process %lu\n",
                  static_cast<unsigned long>(pid));
        return 1;
    }
    auto* block = static_cast<BenchPadBlock*>(view);
    bench_store(block->pad1_layout, uint32_t{1});
    bench_store(block->pad1_buttons, buttons);
    if (argc == 4) {
        Sleep(static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
        bench_store(block->pad1_buttons, uint64_t{0});
    }
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return 0;
}
