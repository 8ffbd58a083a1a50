// The developer direct start as the program entry uses it: start requests and
// developer-menu mode. The destination catalogue decides which requests are
// accepted; the temporary save of a developer launch is dev_save.h's.
#pragma once

#include <cstddef>
#include <cstdint>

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

// False for a malformed request, an id the catalogue does not hold, or one
// whose flags do not allow the request.
bool submit_start_request(const DirectStartRequest& request);
int start_pending();
void copy_start_status(DirectStartStatus* out);

void set_dev_menu_mode(bool on);
int dev_menu_mode();

} // namespace nx::dev
