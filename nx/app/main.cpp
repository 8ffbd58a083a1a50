#include "nx/app/startup.h"
#include "nx/core/process_exit.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Guest threads may still run when the guest's main returns.
    nx::finish_process(nx::run_program());
}
