// What the sample's guest units share: guest memory by address, kernel calls
// the way generated code makes them, and CMIF requests laid out in the
// thread's TLS message buffer the way the SDK lays them out.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/core/svc.h"

#include <cstdint>
#include <cstring>

namespace nx::sample {

inline constexpr uint32_t kSendSyncRequest = 0x21;

template <typename T> T& at(uint64_t address) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

inline uint64_t svc(GuestContext* ctx, uint32_t number) {
    nx::handle_svc(ctx, number, ctx->pc);
    return ctx->x[0];
}

// One CMIF request in the thread's TLS message buffer.
class Message {
public:
    explicit Message(GuestContext* ctx, uint32_t type = 4)
        : words_(&at<uint32_t>(ctx->tpidrro_el0)), type_(type) {
        std::memset(words_, 0, 0x100);
    }

    Message& buffer_a(uint64_t address, uint64_t size) {
        a_address_ = address;
        a_size_ = size;
        has_a_ = true;
        return *this;
    }
    Message& buffer_b(uint64_t address, uint64_t size) {
        b_address_ = address;
        b_size_ = size;
        has_b_ = true;
        return *this;
    }
    Message& domain(uint32_t object) {
        object_ = object;
        return *this;
    }
    Message& u32(uint32_t value) {
        args_[arg_count_++] = value;
        return *this;
    }
    Message& u64(uint64_t value) {
        args_[arg_count_++] = static_cast<uint32_t>(value);
        args_[arg_count_++] = static_cast<uint32_t>(value >> 32);
        return *this;
    }

    // Lays the request out and sends it on handle; the reply words replace it.
    uint32_t send(GuestContext* ctx, uint32_t command, uint32_t handle) {
        uint32_t n = 2;
        if (has_a_) put_buffer(n, a_address_, a_size_);
        if (has_b_) put_buffer(n, b_address_, b_size_);
        const uint32_t raw_start = n;
        while (n % 4) words_[n++] = 0;
        if (object_) {
            words_[n++] = 1; // send message to an object, no input objects
            words_[n++] = object_;
            n += 2;
        }
        words_[n++] = 0x49434653; // "SFCI"
        words_[n++] = 0;
        words_[n++] = command;
        words_[n++] = 0;
        for (uint32_t i = 0; i < arg_count_; ++i) words_[n++] = args_[i];
        words_[0] = type_ | (has_a_ ? 1u << 20 : 0u) | (has_b_ ? 1u << 24 : 0u);
        words_[1] = n - raw_start;
        ctx->x[0] = handle;
        return static_cast<uint32_t>(svc(ctx, kSendSyncRequest));
    }

    uint32_t word(uint32_t index) const { return words_[index]; }

private:
    void put_buffer(uint32_t& n, uint64_t address, uint64_t size) {
        words_[n++] = static_cast<uint32_t>(size);
        words_[n++] = static_cast<uint32_t>(address);
        words_[n++] = static_cast<uint32_t>(((address >> 36) & 0x3FFFFF) << 2) |
                      static_cast<uint32_t>(((size >> 32) & 0xF) << 24) |
                      static_cast<uint32_t>(((address >> 32) & 0xF) << 28);
    }

    uint32_t* words_;
    uint32_t type_;
    uint32_t object_ = 0;
    bool has_a_ = false, has_b_ = false;
    uint64_t a_address_ = 0, a_size_ = 0, b_address_ = 0, b_size_ = 0;
    uint32_t args_[8] = {};
    uint32_t arg_count_ = 0;
};

} // namespace nx::sample
