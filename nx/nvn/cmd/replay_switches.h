// Environment switches of the replay-side clears, multisampled passes and
// image transfers; each is read once, on first use. The render-pass objects'
// switch, which device creation reads, is the device's (vulkan/switches.h).
#pragma once

#include "nx/nvn/vulkan/switches.h"

#include <cstdint>

namespace nx::nvn {

// Clear forms, each on when the variable is present.
bool clears_subset();         // NX_CLEARS_SUBSET
bool clears_transfer();       // NX_CLEARS_TRANSFER
bool clears_scissor();        // NX_CLEARS_SCISSOR
bool transfer_clears();       // NX_TRANSFER_CLEARS
bool eager_clears();          // NX_EAGER_CLEARS
bool clears_ignore_masks();   // NX_CLEARS_NO_MASK
bool mirror_clears_to_msaa(); // VORELIN_PARALLEL124 does not begin with "0"

// Native packets: 0 plain payloads, 1 packets, 2 packets checked.
int native_upload_mode();   // VORELIN_VULKAN_NATIVE_UPLOAD, 1 when unset
int image_transfers_mode(); // VORELIN_VULKAN_IMAGE_TRANSFERS, 1 when unset

// Transfers, each on when present.
bool no_copy();            // NX_NO_COPY
bool copy_no_same_image(); // NX_COPY_NO_SAME_IMAGE
bool trace_cube_copies();  // NX_TRACE_CUBES

} // namespace nx::nvn
