/*
 * Builds a reply in a 64-word buffer that the stage copies over the request. Each template clears
 * the buffer before filling it, so one call replaces whatever an earlier one wrote, and words it
 * does not set read as zero. The form-aware methods choose a template from the flags the parser
 * left in the request, which lets a service answer without knowing how it was called.
 */
#include "nx/hle/ipc_reply.h"

#include <cstring>

namespace nx::hle {

namespace {

uint32_t words_for(size_t bytes) {
    return static_cast<uint32_t>((bytes + 3) / 4);
}

} // namespace

void IpcReply::clear() {
    words_.fill(0);
}

void IpcReply::set(uint32_t index, uint32_t value) {
    if (index < kMessageWords) words_[index] = value;
}

void IpcReply::set_bytes(uint32_t word_index, const void* data, size_t size) {
    if (data == nullptr || size == 0 || word_index >= kMessageWords) return;
    // Data that runs past the message is cut: at word 62 there is room for 8 bytes, so 12 bytes
    // lose their last 4.
    const size_t room = size_t{kMessageWords - word_index} * 4;
    std::memcpy(reinterpret_cast<unsigned char*>(words_.data() + word_index), data,
                size < room ? size : room);
}

void IpcReply::plain(uint32_t result, const void* data, size_t size) {
    clear();
    const uint32_t data_words = words_for(size);
    // At least one data word is counted: 0 or 4 bytes give 11, 8 bytes give 12.
    words_[1] = 10 + (data_words > 1 ? data_words : 1);
    words_[4] = kCmifOutputMagic;
    words_[6] = result;
    set_bytes(8, data, size);
}

void IpcReply::move_handle(uint32_t handle) {
    clear();
    words_[1] = kHandleDescriptorBit | 9;
    words_[2] = kMoveOneHandle;
    words_[3] = handle;
    // The result in word 6 stays zero, so a handle reply reports success.
    words_[4] = kCmifOutputMagic;
}

void IpcReply::copy_handle(uint32_t handle) {
    move_handle(handle);
    // Must follow move_handle, which clears the buffer and writes the move descriptor.
    words_[2] = kCopyOneHandle;
}

void IpcReply::tipc(uint32_t result, const void* data, size_t size) {
    clear();
    words_[1] = 1 + words_for(size);
    words_[2] = result;
    set_bytes(3, data, size);
}

void IpcReply::tipc_handle(uint32_t descriptor, uint32_t handle) {
    clear();
    // The single raw word is the result at word 4, left zero for success.
    words_[1] = kHandleDescriptorBit | 1;
    words_[2] = descriptor;
    words_[3] = handle;
}

void IpcReply::domain(uint32_t result, const void* data, size_t size) {
    clear();
    words_[1] = 12 + words_for(size);
    words_[8] = kCmifOutputMagic;
    words_[10] = result;
    set_bytes(12, data, size);
}

void IpcReply::domain_object(uint32_t object, uint32_t result, const void* data, size_t size) {
    clear();
    const uint32_t data_words = words_for(size);
    // The extra word is the object id: 8 bytes of data fill words 12 and 13, the id goes to word
    // 14 and the count is 15.
    words_[1] = 13 + data_words;
    words_[4] = 1;
    words_[8] = kCmifOutputMagic;
    words_[10] = result;
    set_bytes(12, data, size);
    set(12 + data_words, object);
}

void IpcReply::domain_copy_handle(uint32_t handle) {
    clear();
    words_[1] = kHandleDescriptorBit | 12;
    words_[2] = kCopyOneHandle;
    words_[3] = handle;
    words_[8] = kCmifOutputMagic;
}

void IpcReply::domain_move_handle(uint32_t handle) {
    domain_copy_handle(handle);
    words_[2] = kMoveOneHandle;
}

// request.domain tells whether this request carried a domain header, not whether its session is a
// domain. A control request on a domain session therefore gets the plain form.
void IpcReply::data(const IpcMessage& request, uint32_t result, const void* bytes, size_t size) {
    if (request.tipc)
        tipc(result, bytes, size);
    else if (request.domain)
        domain(result, bytes, size);
    else
        plain(result, bytes, size);
}

void IpcReply::move(const IpcMessage& request, uint32_t handle) {
    if (request.tipc)
        tipc_handle(kMoveOneHandle, handle);
    else if (request.domain)
        domain_move_handle(handle);
    else
        move_handle(handle);
}

void IpcReply::copy(const IpcMessage& request, uint32_t handle) {
    if (request.tipc)
        tipc_handle(kCopyOneHandle, handle);
    else if (request.domain)
        domain_copy_handle(handle);
    else
        copy_handle(handle);
}

// Only one of the two ids reaches the guest: object on domain requests, handle otherwise.
void IpcReply::sub_interface(const IpcMessage& request, uint32_t object, uint32_t handle) {
    if (request.domain)
        domain_object(object);
    else
        move(request, handle);
}

} // namespace nx::hle
