// The fake game's checkpoint menu around its hooks: the menu object, a pane
// tree, the pane lookup and the projection recording their stack pointers
// and blocks (the projection a fixed affine map), the name table and index
// bytes, the availability answers, and the menu's step, input, update,
// destructors and list input calling the hooks where the game's do.
#pragma once

#include "guest/options_fake.h"

#include <string>
#include <vector>

namespace nx::options::fake {

inline constexpr uint64_t kMenu = kObjects + 0xc000;
inline constexpr uint64_t kOtherMenu = kObjects + 0xc400;
inline constexpr uint64_t kView = kObjects + 0xc800;
inline constexpr uint64_t kFailingView = kObjects + 0xc900; // projects nothing
inline constexpr uint64_t kRoot = kObjects + 0xca00;
inline constexpr uint64_t kNames = kObjects + 0xe000; // name table and texts
inline constexpr uint64_t kPanes = kObjects + 0x10000;
inline constexpr uint64_t kPaneStride = 0x100;
inline constexpr uint64_t kMenuStep = 0x700021a230;
inline constexpr uint64_t kMenuInput = 0x700021a5c0;
inline constexpr uint64_t kMenuUpdate = 0x700021a900;
inline constexpr uint64_t kMenuDestructor = 0x700021a020;
inline constexpr uint64_t kMenuDeletingDestructor = 0x700021a080;
inline constexpr uint64_t kMenuListInput = 0x700021ab70;
// Fake-only fields of the menu: 1 while a dialog shows, the list variant.
inline constexpr uint64_t kMenuDialogShown = 0x300;
inline constexpr uint64_t kMenuVariant = 0x301;
inline constexpr uint8_t kMenuEnding = 6; // the update's ending sub-state

// The projection: screen = (960 + 2x + 0.5z, 540 - 2y + 0.25z).
inline float projected_x(float x, float z) {
    return 960.0f + 2.0f * x + 0.5f * z;
}
inline float projected_y(float y, float z) {
    return 540.0f - 2.0f * y + 0.25f * z;
}

struct ProjectionCall {
    uint64_t sp, in, out;
    float p[3];
};
struct LookupCall {
    uint64_t sp, root;
    std::string name;
};
std::vector<ProjectionCall>& projection_calls();
std::vector<LookupCall>& lookup_calls();

// Pane i of the tree: its node address, and its fields.
uint64_t pane(int i);
void set_pane(int i, const float scale[3], const float rotation[4], const float translation[3],
              uint64_t parent);
// A plain pane (unit scale, no rotation) under `parent`.
void set_plain_pane(int i, float tx, float ty, float tz, uint64_t parent = 0);
// Names the lookup finds under kRoot.
void name_pane(const std::string& name, uint64_t pane);
// Entry k of list variant v names `name` through the table and index bytes.
void set_list_entry(int variant, int k, const std::string& name);

// The game's answers: entry 1 of variant 1 locked, entry 3 of variant 0 open.
bool& entry_locked();
bool& entry_available();
// The object the game's step finds (passes the type check when it is kView
// or kFailingView), and the update's timer step.
uint64_t& step_candidate();
float& timer_step();
// What the game's dialog and list code did with the words the hooks gave.
std::vector<int32_t>& menu_confirmed();
int& menu_backs();

// Runs one of the menu's functions on the caller's context, X0 = menu.
void run_menu(uint64_t function, uint64_t menu = kMenu);
uint8_t& menu_byte(uint64_t offset, uint64_t menu = kMenu);
int32_t& menu_i32(uint64_t offset, uint64_t menu = kMenu);
// A menu in state 3, sub-state 1, dialog kind `kind`, root and view set.
void open_menu(int kind = 0);

void set_frame_time(float seconds);
// Clears the menu, the panes and the records (reset() does).
void reset_checkpoint();

} // namespace nx::options::fake
