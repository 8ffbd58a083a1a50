// The embedded asset-setup tool: extraction to its per-user folder, the setup
// run at every start and the runtime translation of a single shader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nx::assets {

// Resource id of the tool inside the program (type RT_RCDATA).
inline constexpr int kSetupToolResource = 102;

// Runs the tool's setup for the pack (empty: "assets.pak" in the current
// directory). 0 when setup completed, else non-zero.
int run_asset_setup(const std::wstring& pack_path);

// The tool file is present and identical to the resource; the tool path is set.
bool extract_setup_tool();

// Writes the tool bytes into their per-user folder unless an identical file is
// already there; stores the tool file's path. The step behind extract_setup_tool.
bool install_setup_tool(const void* bytes, size_t size, std::wstring* tool_path);

// FNV-1a 64 of the tool bytes, the name of its folder.
uint64_t setup_tool_hash(const void* bytes, size_t size);

// The setup command line for a root folder and an absolute pack path:
// "--root", "--pack" and, when NX_HEADLESS reads as a non-zero number,
// "--headless".
std::wstring setup_tool_arguments(const std::wstring& root, const std::wstring& pack);

// The tool's exit status, or 1 when it cannot be started.
int run_setup_tool(const std::wstring& arguments);

// The text as one always-quoted command-line argument.
std::wstring quote_argument(const std::wstring& text);

// Translates one shader through the tool. On true the caller owns *spirv and
// *resources (process heap).
bool translate_shader_at_runtime(const char* key, const void* code, size_t code_size,
                                 const void* control, void** spirv, size_t* spirv_size,
                                 char** resources);

// Appends "Asset setup: <text> (Windows error <n>)" to "assets-errors.log".
void log_setup_error(const char* text);

// Whole file plus a terminating zero byte (process heap); size without it.
bool read_whole_file(const std::wstring& path, void** buffer, size_t* size);

} // namespace nx::assets
