/*
 * Turns the 64 request words into an IpcMessage and gives bounded access to its arguments. The
 * parser moves one word position through the special header, the descriptors and the raw data, and
 * checks each part against the message size before reading it. It then branches into TIPC, domain
 * or plain CMIF to find the command and the argument range. The argument readers and output_buffer
 * rely on the fields it leaves behind.
 */
#include "nx/hle/ipc_message.h"

#include <algorithm>
#include <cstring>

namespace nx::hle {

namespace {

// Receive-list flags from 3 on mean (flags - 2) entries after the raw data.
constexpr uint32_t kFirstReceiveEntryFlags = 3;

constexpr uint32_t align_up4(uint32_t value) {
    return (value + 3) & ~3u;
}

} // namespace

// The upper address bits are scattered over w2. With w1 = 0x1000 and w2 = 0x10000005, mode is 1,
// bits 28..31 add 1 << 32 and the field from bit 2 adds 1 << 36, giving 0x1100001000.
GuestBuffer decode_buffer_descriptor(uint32_t w0, uint32_t w1, uint32_t w2) {
    GuestBuffer out;
    out.size = uint64_t{w0} | (uint64_t{(w2 >> 24) & 0xF} << 32);
    out.address =
        uint64_t{w1} | (uint64_t{(w2 >> 28) & 0xF} << 32) | (uint64_t{(w2 >> 2) & 0x3FFFFF} << 36);
    out.mode = w2 & 3;
    return out;
}

// The size is only 16 bits here. A w0 of 0x00201040 means 0x20 bytes, with 1 << 32 and 1 << 36
// added to the address in w1.
GuestBuffer decode_pointer_descriptor(uint32_t w0, uint32_t w1) {
    GuestBuffer out;
    out.size = w0 >> 16;
    out.address =
        uint64_t{w1} | (uint64_t{(w0 >> 12) & 0xF} << 32) | (uint64_t{(w0 >> 6) & 0x7} << 36);
    return out;
}

GuestBuffer decode_receive_entry(uint32_t w0, uint32_t w1) {
    GuestBuffer out;
    out.address = uint64_t{w0} | (uint64_t{w1 & 0xFFFF} << 32);
    out.size = w1 >> 16;
    return out;
}

void IpcMessage::copy_args(size_t offset, void* out, size_t size) const {
    // Clearing first is what makes absent bytes read as zero: an 8-byte read at offset 4 of 8
    // argument bytes copies 4 and leaves the upper half zero.
    std::memset(out, 0, size);
    const size_t available = arg_bytes();
    if (offset >= available) return;
    const size_t n = std::min(size, available - offset);
    std::memcpy(out, reinterpret_cast<const unsigned char*>(words.data() + args_start) + offset, n);
}

uint8_t IpcMessage::arg_u8(size_t offset) const {
    uint8_t value = 0;
    copy_args(offset, &value, sizeof value);
    return value;
}

uint32_t IpcMessage::arg_u32(size_t offset) const {
    uint32_t value = 0;
    copy_args(offset, &value, sizeof value);
    return value;
}

uint64_t IpcMessage::arg_u64(size_t offset) const {
    uint64_t value = 0;
    copy_args(offset, &value, sizeof value);
    return value;
}

GuestBuffer IpcMessage::output_buffer() const {
    if (b_count > 0 && b[0].size > 0) return b[0];
    if (has_receive_entry) return receive;
    // Reached when the B descriptor is empty and no receive entry exists; its address and mode are
    // still passed on with size 0.
    if (b_count > 0) return b[0];
    return {};
}

ParseResult parse_ipc_message(const MessageWords& words, bool domain_session, IpcMessage& out) {
    out = IpcMessage{};
    out.words = words;
    const uint32_t w0 = words[0];
    const uint32_t w1 = words[1];
    out.type = w0 & 0xFFFF;
    out.tipc = out.type >= kFirstTipcType;
    out.control = out.type == kTypeControl || out.type == kTypeControlWithContext;
    out.x_count = (w0 >> 16) & 0xF;
    out.a_count = (w0 >> 20) & 0xF;
    out.b_count = (w0 >> 24) & 0xF;
    out.w_count = (w0 >> 28) & 0xF;
    out.raw_words = w1 & 0x3FF;
    out.receive_flags = (w1 >> 10) & 0xF;

    // Every index below is checked against the 64 words before it is read.
    uint32_t pos = 2;
    if (w1 & 0x80000000u) {
        const uint32_t descriptor = words[2];
        out.has_pid = descriptor & 1;
        out.copy_count = (descriptor >> 1) & 0xF;
        out.move_count = (descriptor >> 5) & 0xF;
        // The descriptor word itself counts too: a pid and one copied handle take 1 + 2 + 1 = 4
        // words, so the buffer descriptors start at word 6.
        const uint32_t special = 1 + (out.has_pid ? 2 : 0) + out.copy_count + out.move_count;
        if (pos + special > kMessageWords) return ParseResult::Malformed;
        uint32_t cursor = pos + 1;
        if (out.has_pid) {
            out.pid = uint64_t{words[cursor]} | (uint64_t{words[cursor + 1]} << 32);
            cursor += 2;
        }
        // Two 4-bit counts give at most 30 handles, the size of the array.
        for (uint32_t i = 0; i < out.copy_count + out.move_count; ++i)
            out.handles[i] = words[cursor + i];
        pos += special;
    }

    const uint32_t descriptor_words =
        2 * out.x_count + 3 * (out.a_count + out.b_count + out.w_count);
    if (pos + descriptor_words > kMessageWords) return ParseResult::Malformed;
    for (uint32_t i = 0; i < out.x_count; ++i, pos += 2)
        out.x[i] = decode_pointer_descriptor(words[pos], words[pos + 1]);
    const auto read_buffers = [&](uint32_t count, std::array<GuestBuffer, kMaxDescriptors>& into) {
        for (uint32_t i = 0; i < count; ++i, pos += 3)
            into[i] = decode_buffer_descriptor(words[pos], words[pos + 1], words[pos + 2]);
    };
    read_buffers(out.a_count, out.a);
    read_buffers(out.b_count, out.b);
    read_buffers(out.w_count, out.w);

    const uint32_t r = pos;
    const uint32_t end = r + out.raw_words;
    if (end > kMessageWords) return ParseResult::Malformed;
    out.raw_start = r;

    // The entry lies after the raw data, so it needs its own bounds check; one that does not fit
    // is treated as absent, not as malformed.
    if (out.receive_flags >= kFirstReceiveEntryFlags && end + 2 <= kMessageWords) {
        out.has_receive_entry = true;
        out.receive = decode_receive_entry(words[end], words[end + 1]);
    }

    // TIPC has no header or alignment: type 18 is command 2, and its arguments start at the first
    // raw word.
    if (out.tipc) {
        out.command = out.type - kFirstTipcType;
        out.args_start = r;
        out.args_words = end - r;
        return ParseResult::Ok;
    }

    // CMIF: the payload starts at r rounded up to four words; its header (and
    // the domain header before it) must lie inside the raw data and begin
    // with the input magic.
    uint32_t payload = align_up4(r);
    // With no special header or descriptors r is 2 and payload is 4. The object id is then word 5,
    // the CMIF header starts at word 8, the command is word 10 and the arguments start at word 12.
    if (domain_session && !out.control) {
        if (payload + 4 > end) return ParseResult::Malformed;
        out.domain = true;
        out.domain_command = words[payload] & 0xFF;
        out.object = words[payload + 1];
        // An object close carries no CMIF header, so it must return before the magic is checked.
        if (out.domain_command == kDomainCloseObject) {
            out.args_start = payload + 4;
            out.args_words = end - out.args_start;
            return ParseResult::Ok;
        }
        if (out.domain_command != kDomainSendMessage) return ParseResult::Malformed;
        payload += 4;
    }
    if (payload + 4 > end || words[payload] != kCmifInputMagic) return ParseResult::Malformed;
    out.command = words[payload + 2];
    out.args_start = payload + 4;
    out.args_words = end - out.args_start;
    return ParseResult::Ok;
}

} // namespace nx::hle
