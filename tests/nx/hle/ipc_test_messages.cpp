/*
 * Backs the message helpers with the guarded page pair and the checks that report to gtest.
 */
#include "ipc_test_messages.h"

#include <gtest/gtest.h>

namespace nx::hle::test {

GuardedPages::GuardedPages(DWORD second_page_protection) {
    // One reservation keeps both pages adjacent; only the second is then reprotected.
    base_ = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, 2 * kPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (base_ == nullptr ||
        !VirtualProtect(base_ + kPageSize, kPageSize, second_page_protection, &old))
        ADD_FAILURE() << "guarded pages could not be made";
}

GuardedPages::~GuardedPages() {
    // MEM_RELEASE needs the base address and size 0, and frees both pages.
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
}

MessageWords reply_of(uint32_t handle, const Request& request) {
    Sent sent = send(handle, request);
    EXPECT_EQ(sent.outcome.kind, IpcOutcome::Replied) << sent.outcome.fatal_line;
    return sent.reply;
}

void make_domain(uint32_t handle) {
    Sent sent = send(handle, Request::control(0));
    ASSERT_EQ(sent.outcome.kind, IpcOutcome::Replied) << sent.outcome.fatal_line;
    // A reply alone is not enough: handle 2 also answers this command but stays plain.
    ASSERT_TRUE(session_is_domain(handle));
}

MessageWords expected_words(const Words& words) {
    MessageWords m{};
    for (const auto& [index, value] : words) m[index] = value;
    return m;
}

} // namespace nx::hle::test
