// A request message as the guest leaves it in the first 256 bytes of its TLS
// page: the HIPC framing, the CMIF or TIPC payload and, on domain sessions,
// the domain header. Parsing works on a copy of the 64 words and never looks
// past them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nx::hle {

inline constexpr uint32_t kMessageWords = 64;
inline constexpr uint32_t kMessageBytes = kMessageWords * 4;
inline constexpr uint32_t kCmifInputMagic = 0x49434653;  // "SFCI"
inline constexpr uint32_t kCmifOutputMagic = 0x4F434653; // "SFCO"
inline constexpr uint32_t kFirstTipcType = 16;

using MessageWords = std::array<uint32_t, kMessageWords>;

// Message types that matter to the stage.
inline constexpr uint32_t kTypeClose = 2;
inline constexpr uint32_t kTypeControl = 5;
inline constexpr uint32_t kTypeControlWithContext = 7;
inline constexpr uint32_t kTypeCloseAlternate = 15;

// Domain commands of the domain header.
inline constexpr uint32_t kDomainSendMessage = 1;
inline constexpr uint32_t kDomainCloseObject = 2;

// A guest buffer named by a descriptor or a receive-list entry.
struct GuestBuffer {
    uint64_t address = 0;
    uint64_t size = 0;
    uint32_t mode = 0; // A/B/W descriptors only
};

// Descriptor counts are 4-bit fields.
inline constexpr uint32_t kMaxDescriptors = 15;

struct IpcMessage {
    uint32_t type = 0;
    bool tipc = false;
    bool control = false; // CMIF types 5 and 7

    // Special header.
    bool has_pid = false;
    uint64_t pid = 0;
    uint32_t copy_count = 0;
    uint32_t move_count = 0;
    std::array<uint32_t, 30> handles{}; // copies, then moves

    uint32_t x_count = 0, a_count = 0, b_count = 0, w_count = 0;
    std::array<GuestBuffer, kMaxDescriptors> x{}, a{}, b{}, w{};

    uint32_t raw_start = 0; // r: the first raw-data word
    uint32_t raw_words = 0;
    uint32_t receive_flags = 0;
    bool has_receive_entry = false; // an entry follows the raw data
    GuestBuffer receive{};

    // Payload.
    bool domain = false; // carried a domain header
    uint32_t domain_command = 0;
    uint32_t object = 0; // domain object id, 0 for plain sessions
    uint32_t command = 0;
    uint32_t args_start = 0; // word index of the first argument word
    uint32_t args_words = 0; // argument words inside the raw data

    MessageWords words{}; // the request as it arrived

    // Arguments: missing bytes read as zero.
    size_t arg_bytes() const { return size_t{args_words} * 4; }
    void copy_args(size_t offset, void* out, size_t size) const;
    uint8_t arg_u8(size_t offset) const;
    uint32_t arg_u32(size_t offset) const;
    uint64_t arg_u64(size_t offset) const;

    // The output buffer of commands that write one: the first B descriptor,
    // or, when it has no size, the receive-list entry after the raw data.
    GuestBuffer output_buffer() const;
};

enum class ParseResult { Ok, Malformed };

// Parses the framing, the payload start, (on domain sessions, for
// non-control CMIF requests) the domain header and the CMIF input header,
// which must carry "SFCI". Close messages (types 2 and
// 15) are not parsed: the caller answers them first.
ParseResult parse_ipc_message(const MessageWords& words, bool domain_session, IpcMessage& out);

// Descriptor word decoding.
GuestBuffer decode_buffer_descriptor(uint32_t w0, uint32_t w1, uint32_t w2);
GuestBuffer decode_pointer_descriptor(uint32_t w0, uint32_t w1);
GuestBuffer decode_receive_entry(uint32_t w0, uint32_t w1);

} // namespace nx::hle
