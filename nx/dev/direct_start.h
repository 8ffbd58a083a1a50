// The developer direct start as the program entry uses it: start requests,
// developer-menu mode and the temporary save of a developer launch. The
// destination catalogue decides which requests are accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nx::dev {

struct DirectStartRequest {
    uint32_t version; // must be 1
    uint32_t destination_id;
    uint32_t standing_override; // 0 or 1
    uint32_t standing;          // at most 255 with the override
    int32_t difficulty;         // -1 none, else 0..3
    int32_t reserved_minus_one; // must be -1
    uint32_t reserved[4];       // must be 0
};
static_assert(sizeof(DirectStartRequest) == 40);
static_assert(offsetof(DirectStartRequest, difficulty) == 16);
static_assert(offsetof(DirectStartRequest, reserved) == 24);

struct DirectStartStatus {
    uint32_t version;
    uint32_t sequence;
    uint32_t active; // non-zero while a start is queued or under way
    uint32_t reserved0;
    uint32_t destination_id;
    uint32_t reserved1;
    char text[256];
};
static_assert(sizeof(DirectStartStatus) == 280);
static_assert(offsetof(DirectStartStatus, active) == 8);
static_assert(offsetof(DirectStartStatus, destination_id) == 16);

// Capability bits of a catalogue destination.
inline constexpr uint32_t kCanStart = 1;
inline constexpr uint32_t kCanOverrideStanding = 2;
inline constexpr uint32_t kCanChooseDifficulty = 4;

// Adds a destination to the catalogue (the catalogue starts empty).
void register_destination(uint32_t id, uint32_t capabilities);

bool submit_start_request(const DirectStartRequest& request);
int start_pending();
void copy_start_status(DirectStartStatus* out);

void set_dev_menu_mode(bool on);
int dev_menu_mode();

// 1, or a negated Windows error code, or -111 when the path does not fit.
int prepare_dev_save_copy();
// The save copy the file system serves instead of "save.dat"; false while
// there is no redirect.
bool save_redirect(std::wstring* path);

} // namespace nx::dev
