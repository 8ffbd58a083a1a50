/*
 * Hands the arguments, without the program name, to run() and returns its status.
 */
#include "tools/assetsetup/asset_setup.h"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> arguments(argv + 1, argv + argc);
    return nx::assetsetup::run(arguments);
}
