// Replies as the guest reads them: the whole 256-byte message is zeroed and
// then filled by one fixed template. The form-aware helpers pick the template
// that matches the request (TIPC, domain or plain CMIF).
#pragma once

#include "nx/hle/ipc_message.h"

#include <cstddef>
#include <cstdint>

namespace nx::hle {

inline constexpr uint32_t kHandleDescriptorBit = 0x80000000u;
inline constexpr uint32_t kCopyOneHandle = 2;
inline constexpr uint32_t kMoveOneHandle = 0x20;

class IpcReply {
public:
    const MessageWords& words() const { return words_; }

    // Raw access for the few answers with words of their own; writes outside
    // the message are dropped.
    void set(uint32_t index, uint32_t value);
    void set_bytes(uint32_t word_index, const void* data, size_t size);
    void clear();

    // ---- the fixed templates --------------------------------------------
    // W1 = 10 + max(1, ceil(n / 4)), W4 "SFCO", W6 result, data from W8.
    void plain(uint32_t result, const void* data = nullptr, size_t size = 0);
    // W1 = 0x80000009, W2 = 0x20 (move) or 2 (copy), W3 = h, W4 "SFCO".
    void move_handle(uint32_t handle);
    void copy_handle(uint32_t handle);
    // W1 = 1 + ceil(n / 4) (with the handle bit when a handle is passed),
    // W2 = handle descriptor, W3 = handle, the result and data after them.
    void tipc(uint32_t result, const void* data = nullptr, size_t size = 0);
    void tipc_handle(uint32_t descriptor, uint32_t handle);
    // W1 = 12 + ceil(n / 4), W8 "SFCO", W10 result, data from W12.
    void domain(uint32_t result, const void* data = nullptr, size_t size = 0);
    // W1 = 13 + ceil(n / 4), W4 = 1, W8 "SFCO", W10 result, data from W12,
    // the object id after the data.
    void domain_object(uint32_t object, uint32_t result = 0, const void* data = nullptr,
                       size_t size = 0);
    // W1 = 0x8000000C, W2 = 2 (copy) or 0x20 (move), W3 = h, W8 "SFCO".
    void domain_copy_handle(uint32_t handle);
    void domain_move_handle(uint32_t handle);

    // ---- form-aware -----------------------------------------------------
    void data(const IpcMessage& request, uint32_t result, const void* data, size_t size);
    void ok(const IpcMessage& request) { data(request, 0, nullptr, 0); }
    void ok_u32(const IpcMessage& request, uint32_t value) {
        data(request, 0, &value, sizeof value);
    }
    void ok_u64(const IpcMessage& request, uint64_t value) {
        data(request, 0, &value, sizeof value);
    }
    void ok_u8(const IpcMessage& request, uint8_t value) { data(request, 0, &value, 1); }
    void result(const IpcMessage& request, uint32_t code) { data(request, code, nullptr, 0); }
    void move(const IpcMessage& request, uint32_t handle);
    void copy(const IpcMessage& request, uint32_t handle);
    // A sub-interface: a new domain object on domain requests, else a move
    // handle.
    void sub_interface(const IpcMessage& request, uint32_t object, uint32_t handle);

private:
    MessageWords words_{};
};

} // namespace nx::hle
