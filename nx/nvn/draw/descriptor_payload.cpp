/*
 * Writes the descriptors of a draw or dispatch straight into the upload buffer and points the
 * command buffer's four descriptor sets at them. Both public writers turn their input into Value
 * records, then take write_plain or, with set-2 reuse switched on, write_with_reuse. Each
 * descriptor goes through encode_descriptor, which keeps encoded bytes by resource, while a second
 * cache remembers whole set-2 payloads already lying in the upload buffer. Advancing the
 * descriptor epoch makes the entries of both caches stale at once. The reuse path compares guard
 * snapshots around each step, because a payload offset means nothing once the upload buffer has
 * moved on.
 */
#include "nx/nvn/draw/descriptor_payload.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/cmd/periodic_line.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/image_purge.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"

#include <cstring>
#include <memory>

namespace nx::nvn {

namespace {

// Sizes each byte slot and the stack buffers; check_value and encode_descriptor refuse a larger
// descriptor before anything is written.
constexpr uint32_t kMaxDescriptorBytes = 128;
constexpr uint32_t kMaxSet2Values = 16;
constexpr uint32_t kMaxSet2Bytes = 4096;
// Has to stay a power of two, as the bucket is picked by masking the hash with this value less
// one.
constexpr uint32_t kSet2Buckets = 256;
constexpr uint32_t kSet2Ways = 4;
constexpr uint64_t kP = 0x100000001B3ull;
// Combined image samplers need both usages, so the one bound buffer carries resource and sampler
// descriptors together.
constexpr VkBufferUsageFlags kDescriptorBufferUsage =
    VK_BUFFER_USAGE_RESOURCE_DESCRIPTOR_BUFFER_BIT_EXT |
    VK_BUFFER_USAGE_SAMPLER_DESCRIPTOR_BUFFER_BIT_EXT;
static_assert(kDescriptorBufferUsage == 0x600000);

// ---- descriptor byte cache ----

struct ByteSlot {
    uint64_t epoch; // stale, so free, unless it is the current epoch
    uint32_t type;
    uint64_t resource[3];
    uint8_t bytes[kMaxDescriptorBytes];
};

struct ByteCache {
    ByteSlot slots[kDescriptorByteCacheSlots];
    DescriptorByteCounters counters;
};

ByteCache& byte_cache() {
    static ByteCache* const cache = new ByteCache{};
    return *cache;
}

// Reduces either kind of resource to three numbers that can be hashed and compared. The descriptor
// type is kept beside them in the key, because the numbers alone do not tell a buffer from an
// image.
void resource_triple(uint64_t out[3], const VkDescriptorBufferInfo* buffer,
                     const VkDescriptorImageInfo* image) {
    if (buffer) {
        out[0] = reinterpret_cast<uint64_t>(buffer->buffer);
        out[1] = buffer->offset;
        out[2] = buffer->range;
    } else {
        out[0] = reinterpret_cast<uint64_t>(image->sampler);
        out[1] = reinterpret_cast<uint64_t>(image->imageView);
        out[2] = static_cast<uint64_t>(image->imageLayout);
    }
}

// The common descriptor sizes as fixed-size copies the compiler inlines.
void copy_descriptor(uint8_t* destination, const uint8_t* source, uint64_t size) {
    // Each case passes a constant size; the result is the same as in the default branch.
    switch (size) {
    case 16:
        std::memcpy(destination, source, 16);
        return;
    case 32:
        std::memcpy(destination, source, 32);
        return;
    case 64:
        std::memcpy(destination, source, 64);
        return;
    default:
        std::memcpy(destination, source, size);
    }
}

uint64_t buffer_device_address(VkBuffer buffer) {
    // The upload buffer's address is already known, which saves a driver call for the buffer that
    // staged bindings use.
    if (buffer == upload_buffer()) return upload_buffer_address();
    if (!vkGetBufferDeviceAddress || !buffer) return 0;
    VkBufferDeviceAddressInfo info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO, nullptr, buffer};
    return vkGetBufferDeviceAddress(vk_device(), &info);
}

// The driver's encoding, with no cache in front.
void driver_encode(uint8_t* destination, uint64_t size, VkDescriptorType type,
                   const VkDescriptorBufferInfo* buffer, const VkDescriptorImageInfo* image) {
    VkDescriptorGetInfoEXT info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_GET_INFO_EXT;
    info.type = type;
    // Declared at function level because info keeps a pointer to it until the driver call at the
    // end.
    VkDescriptorAddressInfoEXT address{};
    address.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_ADDRESS_INFO_EXT;
    if (buffer) {
        address.address = buffer_device_address(buffer->buffer) + buffer->offset;
        address.range = buffer->range;
        address.format = VK_FORMAT_UNDEFINED;
        if (type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER)
            info.data.pUniformBuffer = &address;
        else
            info.data.pStorageBuffer = &address;
    } else if (type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) {
        info.data.pStorageImage = image;
    } else {
        info.data.pCombinedImageSampler = image;
    }
    // The size must be the driver's own size for this type, which is what descriptor_size supplies
    // to the callers.
    vkGetDescriptorEXT(vk_device(), &info, size, destination);
}

// ---- the set layouts of a payload ----

struct Placement {
    // Offsets count from the start of the allocation, not of the upload buffer; set_addresses adds
    // the allocation's own offset.
    uint64_t offset[4];
    uint64_t size[4];
    uint64_t total;
};

// Divides instead of masking, so the alignment need not be a power of two: 100 aligned to 64 gives
// 128. An alignment of 0 leaves the value alone.
uint64_t align_up(uint64_t value, uint64_t a) {
    return a ? (value + a - 1) / a * a : value;
}

// A set the layout does not have counts as empty and takes no room.
uint64_t set_size(const PipelineLayoutRecord& layout, uint32_t set) {
    const DescriptorSetLayoutOffsets* o = layout.offsets[set];
    return o ? o->size : 0;
}

// All four sets in order, or sets 0, 1 and 3 when set 2 is reused.
Placement place_sets(const PipelineLayoutRecord& layout, uint64_t a, bool with_set2) {
    Placement p{};
    uint64_t end = 0;
    for (uint32_t k = 0; k < 4; ++k) {
        // Filled in even for a set 2 that is left out, because the hit path still needs its size
        // for the address and the saved-bytes count.
        p.size[k] = set_size(layout, k);
        if (k == 2 && !with_set2) continue;
        // With alignment 64 and sizes 100, 32, 200 and 16 the sets start at 0, 128, 192 and 448,
        // and the total is 512. Without set 2 the last one moves up to 192 and the total is 256.
        p.offset[k] = k == 0 ? 0 : align_up(end, a);
        end = p.offset[k] + p.size[k];
    }
    p.total = align_up(end, a);
    return p;
}

uint64_t offset_alignment() {
    const VkPhysicalDeviceDescriptorBufferPropertiesEXT* props = descriptor_buffer_properties();
    // Without the properties the alignment is 1, which packs the sets with no gaps.
    return props ? props->descriptorBufferOffsetAlignment : 1;
}

// ---- one value, from either input form ----

struct Value {
    // The buffer and image pointers are borrowed from the caller's input, which must outlive the
    // Value.
    VkDescriptorType type;
    uint32_t binding;
    uint32_t set;
    const VkDescriptorBufferInfo* buffer;
    const VkDescriptorImageInfo* image;
    bool form_ok; // the write form's own conditions
};

struct CheckedValue {
    bool ok;
    uint32_t offset; // in its set
    uint32_t size;
};

// Whether a value can be encoded where its set's table puts it, inside the
// set: a write failing this would land on other bytes of the upload buffer.
CheckedValue check_value(const PipelineLayoutRecord& layout, const Value& v) {
    CheckedValue c{false, 0, 0};
    // The writers give a write without a set number the value 0xFF, which is refused here.
    if (!v.form_ok || v.set > 3) return c;
    const DescriptorSetLayoutOffsets* o = layout.offsets[v.set];
    if (!o) return c;
    // Exactly one of the two pointers must be set; both or neither fails.
    if ((v.buffer != nullptr) == (v.image != nullptr)) return c;
    const uint64_t size = descriptor_size(v.type);
    if (size < 1 || size > kMaxDescriptorBytes) return c;
    if (v.binding >= o->offsets.size()) return c;
    const uint64_t offset = o->offsets[v.binding];
    // A descriptor must end inside its set: 32 bytes at offset 48 of a 64-byte set would reach 80
    // and are refused.
    if (offset + size > o->size) return c;
    // driver_encode chooses by type how to read the resource, so an image under a buffer type, or
    // the reverse, has to be stopped here.
    if (v.image && v.type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER &&
        v.type != VK_DESCRIPTOR_TYPE_STORAGE_IMAGE)
        return c;
    if (v.buffer && v.type != VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER &&
        v.type != VK_DESCRIPTOR_TYPE_STORAGE_BUFFER)
        return c;
    return {true, static_cast<uint32_t>(offset), static_cast<uint32_t>(size)};
}

// Accepts only a plain write of a single descriptor at array element 0, with no extension chain
// and no texel buffer. Other forms are marked as not ok instead of being half encoded.
Value value_of(const VkWriteDescriptorSet& w, uint8_t set) {
    return {w.descriptorType,
            w.dstBinding,
            set,
            w.pBufferInfo,
            w.pImageInfo,
            w.pNext == nullptr && w.dstArrayElement == 0 && w.descriptorCount == 1 &&
                w.pTexelBufferView == nullptr};
}

// The pointers lead into the argument itself, so the caller must pass an element of the input and
// not a temporary.
Value value_of(const CompactDescriptorValue& c) {
    return {
        static_cast<VkDescriptorType>(c.type), c.binding, c.set, c.is_buffer ? &c.buffer : nullptr,
        c.is_buffer ? nullptr : &c.image,      true};
}

// ---- set-2 payload cache ----

struct Guards {
    // Everything a cached set-2 payload depends on besides its request: if one of these changes,
    // the stored offset or bytes may no longer hold. The fields are all 64 bits wide, so there is
    // no padding to upset the memcmp below.
    uint64_t descriptor_epoch;
    uint64_t upload_epoch;
    uint64_t replay_serial;
    uint64_t device;
    uint64_t buffer;
    uint64_t address;
};

bool operator==(const Guards& a, const Guards& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Taken again after each step that could move a guard; two equal snapshots show that these values
// were the same at both moments.
Guards current_guards() {
    return {descriptor_epoch(),
            upload_generation().load(std::memory_order_relaxed),
            object_thread_state().replay_serial,
            reinterpret_cast<uint64_t>(vk_device()),
            reinterpret_cast<uint64_t>(upload_buffer()),
            upload_buffer_address()};
}

struct Set2Header {
    // Two pointer-sized fields followed by two 32-bit ones leave no padding, which same_request
    // relies on when it compares bytes.
    const DescriptorSetLayoutOffsets* offsets;
    VkDescriptorSetLayout layout;
    uint32_t size;
    uint32_t count;
};

struct Set2Value {
    uint32_t binding, count, offset, size;
    uint64_t sampler, view, layout;
};
// Four 32-bit and three 64-bit fields make 16 + 24 = 40 bytes, so the struct has no padding and
// may be compared with memcmp.
static_assert(sizeof(Set2Value) == 40);

struct Set2PayloadEntry {
    // An entry keeps its payload twice: payload_offset says where set 2 lies in the upload buffer,
    // and bytes is a copy that outlasts that place. A hit binds the offset, while a rebuild and
    // the checks read the copy.
    Guards guards;
    Set2Header header;
    Set2Value values[kMaxSet2Values];
    uint64_t hash;
    uint64_t payload_offset;
    uint8_t valid;
    uint8_t bytes[kMaxSet2Bytes];
};

struct Set2Request {
    Set2Header header;
    Set2Value values[kMaxSet2Values];
    uint64_t hash;
};

struct Set2Cache {
    // Four ways to a bucket. The rotor names the way to replace next in a full bucket, and last
    // short-cuts a run of draws with the same set 2.
    Set2PayloadEntry entries[kSet2Buckets][kSet2Ways];
    uint8_t rotor[kSet2Buckets];
    Set2PayloadEntry* last;
};

Set2Cache& set2_cache() {
    static Set2Cache* const cache = new Set2Cache{};
    return *cache;
}

bool same_request(const Set2PayloadEntry& e, const Set2Request& r) {
    // The header goes first because it holds the count: once it matches, the request's count is
    // right for the entry's values too.
    return std::memcmp(&e.header, &r.header, sizeof r.header) == 0 &&
           std::memcmp(e.values, r.values, r.header.count * sizeof(Set2Value)) == 0;
}

// Picks the bucket and rejects most mismatches cheaply; same_request still decides, so two
// requests with one hash cannot be mixed up.
uint64_t set2_hash(const Set2Request& r) {
    uint64_t g = (uint64_t{r.header.count} ^ reinterpret_cast<uint64_t>(r.header.offsets) ^
                  reinterpret_cast<uint64_t>(r.header.layout) ^ r.header.size) *
                 kP;
    g ^= g >> 31;
    for (uint32_t k = 0; k < r.header.count; ++k) {
        const Set2Value& v = r.values[k];
        uint64_t x = (g ^ (uint64_t{v.binding} << 32 | 1)) * kP;
        x = (x ^ (uint64_t{v.offset} << 32 | v.size) ^ (x >> 31)) * kP;
        x ^= (x >> 31) ^ v.sampler;
        x *= kP;
        x ^= (x >> 31) ^ v.view;
        x *= kP;
        g = ((x >> 31) ^ v.layout ^ x) * kP;
        g ^= g >> 31;
    }
    return g;
}

// Zero is excluded explicitly, since 0 & (0 - 1) is 0 and would pass the second test.
bool power_of_two(uint64_t a) {
    return a != 0 && (a & (a - 1)) == 0;
}

// Tells whether the upload ring has room to spare for reuse. Without an address, a buffer, a ring,
// a replay serial or a power-of-two alignment the answer is no.
bool set2_reuse_allowed(const PipelineLayoutRecord& layout, uint64_t a) {
    const uint64_t ring = upload_ring_size();
    const uint64_t used = upload_bytes_in_submit();
    if (!upload_buffer_address() || !upload_buffer() || ring == 0 || used >= ring) return false;
    if (object_thread_state().replay_serial == 0 || !power_of_two(a)) return false;
    const uint64_t total = place_sets(layout, a, true).total;
    // The second test guarantees that ring - a - used below cannot wrap around; it also catches an
    // alignment larger than the ring, for which the first subtraction wraps.
    if (total > ring - a + 1 || ring < a + used) return false;
    const uint64_t left = ring - a - used;
    // The payload may take at most half of what is left, so a second one, as a rebuild lays out,
    // still fits: with 1000 bytes left the limit is 500.
    return left >= a && total <= left / 2;
}

void bind_and_set_offsets(VkCommandBuffer cb, VkPipelineBindPoint bind_point,
                          const PipelineLayoutRecord& layout, const VkDeviceSize addresses[4]) {
    DescriptorBufferBinding& binding = descriptor_buffer_binding();
    // The descriptor buffer is bound once per command buffer. Code that changes this binding
    // elsewhere must reset bound, or the offsets below would apply to another buffer.
    if (binding.bound != cb) {
        VkDescriptorBufferBindingInfoEXT info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_BUFFER_BINDING_INFO_EXT;
        info.address = upload_buffer_address();
        info.usage = kDescriptorBufferUsage;
        vkCmdBindDescriptorBuffersEXT(cb, 1, &info);
        binding.bound = cb;
    }
    // All four sets live in the one bound buffer, so each uses buffer index 0 and they differ only
    // by offset.
    const uint32_t indices[4] = {0, 0, 0, 0};
    vkCmdSetDescriptorBufferOffsetsEXT(cb, bind_point, layout.layout, 0, 4, indices, addresses);
}

void set_addresses(VkDeviceSize out[4], const Placement& p, uint64_t allocation_offset) {
    // An empty set gets offset 0, since it has no place in the allocation.
    for (uint32_t k = 0; k < 4; ++k) out[k] = p.size[k] ? allocation_offset + p.offset[k] : 0;
}

// Encodes the values of the sets `mask` names (bit k set k); failing values
// are skipped.
void encode_values(const PipelineLayoutRecord& layout, const Value* values, size_t count,
                   uint8_t* host, const Placement& p, uint32_t mask) {
    for (size_t i = 0; i < count; ++i) {
        const Value& v = values[i];
        // The set is tested before the shift so that 0xFF cannot shift too far. Mask 0xF takes all
        // four sets and 0xB leaves out set 2.
        if (v.set > 3 || !(mask & (1u << v.set))) continue;
        const CheckedValue c = check_value(layout, v);
        // The bytes of a skipped value stay as the upload memory had them.
        if (!c.ok) continue;
        encode_descriptor(host + p.offset[v.set] + c.offset, v.type, v.buffer, v.image);
    }
}

// The path without set-2 reuse: all four sets are laid out anew and encoded. It is also the
// fallback whenever the reuse path gives up, so it must not depend on the set-2 cache.
void write_plain(VkCommandBuffer cb, VkPipelineBindPoint bind_point,
                 const PipelineLayoutRecord& layout, const Value* values, size_t count) {
    if (count == 0) return;
    const uint64_t a = offset_alignment();
    const Placement p = place_sets(layout, a, true);
    const UploadAllocation allocation = upload_alloc(p.total, a);
    // A payload with bytes to hold needs host memory. One of size 0 goes on, and the command
    // buffer still gets its four offsets.
    if (!allocation.host && p.total) return;
    encode_values(layout, values, count, allocation.host, p, 0xF);
    VkDeviceSize addresses[4];
    set_addresses(addresses, p, allocation.offset);
    bind_and_set_offsets(cb, bind_point, layout, addresses);
}

// Encodes each set-2 descriptor again with driver_encode, past the byte cache, so a stale byte
// slot shows up here too. Any difference is fatal.
void verify_set2_payload(const Set2PayloadEntry& e) {
    for (uint32_t k = 0; k < e.header.count; ++k) {
        const Set2Value& v = e.values[k];
        VkDescriptorImageInfo image{reinterpret_cast<VkSampler>(v.sampler),
                                    reinterpret_cast<VkImageView>(v.view),
                                    static_cast<VkImageLayout>(v.layout)};
        uint8_t fresh[kMaxDescriptorBytes];
        driver_encode(fresh, v.size, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, nullptr, &image);
        if (std::memcmp(fresh, e.bytes + v.offset, v.size) != 0)
            fatal_graphics_error("Descriptor set2 cached payload differs from original encoding");
    }
    ++set2_reuse_counters().compared;
}

Set2PayloadEntry* find_set2_payload(const Set2Request& r, const Guards& s1) {
    Set2Cache& cache = set2_cache();
    Set2ReuseCounters& c = set2_reuse_counters();
    Set2PayloadEntry* last = cache.last;
    // Tried before the hash bucket, so a draw that repeats the previous set 2 needs no search.
    // Validity, guards and request are all checked, as last may point to an entry that has gone
    // stale.
    if (last && last->valid && last->guards == s1 && same_request(*last, r)) return last;
    for (Set2PayloadEntry& e : cache.entries[r.hash & (kSet2Buckets - 1)]) {
        // Entries with other guards are treated as free, not as collisions.
        if (!e.valid || !(e.guards == s1)) continue;
        if (e.hash == r.hash && same_request(e, r)) return &e;
        // Counts each live entry of the bucket that is passed over, whether or not its hash is
        // equal.
        ++c.collisions;
    }
    return nullptr;
}

Set2PayloadEntry& store_set2_payload(const Set2Request& r, const Guards& guards,
                                     uint64_t payload_offset, const uint8_t* set2_bytes) {
    Set2Cache& cache = set2_cache();
    const uint32_t b = r.hash & (kSet2Buckets - 1);
    Set2PayloadEntry* way = nullptr;
    // A stale or empty way is taken first; a live entry is evicted only when all four ways are
    // current.
    for (Set2PayloadEntry& e : cache.entries[b])
        if (!e.valid || !(e.guards == guards)) {
            way = &e;
            break;
        }
    if (!way) {
        ++set2_reuse_counters().evictions;
        way = &cache.entries[b][cache.rotor[b]];
        // Steps through 0, 1, 2, 3 and back to 0, so a full bucket replaces its ways in turn.
        cache.rotor[b] = (cache.rotor[b] + 1) % kSet2Ways;
    }
    way->guards = guards;
    way->header = r.header;
    std::memcpy(way->values, r.values, sizeof r.values);
    way->hash = r.hash;
    way->payload_offset = payload_offset;
    // Only the ranges that hold descriptors are copied. Gaps keep old bytes, which does no harm
    // because verification and rebuild read the same ranges.
    for (uint32_t k = 0; k < r.header.count; ++k)
        std::memcpy(way->bytes + r.values[k].offset, set2_bytes + r.values[k].offset,
                    r.values[k].size);
    way->valid = 1;
    cache.last = way;
    ++set2_reuse_counters().stores;
    return *way;
}

void log_set2_reuse(const Set2ReuseCounters& c) {
    render_log(
        "Descriptor set2 reuse: values %llu writes %llu no-set2 %llu requests %llu hits "
        "%llu misses %llu compared %llu stores %llu collisions %llu evictions %llu "
        "unsupported %llu guarded %llu rebuilds %llu ring-bytes-saved %llu",
        static_cast<unsigned long long>(c.values), static_cast<unsigned long long>(c.writes),
        static_cast<unsigned long long>(c.no_set2), static_cast<unsigned long long>(c.requests),
        static_cast<unsigned long long>(c.hits), static_cast<unsigned long long>(c.misses),
        static_cast<unsigned long long>(c.compared), static_cast<unsigned long long>(c.stores),
        static_cast<unsigned long long>(c.collisions), static_cast<unsigned long long>(c.evictions),
        static_cast<unsigned long long>(c.unsupported), static_cast<unsigned long long>(c.guarded),
        static_cast<unsigned long long>(c.rebuilds),
        static_cast<unsigned long long>(c.ring_bytes_saved));
}

// Builds the set-2 request; false when a value makes the request one the
// cache cannot take.
bool build_set2_request(Set2Request& r, const PipelineLayoutRecord& layout, const Value* values,
                        size_t count) {
    // Clears unused value slots as well, so the whole array that store_set2_payload copies is
    // defined.
    std::memset(&r, 0, sizeof r);
    const DescriptorSetLayoutOffsets* set2 = layout.offsets[2];
    for (size_t i = 0; i < count; ++i) {
        const Value& v = values[i];
        // Values of all sets are checked, not only those of set 2: a single failing one sends the
        // whole write down the plain path.
        const CheckedValue c = check_value(layout, v);
        if (!c.ok) return false;
        if (v.set != 2) continue;
        // Set2Value has room for a sampler, a view and a layout only, so anything but a combined
        // image sampler is turned down.
        if (v.type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || !v.image) return false;
        if (!set2 || set2->size > kMaxSet2Bytes) return false;
        // Tested before the append, so a seventeenth set-2 value is refused and not written past
        // the array.
        if (r.header.count == kMaxSet2Values) return false;
        r.values[r.header.count++] = {v.binding,
                                      1,
                                      c.offset,
                                      c.size,
                                      reinterpret_cast<uint64_t>(v.image->sampler),
                                      reinterpret_cast<uint64_t>(v.image->imageView),
                                      static_cast<uint64_t>(v.image->imageLayout)};
    }
    if (r.header.count == 0) return false;
    r.header.offsets = set2;
    r.header.layout = layout.set_layouts[2];
    r.header.size = static_cast<uint32_t>(set2->size);
    // Computed last, as it reads the finished header and values.
    r.hash = set2_hash(r);
    return true;
}

// Lays out all four sets again after the guards moved. Returns false when
// they moved during the rebuild too.
bool rebuild_descriptor_payload(const PipelineLayoutRecord& layout, const Value* values,
                                size_t count, const Set2PayloadEntry* hit, const Guards& s1,
                                Placement& p, UploadAllocation& allocation, Guards& snapshot) {
    ++set2_reuse_counters().rebuilds;
    const uint64_t a = offset_alignment();
    // Set 2 is placed again even after a hit, because its old offset cannot be relied on once the
    // guards have moved.
    p = place_sets(layout, a, true);
    allocation = upload_alloc(p.total, a);
    // Taken after the allocation, so a change made by allocating is already part of it and does
    // not fail the last comparison.
    snapshot = current_guards();
    if (allocation.buffer != upload_buffer() || !allocation.buffer || (!allocation.host && p.total))
        return false;
    if (hit && hit->guards.descriptor_epoch == s1.descriptor_epoch &&
        hit->guards.replay_serial == s1.replay_serial && hit->guards.device == s1.device) {
        // Read from the entry's own copy and not from the upload buffer, whose old contents may be
        // gone.
        for (uint32_t k = 0; k < hit->header.count; ++k)
            std::memcpy(allocation.host + p.offset[2] + hit->values[k].offset,
                        hit->bytes + hit->values[k].offset, hit->values[k].size);
        encode_values(layout, values, count, allocation.host, p, 0xB);
    } else {
        encode_values(layout, values, count, allocation.host, p, 0xF);
    }
    // False when a guard changed while the sets were being written; the caller then falls back to
    // the plain path.
    return current_guards() == snapshot;
}

// Tries to bind a set 2 that is already in the upload buffer and lay out only the other sets.
// Snapshot s1 is taken before the lookup and s2 after the allocation; a hit stands only if they
// agree and still hold after encoding. Every way out binds a payload through bind_and_set_offsets
// or hands the write to write_plain.
void write_with_reuse(VkCommandBuffer cb, VkPipelineBindPoint bind_point,
                      const PipelineLayoutRecord& layout, const Value* values, size_t count,
                      bool sets_match) {
    Set2ReuseCounters& c = set2_reuse_counters();
    Set2Cache& cache = set2_cache();
    bool any_set2 = false;
    for (size_t i = 0; i < count; ++i) any_set2 |= values[i].set == 2;
    // With no set-2 value there is nothing to look up, so this counts as neither a request nor a
    // miss.
    if (!any_set2) {
        ++c.no_set2;
        write_plain(cb, bind_point, layout, values, count);
        return;
    }
    Set2Request r;
    if (layout.dynamic_ubo_mask != 0 || !sets_match ||
        !build_set2_request(r, layout, values, count)) {
        ++c.unsupported;
        write_plain(cb, bind_point, layout, values, count);
        return;
    }
    ++c.requests;
    if (first_or_every(c.requests, 120000)) log_set2_reuse(c);
    const uint64_t a = offset_alignment();
    const Guards s1 = current_guards();
    if (!set2_reuse_allowed(layout, a)) {
        ++c.guarded;
        // Drops the shortcut to the last entry; entries in the buckets stay and are judged by
        // their guards.
        cache.last = nullptr;
        write_plain(cb, bind_point, layout, values, count);
        return;
    }
    Set2PayloadEntry* hit = find_set2_payload(r, s1);
    if (hit && descriptor_set2_reuse_mode() == 2) verify_set2_payload(*hit);
    // On a hit set 2 is left out of the layout, which is where the upload space is saved.
    Placement p = place_sets(layout, a, hit == nullptr);
    UploadAllocation allocation{};
    // A hit whose other sets are all empty has a total of 0 and needs no allocation.
    if (p.total) allocation = upload_alloc(p.total, a);
    Guards s2 = current_guards();
    bool needed = false;
    // True when at least one set that has to be written has bytes, leaving out a set 2 served by
    // the hit.
    for (uint32_t k = 0; k < 4; ++k) needed |= p.size[k] && (k != 2 || !hit);
    // The command buffer binds only the current upload buffer, so an allocation from another one
    // could not be addressed by offset.
    if ((p.total && (allocation.buffer != upload_buffer() || !allocation.buffer)) ||
        (!allocation.host && needed)) {
        ++c.guarded;
        cache.last = nullptr;
        write_plain(cb, bind_point, layout, values, count);
        return;
    }
    // s2 was taken after the allocation, so equality shows that allocating did not move the guards
    // away from those of the entry.
    if (hit && s2 == s1) {
        encode_values(layout, values, count, allocation.host, p, 0xB);
        // Checked once more, since a guard may move during encoding; if so, control falls through
        // to the rebuild.
        if (current_guards() == s2) {
            VkDeviceSize addresses[4];
            set_addresses(addresses, p, allocation.offset);
            // Replaces the address computed for set 2, which was not laid out in this allocation,
            // with the place of the earlier payload.
            addresses[2] = hit->payload_offset;
            bind_and_set_offsets(cb, bind_point, layout, addresses);
            ++c.hits;
            c.ring_bytes_saved += p.size[2];
            cache.last = hit;
            return;
        }
    } else if (!hit) {
        encode_values(layout, values, count, allocation.host, p, 0xF);
    }
    // A hit gets this far only if its guards moved; a miss needs the rebuild only if they moved
    // while it was encoding.
    if (hit || !(current_guards() == s2)) {
        // The guards moved between the snapshots or while encoding: lay the
        // payload out again, keeping the cached set 2 where it still holds.
        if (!rebuild_descriptor_payload(layout, values, count, hit, s1, p, allocation, s2)) {
            ++c.guarded;
            cache.last = nullptr;
            write_plain(cb, bind_point, layout, values, count);
            return;
        }
    }
    // A hit that had to be rebuilt counts as a miss too, since its set 2 was written again.
    ++c.misses;
    // The payload is stored only if nothing moved since it was encoded and the serial, epoch and
    // device are still those of the lookup. Otherwise it is bound for this draw and not
    // remembered.
    const Guards now = current_guards();
    if (now == s2 && now.replay_serial == s1.replay_serial &&
        now.descriptor_epoch == s1.descriptor_epoch && now.device == s1.device &&
        set2_reuse_allowed(layout, a) && allocation.buffer == upload_buffer()) {
        Set2PayloadEntry& stored = store_set2_payload(r, now, allocation.offset + p.offset[2],
                                                      allocation.host + p.offset[2]);
        if (descriptor_set2_reuse_mode() == 2) verify_set2_payload(stored);
        // A move during the store would leave an entry that looks current but may point at the
        // wrong place, so it is withdrawn and the sets are written afresh.
        if (!(current_guards() == now)) {
            stored.valid = 0;
            cache.last = nullptr;
            ++c.guarded;
            write_plain(cb, bind_point, layout, values, count);
            return;
        }
    }
    VkDeviceSize addresses[4];
    set_addresses(addresses, p, allocation.offset);
    bind_and_set_offsets(cb, bind_point, layout, addresses);
}

// Forgotten images free view and sampler handles for new objects: bytes
// cached under the old handles must not serve the new ones.
void purge_descriptor_bytes(VkImage, VkImageView) {
    // Both arguments are ignored: advancing the epoch forgets the descriptors of all images, which
    // is coarser than needed but requires no search.
    advance_descriptor_epoch();
}

// Runs during static initialisation, so the purge is registered without a call from elsewhere.
[[maybe_unused]] const bool purge_registered = [] {
    add_image_purge(&purge_descriptor_bytes);
    return true;
}();

} // namespace

uint64_t descriptor_epoch() {
    return descriptor_buffer_binding().epoch;
}

void advance_descriptor_epoch() {
    // One increment makes every byte slot of the old epoch count as free and every stored set-2
    // guard unequal, without touching the entries.
    ++descriptor_buffer_binding().epoch;
}

// switch VORELIN_VULKAN_DESCRIPTOR_SET2_REUSE [0]: "1": set-2 descriptor payloads are reused while
// their epochs hold; "2": reuse checked.
int descriptor_set2_reuse_mode() {
    // Read once, on the first call; any value other than 1 or 2 means off.
    static const int mode = [] {
        const std::optional<std::string> v = env::value("VORELIN_VULKAN_DESCRIPTOR_SET2_REUSE");
        if (v && *v == "1") return 1;
        if (v && *v == "2") return 2;
        return 0;
    }();
    return mode;
}

DescriptorByteCounters descriptor_byte_counters() {
    return byte_cache().counters;
}

Set2ReuseCounters& set2_reuse_counters() {
    static Set2ReuseCounters counters{};
    return counters;
}

// Multiplies each part of the key by its own constant so that swapped parts do not cancel out. The
// final mask needs a power-of-two slot count, and only 16 bits of the hash reach it.
uint32_t descriptor_cache_slot(uint32_t type, uint64_t buffer_or_sampler, uint64_t offset_or_view,
                               uint64_t range_or_layout) {
    const uint64_t h = (offset_or_view * 0x94D049BB133111EBull) ^ type ^
                       (buffer_or_sampler * 0x9E3779B97F4A7C15ull) ^
                       (range_or_layout * 0xBF58476D1CE4E5B9ull);
    const uint64_t mixed = ((h ^ (h >> 30)) * 0x19B97F4A7C15ull) >> 32;
    return static_cast<uint32_t>(mixed & 0xFFFF) & (kDescriptorByteCacheSlots - 1);
}

// Writes one descriptor and returns its size, or 0 with nothing written when the type has no
// usable size or no resource is given. It takes the bytes from a current slot if there is one, and
// otherwise asks the driver.
uint32_t encode_descriptor(uint8_t* destination, VkDescriptorType type,
                           const VkDescriptorBufferInfo* buffer,
                           const VkDescriptorImageInfo* image) {
    const uint64_t size = descriptor_size(type);
    if (size == 0 || size > kMaxDescriptorBytes || (!buffer && !image)) return 0;
    ByteCache& cache = byte_cache();
    uint64_t resource[3];
    resource_triple(resource, buffer, image);
    const uint64_t epoch = descriptor_epoch();
    const uint32_t first = descriptor_cache_slot(type, resource[0], resource[1], resource[2]);
    ByteSlot* free_slot = nullptr;
    for (uint32_t k = 0; k < kDescriptorByteCacheProbes; ++k) {
        // The mask wraps the probe from the last slot round to the first.
        ByteSlot& s = cache.slots[(first + k) & (kDescriptorByteCacheSlots - 1)];
        // The search may stop at the first stale slot: within an epoch slots are filled in probe
        // order and none is freed, so the key cannot lie further on.
        if (s.epoch != epoch) {
            free_slot = &s;
            break;
        }
        if (s.type == type && s.resource[0] == resource[0] && s.resource[1] == resource[1] &&
            s.resource[2] == resource[2]) {
            copy_descriptor(destination, s.bytes, size);
            ++cache.counters.reused;
            return static_cast<uint32_t>(size);
        }
    }
    ++cache.counters.generated;
    if (!free_slot) {
        // Sixteen current keys around this one: encode without caching.
        uint8_t scratch[kMaxDescriptorBytes];
        // With no free slot a current one is left in place, not evicted; the same key may
        // therefore ask the driver again until the epoch advances.
        driver_encode(scratch, size, type, buffer, image);
        std::memcpy(destination, scratch, size);
        return static_cast<uint32_t>(size);
    }
    driver_encode(free_slot->bytes, size, type, buffer, image);
    // The slot now belongs to the current epoch, so its type, resource and bytes must all be
    // replaced together; a mix would serve the wrong descriptor later.
    free_slot->epoch = epoch;
    free_slot->type = type;
    std::memcpy(free_slot->resource, resource, sizeof resource);
    std::memcpy(destination, free_slot->bytes, size);
    return static_cast<uint32_t>(size);
}

void write_descriptor_buffer_sets(VkCommandBuffer command_buffer, VkPipelineBindPoint bind_point,
                                  const PipelineLayoutRecord& layout,
                                  const std::vector<VkWriteDescriptorSet>& writes,
                                  const std::vector<uint8_t>& sets) {
    if (writes.empty()) return;
    // A set list of another length still goes through the plain path: writes beyond its end get
    // set 0xFF and are skipped during encoding.
    const bool sets_match = sets.size() == writes.size();
    std::vector<Value> values;
    // Reserved for one record per write. The records point into the caller's writes, which stay
    // alive until the call returns.
    values.reserve(writes.size());
    for (size_t i = 0; i < writes.size(); ++i)
        values.push_back(value_of(writes[i], i < sets.size() ? sets[i] : 0xFF));
    if (descriptor_set2_reuse_mode() == 0) {
        write_plain(command_buffer, bind_point, layout, values.data(), values.size());
        return;
    }
    set2_reuse_counters().writes += writes.size();
    write_with_reuse(command_buffer, bind_point, layout, values.data(), values.size(), sets_match);
}

void write_descriptor_buffer_sets_compact(VkCommandBuffer command_buffer,
                                          VkPipelineBindPoint bind_point,
                                          const PipelineLayoutRecord& layout,
                                          const std::vector<CompactDescriptorValue>& input) {
    if (input.empty()) return;
    std::vector<Value> values;
    values.reserve(input.size());
    for (const CompactDescriptorValue& v : input) values.push_back(value_of(v));
    if (descriptor_set2_reuse_mode() == 0) {
        write_plain(command_buffer, bind_point, layout, values.data(), values.size());
        return;
    }
    // Compact input is counted in values and the Vulkan form in writes, so the log shows which of
    // the two was used.
    set2_reuse_counters().values += input.size();
    // Each compact value carries its own set number, so there is no separate list that could
    // differ in length.
    write_with_reuse(command_buffer, bind_point, layout, values.data(), values.size(), true);
}

void print_descriptor_reuse_stats() {
    if (descriptor_set2_reuse_mode() != 0) log_set2_reuse(set2_reuse_counters());
    DescriptorByteCounters& c = byte_cache().counters;
    // With no descriptor encoded since the last print there is no line for the byte cache.
    if (c.reused + c.generated == 0) return;
    render_log("nvn/vk: descriptor bytes %llu reused, %llu generated",
               static_cast<unsigned long long>(c.reused),
               static_cast<unsigned long long>(c.generated));
    // Only the byte counters start again, so their line covers the time since the previous print;
    // the set-2 totals keep growing.
    c = {};
}

namespace testing {
// Gives write access to the copy held by the last used entry, so a test can alter it and see what
// the check in mode 2 does. Null when no entry is remembered.
uint8_t* last_set2_payload_bytes() {
    Set2PayloadEntry* last = set2_cache().last;
    return last ? last->bytes : nullptr;
}
} // namespace testing

} // namespace nx::nvn
