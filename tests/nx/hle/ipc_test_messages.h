// Builds request messages the way the guest lays them out, and sends them
// through the request path, so that each test case is a line or two.
#pragma once

#include "nx/hle/ipc.h"
#include "nx/hle/ipc_message.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace nx::hle::test {

// Returns the size's low word, the address's low word, then a word with the remaining bits: mode
// in bits 0 and 1, address bits 36 to 57 from bit 2, size bits 32 to 35 from bit 24, address bits
// 32 to 35 from bit 28. Address 0x7F12345678 with a small size gives 0xF000001C there. Higher bits
// are dropped.
inline std::vector<uint32_t> buffer_words(uint64_t address, uint64_t size, uint32_t mode = 0) {
    const uint32_t w2 = mode | static_cast<uint32_t>(((address >> 36) & 0x3FFFFF) << 2) |
                        static_cast<uint32_t>(((size >> 32) & 0xF) << 24) |
                        static_cast<uint32_t>(((address >> 32) & 0xF) << 28);
    return {static_cast<uint32_t>(size), static_cast<uint32_t>(address), w2};
}

// The size takes the top half of the first word. Address 0x7F12345678 with size 0x1234 gives
// 0x1234F1C0 and 0x12345678: F from bits 32 to 35, and 7 << 6 from bits 36 to 38. The low six bits
// stay zero.
inline std::vector<uint32_t> pointer_words(uint64_t address, uint16_t size) {
    const uint32_t w0 = (uint32_t{size} << 16) |
                        static_cast<uint32_t>(((address >> 32) & 0xF) << 12) |
                        static_cast<uint32_t>(((address >> 36) & 0x7) << 6);
    return {w0, static_cast<uint32_t>(address)};
}

// Packs up to eight characters in memory order with zero padding, so "hid" becomes 0x646968.
// Longer names are cut at eight.
inline uint64_t name_arg(const char* name) {
    uint64_t value = 0;
    std::memcpy(&value, name, std::strlen(name) < 8 ? std::strlen(name) : 8);
    return value;
}

// The setters only record values and return the request for chaining; words() does the layout.
// Calls of different setters can therefore come in any order, and order matters only among
// arguments or among descriptors of one kind.
class Request {
public:
    // A CMIF request (type 4 unless given) or a TIPC request (type 16 + command).
    static Request cmif(uint32_t command, uint32_t type = 4) {
        Request r;
        r.type_ = type;
        r.command_ = command;
        return r;
    }
    static Request control(uint32_t command) { return cmif(command, kTypeControl); }
    static Request tipc(uint32_t command) {
        Request r;
        r.tipc_ = true;
        r.type_ = kFirstTipcType + command;
        return r;
    }
    static Request close() { return cmif(0, kTypeClose); }

    // Only affects the message; the session must already be a domain, for example through
    // make_domain, to be parsed that way.
    Request& domain(uint32_t object, uint32_t domain_command = kDomainSendMessage) {
        domain_ = true;
        object_ = object;
        domain_command_ = domain_command;
        return *this;
    }
    Request& u32(uint32_t value) {
        args_.push_back(value);
        return *this;
    }
    // Low word first. No alignment is added, so after a single u32 the value sits at byte offset
    // 4.
    Request& u64(uint64_t value) {
        args_.push_back(static_cast<uint32_t>(value));
        args_.push_back(static_cast<uint32_t>(value >> 32));
        return *this;
    }
    Request& b(uint64_t address, uint64_t size) {
        b_.push_back(buffer_words(address, size));
        return *this;
    }
    Request& a(uint64_t address, uint64_t size) {
        a_.push_back(buffer_words(address, size));
        return *this;
    }
    Request& x(uint64_t address, uint16_t size) {
        x_.push_back(pointer_words(address, size));
        return *this;
    }
    Request& receive(uint64_t address, uint16_t size, uint32_t flags = 3) {
        receive_ = true;
        receive_flags_ = flags;
        receive_address_ = address;
        receive_size_ = size;
        return *this;
    }
    // Replaces the list, unlike the descriptor setters, which append.
    Request& copy_handles(std::initializer_list<uint32_t> handles) {
        copies_ = handles;
        return *this;
    }
    Request& pid(uint64_t value) {
        has_pid_ = true;
        pid_ = value;
        return *this;
    }
    Request& magic(uint32_t value) {
        magic_ = value;
        return *this;
    }

    MessageWords words() const {
        MessageWords m{};
        // The two header words are reserved now and filled last, because they hold counts known
        // only at the end.
        std::vector<uint32_t> out(2, 0);
        const bool special = has_pid_ || !copies_.empty();
        if (special) {
            // Bit 0 says a PID follows, and the copy handle count starts at bit 1.
            out.push_back((has_pid_ ? 1u : 0u) | static_cast<uint32_t>(copies_.size() << 1));
            if (has_pid_) {
                out.push_back(static_cast<uint32_t>(pid_));
                out.push_back(static_cast<uint32_t>(pid_ >> 32));
            }
            out.insert(out.end(), copies_.begin(), copies_.end());
        }
        for (const auto& d : x_) out.insert(out.end(), d.begin(), d.end());
        for (const auto& d : a_) out.insert(out.end(), d.begin(), d.end());
        for (const auto& d : b_) out.insert(out.end(), d.begin(), d.end());
        // Taken before the padding, so the padding counts as raw data. With no handles or
        // descriptors r is 2, two zero words align the header to word 4, and the raw size without
        // arguments is 6.
        const size_t r = out.size();
        if (!tipc_ && type_ != kTypeClose) {
            while (out.size() % 4) out.push_back(0);
            // These four words move the CMIF header from word 4 to word 8 in a message without
            // handles or descriptors.
            if (domain_) {
                out.push_back(domain_command_);
                out.push_back(object_);
                out.push_back(0);
                out.push_back(0);
            }
            out.push_back(magic_);
            out.push_back(0);
            out.push_back(command_);
            out.push_back(0);
        }
        out.insert(out.end(), args_.begin(), args_.end());
        const size_t raw = out.size() - r;
        // Each count has four bits, so at most 15 descriptors of a kind fit before one field runs
        // into the next.
        out[0] = type_ | static_cast<uint32_t>(x_.size() << 16) |
                 static_cast<uint32_t>(a_.size() << 20) | static_cast<uint32_t>(b_.size() << 24);
        out[1] = static_cast<uint32_t>(raw) | (special ? 0x80000000u : 0u) |
                 (receive_ ? receive_flags_ << 10 : 0u);
        // Added after the raw size was taken, so the receive entry follows the raw data without
        // being counted in it.
        if (receive_) {
            out.push_back(static_cast<uint32_t>(receive_address_));
            out.push_back(static_cast<uint32_t>((receive_address_ >> 32) & 0xFFFF) |
                          (uint32_t{receive_size_} << 16));
        }
        // Words past the 64th are dropped, while the counts still describe the full request.
        for (size_t i = 0; i < out.size() && i < m.size(); ++i) m[i] = out[i];
        return m;
    }

private:
    uint32_t type_ = 4;
    uint32_t command_ = 0;
    bool tipc_ = false;
    bool domain_ = false;
    uint32_t object_ = 0;
    uint32_t domain_command_ = kDomainSendMessage;
    uint32_t magic_ = kCmifInputMagic;
    std::vector<uint32_t> args_;
    // Each inner vector holds the words of one descriptor.
    std::vector<std::vector<uint32_t>> a_, b_, x_;
    bool receive_ = false;
    uint32_t receive_flags_ = 3;
    uint64_t receive_address_ = 0;
    uint16_t receive_size_ = 0;
    std::vector<uint32_t> copies_;
    bool has_pid_ = false;
    uint64_t pid_ = 0;
};

struct Sent {
    IpcOutcome outcome;
    // Starts as a copy of the request, so it still holds the request when nothing was written.
    MessageWords reply{};
};

inline Sent send(uint32_t handle, const MessageWords& message) {
    Sent sent;
    sent.reply = message;
    sent.outcome = serve_sync_request(handle, sent.reply);
    return sent;
}

inline Sent send(uint32_t handle, const Request& request) {
    return send(handle, request.words());
}

// Two pages side by side: the first read-write, the second with the given
// Windows page protection (no access unless given), so that a read or write
// that runs past the first page faults.
class GuardedPages {
public:
    explicit GuardedPages(DWORD second_page_protection = PAGE_NOACCESS);
    ~GuardedPages();
    // Each object frees its own pages, so a copy would free them twice.
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;

    static constexpr size_t kPageSize = 0x1000;
    // The first byte of the second page.
    unsigned char* boundary() const { return base_ + kPageSize; }
    // A TLS message whose 256 bytes end at the boundary.
    MessageWords& message() const {
        return *reinterpret_cast<MessageWords*>(boundary() - kMessageBytes);
    }

private:
    unsigned char* base_ = nullptr;
};

// Sends and expects a reply; returns the reply words.
MessageWords reply_of(uint32_t handle, const Request& request);

// Turns a session into a domain through the control request.
void make_domain(uint32_t handle);

// The words a reply must hold: listed (index, value) pairs, every other word
// zero.
using Words = std::vector<std::pair<uint32_t, uint32_t>>;
MessageWords expected_words(const Words& words);

} // namespace nx::hle::test
