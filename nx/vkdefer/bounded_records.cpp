/*
 * Turns Vulkan commands that carry arrays or structures into fixed-size ring records, and those
 * records back into driver calls. A wrapper first asks deferring() and, if that is false, calls
 * the driver directly. It then checks counts, null arrays and, where the structures have them,
 * pNext chains; a misfit drains the ring before the direct call, so commands keep their order.
 * Otherwise the arguments are copied into a local buffer, a record is reserved, filled and
 * committed. The replay function named in the record's header reads the same byte offsets, so a
 * wrapper and its replay must change together.
 */
#include "nx/vkdefer/bounded_records.h"

#include "nx/vkdefer/layer.h"
#include "nx/vkdefer/wrapper_support.h"
#include "nx/vkdefer/wrappers.h"

#include <cstring>

namespace nx::vkdefer {

// The records copy these structures byte for byte; a header with other
// layouts would put them out of step with the payload areas.
static_assert(sizeof(VkMemoryBarrier) == 24);
// These element sizes also fix the area sizes used below: 16 regions of 24 bytes fill the 384-byte
// area of vkCmdCopyBuffer exactly.
static_assert(sizeof(VkBufferCopy) == 24);
static_assert(sizeof(VkClearAttachment) == 24);
static_assert(sizeof(VkClearRect) == 24);
static_assert(sizeof(VkViewport) == 24);
static_assert(sizeof(VkBufferMemoryBarrier) == 56);
static_assert(sizeof(VkImageMemoryBarrier) == 72);
static_assert(sizeof(VkRenderingAttachmentInfo) == 72);
static_assert(sizeof(VkRenderingInfo) == 72);
static_assert(sizeof(VkDescriptorBufferBindingInfoEXT) == 32);
static_assert(sizeof(VkRect2D) == 16);
// The header gives these offsets as plain numbers, so each is tied here to the end of the area
// before it: 8 + 72 = 80 for colour, 80 + 8 * 72 = 656 for depth, then 728 for stencil and 800 for
// the flags.
static_assert(kColourAttachmentsAt == kRenderingInfoAt + sizeof(VkRenderingInfo));
static_assert(kDepthAttachmentAt == kColourAttachmentsAt + kMaxRenderingColourAttachments *
                                                               sizeof(VkRenderingAttachmentInfo));
static_assert(kStencilAttachmentAt == kDepthAttachmentAt + sizeof(VkRenderingAttachmentInfo));
static_assert(kHasDepthAt == kStencilAttachmentAt + sizeof(VkRenderingAttachmentInfo));
// That is 16 + 808 + 8 = 832 bytes. Growing the payload without the record size stops the build
// instead of leaving the two out of step.
static_assert(16 + kBeginRenderingPayloadBytes + 8 == kRecordSize_vkCmdBeginRendering);

namespace {

// A call whose arguments do not fit its record (or that passes a chain, or a
// count with no array): every earlier record runs first, then the driver gets
// the caller's own call on this thread.
[[gnu::noinline]] void take_fallback(unsigned index) {
    DeferralRing& ring = *deferral_ring();
    // Relaxed order makes the addition atomic without ordering any other memory access around it.
    ring.fallback_count.fetch_add(1, std::memory_order_relaxed);
    // Counted per command, under the same index that selects the driver entry.
    ++drains_by[index];
    // Has to come before the caller's direct driver call; otherwise this command would enter the
    // command buffer ahead of ones issued earlier.
    ring.drain();
}

// An array the record can hold: within its capacity, and present when its
// count is not zero (a null array with a count is the caller's fault, which
// the driver and the validation layer must see as it was made).
bool fits(uint32_t count, const void* array, uint32_t capacity) {
    // The capacity is in elements, or in bytes for push constants. A count of zero passes even
    // with a null array, while fits(5, p, 4) is false whatever p is.
    return count <= capacity && (count == 0 || array);
}

// True when no element has a pNext. A record has room for the elements but not for what they point
// to, and the caller may free a chained structure before the replay runs. Call it after fits(),
// which rules out a null array with a count above zero.
template <typename T> bool chains_empty(const T* elements, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (elements[i].pNext) return false;
    return true;
}

// The array areas of one record, built before the reservation so that every
// reservation is followed at once by its commit.
template <size_t Bytes> struct Areas {
    alignas(16) std::byte bytes[Bytes];
    // Unused slots reach the record as zeros instead of leftover stack contents.
    Areas() { std::memset(bytes, 0, Bytes); }
    // Size zero is skipped because memcpy needs valid pointers even then, and an array with a
    // count of zero may be null. Nothing here checks bounds: callers pass sizes that fits() has
    // already limited.
    void copy(size_t at, const void* from, size_t size) {
        if (size) std::memcpy(bytes + at, from, size);
    }
};

// Reserves a record of `size`, writes its header and returns its payload.
std::byte* begin_record(DeferralRing& ring, const RecordHeader& header, Reservation& r) {
    // header.size covers the whole record, the header included. The reservation goes back through
    // r because the caller needs r.end for its commit.
    r = ring.reserve(header.size);
    std::memcpy(r.record, &header, sizeof header);
    return r.record + sizeof header;
}

const std::byte* payload_of(void* payload) {
    return static_cast<const std::byte*>(payload);
}

// Points into the record without copying, so the result lasts no longer than the record does. The
// offset must suit the alignment of T: 8-byte handles sit at multiples of 8, such as 40.
template <typename T> const T* area(const std::byte* p, size_t at) {
    return reinterpret_cast<const T*>(p + at);
}

// Gives the driver null for an empty optional array rather than a pointer to zeroed slots.
template <typename T> const T* area_or_null(const std::byte* p, size_t at, uint32_t count) {
    return count ? area<T>(p, at) : nullptr;
}

// --- vkCmdBindDescriptorBuffersEXT -------------------------------------

void replay_vkCmdBindDescriptorBuffersEXT(void* payload, uint32_t) {
    const std::byte* p = payload_of(payload);
    // The driver reads only as many elements as the count says, so the zeroed slots after them do
    // no harm. The word at p + 12 is filler and is not loaded.
    driver_entry<PFN_vkCmdBindDescriptorBuffersEXT>(k_vkCmdBindDescriptorBuffersEXT)(
        load_field<VkCommandBuffer>(p), load_field<uint32_t>(p + 8),
        area<VkDescriptorBufferBindingInfoEXT>(p, 16));
}
// One constant header serves all records of this command. begin_record copies it, so a record
// carries both its own size and the function that replays it.
const RecordHeader kHeader_vkCmdBindDescriptorBuffersEXT{
    replay_vkCmdBindDescriptorBuffersEXT, kRecordSize_vkCmdBindDescriptorBuffersEXT, 0};

// --- vkCmdBindDescriptorSets --------------------------------------------

void replay_vkCmdBindDescriptorSets(void* payload, uint32_t) {
    const std::byte* p = payload_of(payload);
    // Needed twice: as the count argument, and to choose between the offset area and null.
    const uint32_t dynamic = load_field<uint32_t>(p + 32);
    // The sets start at 40 and have room for 8 handles of 8 bytes, which puts the dynamic offsets
    // at 40 + 64 = 104 however many sets were bound.
    driver_entry<PFN_vkCmdBindDescriptorSets>(k_vkCmdBindDescriptorSets)(
        load_field<VkCommandBuffer>(p), load_field<VkPipelineBindPoint>(p + 8),
        load_field<VkPipelineLayout>(p + 16), load_field<uint32_t>(p + 24),
        load_field<uint32_t>(p + 28), area<VkDescriptorSet>(p, 40), dynamic,
        area_or_null<uint32_t>(p, 104, dynamic));
}
const RecordHeader kHeader_vkCmdBindDescriptorSets{replay_vkCmdBindDescriptorSets,
                                                   kRecordSize_vkCmdBindDescriptorSets, 0};

// --- vkCmdBindVertexBuffers ---------------------------------------------

void replay_vkCmdBindVertexBuffers(void* payload, uint32_t) {
    const std::byte* p = payload_of(payload);
    // Buffers and offsets are parallel areas of 16 slots each, so the offsets start at 16 + 16 * 8
    // = 144 even when a single buffer is bound.
    driver_entry<PFN_vkCmdBindVertexBuffers>(k_vkCmdBindVertexBuffers)(
        load_field<VkCommandBuffer>(p), load_field<uint32_t>(p + 8), load_field<uint32_t>(p + 12),
        area<VkBuffer>(p, 16), area<VkDeviceSize>(p, 144));
}
const RecordHeader kHeader_vkCmdBindVertexBuffers{replay_vkCmdBindVertexBuffers,
                                                  kRecordSize_vkCmdBindVertexBuffers, 0};

// --- vkCmdClearAttachments ----------------------------------------------

void replay_vkCmdClearAttachments(void* payload, uint32_t) {
    const std::byte* p = payload_of(payload);
    // Areas are placed by capacity, not by count: 9 attachments of 24 bytes take 216, so the
    // rectangles start at 16 + 216 = 232 even for one attachment. The two counts lie together at 8
    // and 12, though the call takes them apart.
    driver_entry<PFN_vkCmdClearAttachments>(k_vkCmdClearAttachments)(
        load_field<VkCommandBuffer>(p), load_field<uint32_t>(p + 8), area<VkClearAttachment>(p, 16),
        load_field<uint32_t>(p + 12), area<VkClearRect>(p, 232));
}
const RecordHeader kHeader_vkCmdClearAttachments{replay_vkCmdClearAttachments,
                                                 kRecordSize_vkCmdClearAttachments, 0};

// --- vkCmdCopyBuffer ----------------------------------------------------

void replay_vkCmdCopyBuffer(void* payload, uint32_t) {
    const std::byte* p = payload_of(payload);
    // The count at 24 is followed by four filler bytes, which brings the regions to 32, a multiple
    // of 8 as their 64-bit fields need.
    driver_entry<PFN_vkCmdCopyBuffer>(k_vkCmdCopyBuffer)(
        load_field<VkCommandBuffer>(p), load_field<VkBuffer>(p + 8), load_field<VkBuffer>(p + 16),
        load_field<uint32_t>(p + 24), area<VkBufferCopy>(p, 32));
}
const RecordHeader kHeader_vkCmdCopyBuffer{replay_vkCmdCopyBuffer, kRecordSize_vkCmdCopyBuffer, 0};

// --- vkCmdPipelineBarrier -----------------------------------------------

void replay_vkCmdPipelineBarrier(void* payload, uint32_t) {
    const std::byte* p = payload_of(payload);
    // Each of the three counts is used twice: as an argument, and to decide whether its array is
    // passed as null.
    const uint32_t memory = load_field<uint32_t>(p + 20);
    const uint32_t buffer = load_field<uint32_t>(p + 24);
    const uint32_t image = load_field<uint32_t>(p + 28);
    // The area starts follow from the capacities: 32 + 4 * 24 = 128 for the buffer barriers, and
    // 128 + 8 * 56 = 576 for the image barriers.
    driver_entry<PFN_vkCmdPipelineBarrier>(k_vkCmdPipelineBarrier)(
        load_field<VkCommandBuffer>(p), load_field<VkPipelineStageFlags>(p + 8),
        load_field<VkPipelineStageFlags>(p + 12), load_field<VkDependencyFlags>(p + 16), memory,
        area_or_null<VkMemoryBarrier>(p, 32, memory), buffer,
        area_or_null<VkBufferMemoryBarrier>(p, 128, buffer), image,
        area_or_null<VkImageMemoryBarrier>(p, 576, image));
}
const RecordHeader kHeader_vkCmdPipelineBarrier{replay_vkCmdPipelineBarrier,
                                                kRecordSize_vkCmdPipelineBarrier, 0};

// --- vkCmdPushConstants -------------------------------------------------

constexpr uint32_t kMaxPushConstantBytes = 256;
// Four bytes more than the largest push that is deferred. The payload then ends at 28 + 260 = 288,
// a multiple of 8, where 256 would end it at 284.
constexpr size_t kPushValueAreaBytes = 260;

void replay_vkCmdPushConstants(void* payload, uint32_t) {
    const std::byte* p = payload_of(payload);
    // The values follow the size field directly, at 28, and are passed on as untyped bytes; the
    // driver reads as many as the size says.
    driver_entry<PFN_vkCmdPushConstants>(k_vkCmdPushConstants)(
        load_field<VkCommandBuffer>(p), load_field<VkPipelineLayout>(p + 8),
        load_field<VkShaderStageFlags>(p + 16), load_field<uint32_t>(p + 20),
        load_field<uint32_t>(p + 24), p + 28);
}
const RecordHeader kHeader_vkCmdPushConstants{replay_vkCmdPushConstants,
                                              kRecordSize_vkCmdPushConstants, 0};

// --- vkCmdSetDescriptorBufferOffsetsEXT ---------------------------------

void replay_vkCmdSetDescriptorBufferOffsetsEXT(void* payload, uint32_t) {
    const std::byte* p = payload_of(payload);
    // Eight 4-byte indices fill 32 to 63, so the 8-byte offsets start at 64, suitably aligned.
    driver_entry<PFN_vkCmdSetDescriptorBufferOffsetsEXT>(k_vkCmdSetDescriptorBufferOffsetsEXT)(
        load_field<VkCommandBuffer>(p), load_field<VkPipelineBindPoint>(p + 8),
        load_field<VkPipelineLayout>(p + 16), load_field<uint32_t>(p + 24),
        load_field<uint32_t>(p + 28), area<uint32_t>(p, 32), area<VkDeviceSize>(p, 64));
}
const RecordHeader kHeader_vkCmdSetDescriptorBufferOffsetsEXT{
    replay_vkCmdSetDescriptorBufferOffsetsEXT, kRecordSize_vkCmdSetDescriptorBufferOffsetsEXT, 0};

// --- vkCmdSetScissor, vkCmdSetViewport ----------------------------------

void replay_vkCmdSetScissor(void* payload, uint32_t) {
    const std::byte* p = payload_of(payload);
    driver_entry<PFN_vkCmdSetScissor>(k_vkCmdSetScissor)(
        load_field<VkCommandBuffer>(p), load_field<uint32_t>(p + 8), load_field<uint32_t>(p + 12),
        area<VkRect2D>(p, 16));
}
const RecordHeader kHeader_vkCmdSetScissor{replay_vkCmdSetScissor, kRecordSize_vkCmdSetScissor, 0};

void replay_vkCmdSetViewport(void* payload, uint32_t) {
    const std::byte* p = payload_of(payload);
    // Same field layout as the scissor record, but with 24-byte elements, so four of them take 96
    // bytes instead of 64.
    driver_entry<PFN_vkCmdSetViewport>(k_vkCmdSetViewport)(
        load_field<VkCommandBuffer>(p), load_field<uint32_t>(p + 8), load_field<uint32_t>(p + 12),
        area<VkViewport>(p, 16));
}
const RecordHeader kHeader_vkCmdSetViewport{replay_vkCmdSetViewport, kRecordSize_vkCmdSetViewport,
                                            0};

// --- vkCmdBeginRendering ------------------------------------------------

void replay_vkCmdBeginRendering(void* payload, uint32_t) {
    const std::byte* p = payload_of(payload);
    VkRenderingInfo info;
    // The stored info still holds the caller's attachment pointers, which may no longer be valid.
    // All three are replaced in this local copy before the driver sees it.
    std::memcpy(&info, p + kRenderingInfoAt, sizeof info);
    info.pColorAttachments =
        area_or_null<VkRenderingAttachmentInfo>(p, kColourAttachmentsAt, info.colorAttachmentCount);
    // The flag byte tells whether a depth attachment was given. The area itself cannot, because it
    // is there, filled with zeros, when the caller passed null.
    info.pDepthAttachment = load_field<uint8_t>(p + kHasDepthAt)
                                ? area<VkRenderingAttachmentInfo>(p, kDepthAttachmentAt)
                                : nullptr;
    info.pStencilAttachment = load_field<uint8_t>(p + kHasStencilAt)
                                  ? area<VkRenderingAttachmentInfo>(p, kStencilAttachmentAt)
                                  : nullptr;
    // Vulkan takes in the structure during the call, so a local info with pointers into the record
    // lives long enough.
    driver_entry<PFN_vkCmdBeginRendering>(k_vkCmdBeginRendering)(load_field<VkCommandBuffer>(p),
                                                                 &info);
}
const RecordHeader kHeader_vkCmdBeginRendering{replay_vkCmdBeginRendering,
                                               kRecordSize_vkCmdBeginRendering, 0};

// Whether one record can hold the info and all it points to. A null info also gives false, so the
// driver receives it as the caller passed it.
bool rendering_fits(const VkRenderingInfo* info) {
    // Null is tested first because the lines below read through info.
    if (!info || info->pNext) return false;
    if (!fits(info->colorAttachmentCount, info->pColorAttachments, kMaxRenderingColourAttachments))
        return false;
    // A null array gets this far only with a count of zero, since fits() has refused the other
    // case.
    if (info->pColorAttachments &&
        !chains_empty(info->pColorAttachments, info->colorAttachmentCount))
        return false;
    // Depth and stencil are optional: null is accepted here and later recorded as a zero flag.
    if (info->pDepthAttachment && info->pDepthAttachment->pNext) return false;
    if (info->pStencilAttachment && info->pStencilAttachment->pNext) return false;
    return true;
}

} // namespace

// Expects a complete payload, with the command buffer at offset 0, and checks neither deferring()
// nor the fit; the caller must have done both. The array reference makes a buffer of another size
// fail to compile.
void record_begin_rendering(const std::byte (&payload)[kBeginRenderingPayloadBytes]) {
    DeferralRing& ring = *deferral_ring();
    Reservation r;
    std::byte* p = begin_record(ring, kHeader_vkCmdBeginRendering, r);
    std::memcpy(p, payload, sizeof payload);
    // Comes after the copy, so the record is complete when it is handed over.
    ring.commit(r.end);
}

// Flattens the nested structures into a stack buffer that already has the record's layout, then
// passes it to record_begin_rendering.
void VKAPI_CALL vkCmdBeginRendering(VkCommandBuffer commandBuffer,
                                    const VkRenderingInfo* pRenderingInfo) {
    // Two paths need this direct call: not deferring at all, and the fallback after a drain.
    const auto real = [&] {
        driver_entry<PFN_vkCmdBeginRendering>(k_vkCmdBeginRendering)(commandBuffer, pRenderingInfo);
    };
    if (!deferring()) return real();
    if (!rendering_fits(pRenderingInfo)) {
        take_fallback(k_vkCmdBeginRendering);
        return real();
    }
    alignas(16) std::byte payload[kBeginRenderingPayloadBytes];
    // Bytes 0 to 79 need no clearing, because the command buffer and the info fill them
    // completely. For the rest, this zeroes unused attachment slots and sets both presence flags
    // to absent.
    std::memset(payload + kColourAttachmentsAt, 0,
                kBeginRenderingPayloadBytes - kColourAttachmentsAt);
    store_field(payload, commandBuffer);
    // The attachment pointers are copied too, but the replay replaces them; pNext is known to be
    // null at this point.
    std::memcpy(payload + kRenderingInfoAt, pRenderingInfo, sizeof(VkRenderingInfo));
    // With two attachments this writes 2 * 72 = 144 bytes, at 80 to 223, and the other six slots
    // stay zero.
    if (pRenderingInfo->colorAttachmentCount)
        std::memcpy(payload + kColourAttachmentsAt, pRenderingInfo->pColorAttachments,
                    pRenderingInfo->colorAttachmentCount * sizeof(VkRenderingAttachmentInfo));
    if (pRenderingInfo->pDepthAttachment) {
        // The flag and the copy belong together: the replay passes the depth area to the driver on
        // the strength of this byte alone.
        payload[kHasDepthAt] = std::byte{1};
        std::memcpy(payload + kDepthAttachmentAt, pRenderingInfo->pDepthAttachment,
                    sizeof(VkRenderingAttachmentInfo));
    }
    if (pRenderingInfo->pStencilAttachment) {
        // Stencil has its own copy even if the caller used one structure for both, so the replay
        // passes two separate pointers.
        payload[kHasStencilAt] = std::byte{1};
        std::memcpy(payload + kStencilAttachmentAt, pRenderingInfo->pStencilAttachment,
                    sizeof(VkRenderingAttachmentInfo));
    }
    record_begin_rendering(payload);
}

void VKAPI_CALL
vkCmdBindDescriptorBuffersEXT(VkCommandBuffer commandBuffer, uint32_t bufferCount,
                              const VkDescriptorBufferBindingInfoEXT* pBindingInfos) {
    constexpr unsigned index = k_vkCmdBindDescriptorBuffersEXT;
    const auto real = [&] {
        driver_entry<PFN_vkCmdBindDescriptorBuffersEXT>(index)(commandBuffer, bufferCount,
                                                               pBindingInfos);
    };
    if (!deferring()) return real();
    // The order matters: fits() first, so that chains_empty never walks a null array or a count
    // above 4.
    if (!fits(bufferCount, pBindingInfos, 4) || !chains_empty(pBindingInfos, bufferCount)) {
        take_fallback(index);
        return real();
    }
    // Four binding infos of 32 bytes.
    Areas<128> areas;
    areas.copy(0, pBindingInfos, bufferCount * sizeof *pBindingInfos);
    DeferralRing& ring = *deferral_ring();
    Reservation r;
    std::byte* p = begin_record(ring, kHeader_vkCmdBindDescriptorBuffersEXT, r);
    store_field(p, commandBuffer);
    store_field(p + 8, bufferCount);
    // Fills the gap before the array area at 16, so no old ring bytes stay in the payload.
    store_field(p + 12, uint32_t{0});
    // Copies the whole area, not just the used part, so unused slots are zeroed in the record as
    // well.
    std::memcpy(p + 16, areas.bytes, sizeof areas.bytes);
    ring.commit(r.end);
}

void VKAPI_CALL vkCmdBindDescriptorSets(
    VkCommandBuffer commandBuffer, VkPipelineBindPoint pipelineBindPoint, VkPipelineLayout layout,
    uint32_t firstSet, uint32_t descriptorSetCount, const VkDescriptorSet* pDescriptorSets,
    uint32_t dynamicOffsetCount, const uint32_t* pDynamicOffsets) {
    constexpr unsigned index = k_vkCmdBindDescriptorSets;
    const auto real = [&] {
        driver_entry<PFN_vkCmdBindDescriptorSets>(index)(
            commandBuffer, pipelineBindPoint, layout, firstSet, descriptorSetCount, pDescriptorSets,
            dynamicOffsetCount, pDynamicOffsets);
    };
    if (!deferring()) return real();
    // Either array alone can force the fallback: 9 sets do so even with no dynamic offsets.
    if (!fits(descriptorSetCount, pDescriptorSets, 8) ||
        !fits(dynamicOffsetCount, pDynamicOffsets, 64)) {
        take_fallback(index);
        return real();
    }
    Areas<64 + 256> areas;
    areas.copy(0, pDescriptorSets, descriptorSetCount * sizeof *pDescriptorSets);
    // Offset 64 here becomes 40 + 64 = 104 in the payload, where the replay looks for it.
    areas.copy(64, pDynamicOffsets, dynamicOffsetCount * sizeof *pDynamicOffsets);
    DeferralRing& ring = *deferral_ring();
    Reservation r;
    std::byte* p = begin_record(ring, kHeader_vkCmdBindDescriptorSets, r);
    store_field(p, commandBuffer);
    store_field(p + 8, pipelineBindPoint);
    store_field(p + 12, uint32_t{0});
    store_field(p + 16, layout);
    store_field(p + 24, firstSet);
    store_field(p + 28, descriptorSetCount);
    store_field(p + 32, dynamicOffsetCount);
    store_field(p + 36, uint32_t{0});
    std::memcpy(p + 40, areas.bytes, sizeof areas.bytes);
    ring.commit(r.end);
}

void VKAPI_CALL vkCmdBindVertexBuffers(VkCommandBuffer commandBuffer, uint32_t firstBinding,
                                       uint32_t bindingCount, const VkBuffer* pBuffers,
                                       const VkDeviceSize* pOffsets) {
    constexpr unsigned index = k_vkCmdBindVertexBuffers;
    const auto real = [&] {
        driver_entry<PFN_vkCmdBindVertexBuffers>(index)(commandBuffer, firstBinding, bindingCount,
                                                        pBuffers, pOffsets);
    };
    if (!deferring()) return real();
    // One count governs both arrays, but each needs its own null check: bindings with a null
    // pOffsets go to the fallback.
    if (!fits(bindingCount, pBuffers, 16) || !fits(bindingCount, pOffsets, 16)) {
        take_fallback(index);
        return real();
    }
    Areas<128 + 128> areas;
    areas.copy(0, pBuffers, bindingCount * sizeof *pBuffers);
    areas.copy(128, pOffsets, bindingCount * sizeof *pOffsets);
    DeferralRing& ring = *deferral_ring();
    Reservation r;
    std::byte* p = begin_record(ring, kHeader_vkCmdBindVertexBuffers, r);
    store_field(p, commandBuffer);
    store_field(p + 8, firstBinding);
    store_field(p + 12, bindingCount);
    std::memcpy(p + 16, areas.bytes, sizeof areas.bytes);
    ring.commit(r.end);
}

void VKAPI_CALL vkCmdClearAttachments(VkCommandBuffer commandBuffer, uint32_t attachmentCount,
                                      const VkClearAttachment* pAttachments, uint32_t rectCount,
                                      const VkClearRect* pRects) {
    constexpr unsigned index = k_vkCmdClearAttachments;
    const auto real = [&] {
        driver_entry<PFN_vkCmdClearAttachments>(index)(commandBuffer, attachmentCount, pAttachments,
                                                       rectCount, pRects);
    };
    if (!deferring()) return real();
    // Neither structure has a pNext member, so there is no chain to check.
    if (!fits(attachmentCount, pAttachments, 9) || !fits(rectCount, pRects, 8)) {
        take_fallback(index);
        return real();
    }
    Areas<216 + 192> areas;
    areas.copy(0, pAttachments, attachmentCount * sizeof *pAttachments);
    // Lands at 16 + 216 = 232 in the payload.
    areas.copy(216, pRects, rectCount * sizeof *pRects);
    DeferralRing& ring = *deferral_ring();
    Reservation r;
    std::byte* p = begin_record(ring, kHeader_vkCmdClearAttachments, r);
    store_field(p, commandBuffer);
    store_field(p + 8, attachmentCount);
    store_field(p + 12, rectCount);
    std::memcpy(p + 16, areas.bytes, sizeof areas.bytes);
    ring.commit(r.end);
}

void VKAPI_CALL vkCmdCopyBuffer(VkCommandBuffer commandBuffer, VkBuffer srcBuffer,
                                VkBuffer dstBuffer, uint32_t regionCount,
                                const VkBufferCopy* pRegions) {
    constexpr unsigned index = k_vkCmdCopyBuffer;
    const auto real = [&] {
        driver_entry<PFN_vkCmdCopyBuffer>(index)(commandBuffer, srcBuffer, dstBuffer, regionCount,
                                                 pRegions);
    };
    if (!deferring()) return real();
    // A call with 17 regions goes to the driver whole; it is not split over several records.
    if (!fits(regionCount, pRegions, 16)) {
        take_fallback(index);
        return real();
    }
    Areas<384> areas;
    areas.copy(0, pRegions, regionCount * sizeof *pRegions);
    DeferralRing& ring = *deferral_ring();
    Reservation r;
    std::byte* p = begin_record(ring, kHeader_vkCmdCopyBuffer, r);
    store_field(p, commandBuffer);
    store_field(p + 8, srcBuffer);
    store_field(p + 16, dstBuffer);
    store_field(p + 24, regionCount);
    store_field(p + 28, uint32_t{0});
    std::memcpy(p + 32, areas.bytes, sizeof areas.bytes);
    ring.commit(r.end);
}

void VKAPI_CALL vkCmdPipelineBarrier(
    VkCommandBuffer commandBuffer, VkPipelineStageFlags srcStageMask,
    VkPipelineStageFlags dstStageMask, VkDependencyFlags dependencyFlags,
    uint32_t memoryBarrierCount, const VkMemoryBarrier* pMemoryBarriers,
    uint32_t bufferMemoryBarrierCount, const VkBufferMemoryBarrier* pBufferMemoryBarriers,
    uint32_t imageMemoryBarrierCount, const VkImageMemoryBarrier* pImageMemoryBarriers) {
    constexpr unsigned index = k_vkCmdPipelineBarrier;
    const auto real = [&] {
        driver_entry<PFN_vkCmdPipelineBarrier>(index)(
            commandBuffer, srcStageMask, dstStageMask, dependencyFlags, memoryBarrierCount,
            pMemoryBarriers, bufferMemoryBarrierCount, pBufferMemoryBarriers,
            imageMemoryBarrierCount, pImageMemoryBarriers);
    };
    if (!deferring()) return real();
    // All three fits() tests come before the chain tests, which read the elements and rely on a
    // bounded count and a non-null array.
    if (!fits(memoryBarrierCount, pMemoryBarriers, 4) ||
        !fits(bufferMemoryBarrierCount, pBufferMemoryBarriers, 8) ||
        !fits(imageMemoryBarrierCount, pImageMemoryBarriers, 16) ||
        !chains_empty(pMemoryBarriers, memoryBarrierCount) ||
        !chains_empty(pBufferMemoryBarriers, bufferMemoryBarrierCount) ||
        !chains_empty(pImageMemoryBarriers, imageMemoryBarrierCount)) {
        take_fallback(index);
        return real();
    }
    Areas<96 + 448 + 1152> areas;
    // Offsets 0, 96 and 544 become 32, 128 and 576 in the payload, because the areas follow 32
    // bytes of fixed fields.
    areas.copy(0, pMemoryBarriers, memoryBarrierCount * sizeof *pMemoryBarriers);
    areas.copy(96, pBufferMemoryBarriers, bufferMemoryBarrierCount * sizeof *pBufferMemoryBarriers);
    areas.copy(544, pImageMemoryBarriers, imageMemoryBarrierCount * sizeof *pImageMemoryBarriers);
    DeferralRing& ring = *deferral_ring();
    Reservation r;
    // The record size is fixed per command, so even a single barrier takes the full 32 + 1696 =
    // 1728 payload bytes.
    std::byte* p = begin_record(ring, kHeader_vkCmdPipelineBarrier, r);
    store_field(p, commandBuffer);
    store_field(p + 8, srcStageMask);
    store_field(p + 12, dstStageMask);
    store_field(p + 16, dependencyFlags);
    store_field(p + 20, memoryBarrierCount);
    store_field(p + 24, bufferMemoryBarrierCount);
    store_field(p + 28, imageMemoryBarrierCount);
    std::memcpy(p + 32, areas.bytes, sizeof areas.bytes);
    ring.commit(r.end);
}

void VKAPI_CALL vkCmdPushConstants(VkCommandBuffer commandBuffer, VkPipelineLayout layout,
                                   VkShaderStageFlags stageFlags, uint32_t offset, uint32_t size,
                                   const void* pValues) {
    constexpr unsigned index = k_vkCmdPushConstants;
    const auto real = [&] {
        driver_entry<PFN_vkCmdPushConstants>(index)(commandBuffer, layout, stageFlags, offset, size,
                                                    pValues);
    };
    if (!deferring()) return real();
    // Here the count is the size in bytes: 256 is deferred, 260 is not, although the area could
    // hold it.
    if (!fits(size, pValues, kMaxPushConstantBytes)) {
        take_fallback(index);
        return real();
    }
    Areas<kPushValueAreaBytes> areas;
    areas.copy(0, pValues, size);
    DeferralRing& ring = *deferral_ring();
    Reservation r;
    std::byte* p = begin_record(ring, kHeader_vkCmdPushConstants, r);
    store_field(p, commandBuffer);
    store_field(p + 8, layout);
    store_field(p + 16, stageFlags);
    store_field(p + 20, offset);
    store_field(p + 24, size);
    // Copies all 260 bytes whatever the size, so the record never keeps stale bytes after a short
    // push.
    std::memcpy(p + 28, areas.bytes, kPushValueAreaBytes);
    ring.commit(r.end);
}

void VKAPI_CALL vkCmdSetDescriptorBufferOffsetsEXT(VkCommandBuffer commandBuffer,
                                                   VkPipelineBindPoint pipelineBindPoint,
                                                   VkPipelineLayout layout, uint32_t firstSet,
                                                   uint32_t setCount,
                                                   const uint32_t* pBufferIndices,
                                                   const VkDeviceSize* pOffsets) {
    constexpr unsigned index = k_vkCmdSetDescriptorBufferOffsetsEXT;
    const auto real = [&] {
        driver_entry<PFN_vkCmdSetDescriptorBufferOffsetsEXT>(index)(
            commandBuffer, pipelineBindPoint, layout, firstSet, setCount, pBufferIndices, pOffsets);
    };
    if (!deferring()) return real();
    // Both arrays share setCount, and both must be present once it is above zero.
    if (!fits(setCount, pBufferIndices, 8) || !fits(setCount, pOffsets, 8)) {
        take_fallback(index);
        return real();
    }
    Areas<32 + 64> areas;
    areas.copy(0, pBufferIndices, setCount * sizeof *pBufferIndices);
    // Becomes 32 + 32 = 64 in the payload, after room for all eight indices.
    areas.copy(32, pOffsets, setCount * sizeof *pOffsets);
    DeferralRing& ring = *deferral_ring();
    Reservation r;
    std::byte* p = begin_record(ring, kHeader_vkCmdSetDescriptorBufferOffsetsEXT, r);
    store_field(p, commandBuffer);
    store_field(p + 8, pipelineBindPoint);
    store_field(p + 12, uint32_t{0});
    store_field(p + 16, layout);
    store_field(p + 24, firstSet);
    store_field(p + 28, setCount);
    std::memcpy(p + 32, areas.bytes, sizeof areas.bytes);
    ring.commit(r.end);
}

void VKAPI_CALL vkCmdSetScissor(VkCommandBuffer commandBuffer, uint32_t firstScissor,
                                uint32_t scissorCount, const VkRect2D* pScissors) {
    constexpr unsigned index = k_vkCmdSetScissor;
    const auto real = [&] {
        driver_entry<PFN_vkCmdSetScissor>(index)(commandBuffer, firstScissor, scissorCount,
                                                 pScissors);
    };
    if (!deferring()) return real();
    // Only the count decides the fit; firstScissor is stored as given, for the driver to judge.
    if (!fits(scissorCount, pScissors, 4)) {
        take_fallback(index);
        return real();
    }
    Areas<64> areas;
    areas.copy(0, pScissors, scissorCount * sizeof *pScissors);
    DeferralRing& ring = *deferral_ring();
    Reservation r;
    std::byte* p = begin_record(ring, kHeader_vkCmdSetScissor, r);
    store_field(p, commandBuffer);
    store_field(p + 8, firstScissor);
    store_field(p + 12, scissorCount);
    std::memcpy(p + 16, areas.bytes, sizeof areas.bytes);
    ring.commit(r.end);
}

void VKAPI_CALL vkCmdSetViewport(VkCommandBuffer commandBuffer, uint32_t firstViewport,
                                 uint32_t viewportCount, const VkViewport* pViewports) {
    constexpr unsigned index = k_vkCmdSetViewport;
    const auto real = [&] {
        driver_entry<PFN_vkCmdSetViewport>(index)(commandBuffer, firstViewport, viewportCount,
                                                  pViewports);
    };
    if (!deferring()) return real();
    if (!fits(viewportCount, pViewports, 4)) {
        take_fallback(index);
        return real();
    }
    // Four viewports of 24 bytes.
    Areas<96> areas;
    areas.copy(0, pViewports, viewportCount * sizeof *pViewports);
    DeferralRing& ring = *deferral_ring();
    Reservation r;
    // Between this reservation and the commit there is no early return, so a reserved record is
    // always committed; keep it so when adding checks.
    std::byte* p = begin_record(ring, kHeader_vkCmdSetViewport, r);
    store_field(p, commandBuffer);
    store_field(p + 8, firstViewport);
    store_field(p + 12, viewportCount);
    std::memcpy(p + 16, areas.bytes, sizeof areas.bytes);
    ring.commit(r.end);
}

} // namespace nx::vkdefer
