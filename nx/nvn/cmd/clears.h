// Replay-side clears: a recorded ClearColor or ClearDepthStencil becomes the
// next pass's load operation (deferred), a clear inside the open pass, a
// channel-masked draw, or a transfer clear of a whole subresource. The pass
// code folds the deferred clear at each pass begin, flushes it at each close
// it makes and drops it at every submission start. Replay thread only.
#pragma once

#include "nx/nvn/cmd/clear_request.h"
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/target_set.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>

namespace nx::nvn {

class GpuImage;

// Op 1 or 2 into a request, then executed; other ops are ignored.
void replay_clear_command(VkCommandBuffer cb, const TargetSet& targets, const Cmd& cmd);
ClearRequest clear_request_for(const Cmd& cmd);
void execute_clear(VkCommandBuffer cb, const TargetSet& targets, const ClearRequest& request);
// The same over the request's 40 bytes as a clear packet carries them (the
// list replay's form).
void execute_clear_bytes(VkCommandBuffer cb, const TargetSet& targets, const void* request);
void clear_request_bytes(const Cmd& cmd, void* request);

// Whether the pending clear folds into a pass on `pass`; `slots[i]` gets the
// pass's colour attachment for deferred slot i (-1: none), slots[8] 8 when
// depth/stencil folds.
bool deferred_clear_matches_pass(const TargetSet& pass, int32_t slots[9]);
// Gives the matching attachments a clear load operation and the stored
// values; returns bit i per colour attachment, 0x100 for depth/stencil.
uint32_t fold_deferred_clear_into_pass(const TargetSet& pass, VkRenderingAttachmentInfo colour[8],
                                       VkRenderingAttachmentInfo& depth,
                                       VkRenderingAttachmentInfo& stencil);
// Runs the pending clear on its own: transfer clears (NX_CLEARS_TRANSFER) or
// a pass that only clears. Nothing when none is pending.
void flush_deferred_clear(VkCommandBuffer cb);
// Forgets the pending clear (submission start).
void drop_deferred_clear();
bool deferred_clear_pending();
const DeferredClear& deferred_clear();
// The pending clear's targets, or null when none is pending.
const TargetSet* deferred_clear_targets();

bool transfer_clear_deferred(VkCommandBuffer cb, const TargetSet& targets);
void mirror_clear_to_msaa(VkCommandBuffer cb, GpuImage& image, uint32_t level, uint32_t layer,
                          const VkClearColorValue& colour);
// The smallest level extent over the set's attachments; all ones when none.
VkExtent2D targets_extent(const TargetSet& targets);
bool same_clear_targets(const TargetSet& a, const TargetSet& b);
bool clears_transfer_enabled();

// ClearTexture (op 40), from the transfer replay.
void replay_texture_clear(VkCommandBuffer cb, const Cmd& cmd, const CmdList& list);

struct ClearCounters {
    uint64_t deferred, consumed_by_pass, flushed_alone, by_transfer;
    uint64_t scissored, scissored_by_transfer, channel_masked, all_channels;
    uint64_t texture_clears, texture_clear_packets, texture_clears_unsupported;
};
ClearCounters clear_counters();
void log_clear_statistics();

} // namespace nx::nvn
