// The stand-in asset-setup tool: "--root DIR --pack PATH [--headless]" checks
// the loose assets under DIR and writes the pack where none exists;
// "--translate CODE CONTROL BASE" serves only shaders prepared beside the tool.
#pragma once

#include <string>
#include <vector>

namespace nx::assetsetup {

// Exit statuses.
inline constexpr int kDone = 0;
inline constexpr int kBadArguments = 2;
inline constexpr int kBadAssets = 3;
inline constexpr int kWriteFailed = 4;
inline constexpr int kNoTranslator = 5;

int run(const std::vector<std::wstring>& arguments);

} // namespace nx::assetsetup
