// The lock order check: a lock taken while holding one that must never be
// held before it ends the process at the first wrong nesting.
#include "cmd_fixture.h"

#include "nx/nvn/entry/lock_order.h"
#include "tests/support/child_process.h"

#include <string>

namespace nx::nvn {
namespace {

// Disabled so that a normal run passes it over; AForbiddenNestingEndsTheProcess starts it in a
// child process, where it may end the process.
TEST(LockOrderTest, DISABLED_HandleLookupUnderASpinLockChild) {
    const uint64_t cb = test::new_command_buffer();
    CommandBuffer* object = find_command_buffer(cb);
    // Held to the end of the scope, so the lookup below asks for the list table lock while the
    // spin lock is taken.
    CommandBufferLock lock(*object);
    find_cmd_list(1);
    std::fprintf(stderr, "not stopped\n");
}

// The address initialised here is a fresh one, not the locked buffer's, so it is the kind of lock
// that counts and not the object.
TEST(LockOrderTest, DISABLED_InitialiseUnderASpinLockChild) {
    const uint64_t cb = test::new_command_buffer();
    CommandBufferLock lock(*find_command_buffer(cb));
    initialize_command_buffer(test::fresh_address());
    std::fprintf(stderr, "not stopped\n");
}

TEST(LockOrderTest, AForbiddenNestingEndsTheProcess) {
    if (!kLockOrderCheck) GTEST_SKIP() << "the check is off in this build";
    const struct {
        const wchar_t* child;
        const char* line;
    } cases[] = {
        {L"LockOrderTest.DISABLED_HandleLookupUnderASpinLockChild",
         "Graphics lock order violated: list table lock taken while holding command buffer "
         "spin lock"},
        {L"LockOrderTest.DISABLED_InitialiseUnderASpinLockChild",
         "Graphics lock order violated: object registry lock (exclusive) taken while holding "
         "command buffer spin lock"},
    };
    for (const auto& c : cases) {
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture;
        const nx::test::ChildResult r = nx::test::run_this_test(c.child, options);
        // All three are needed: the exit code, the message naming both locks, and no sign that the
        // child got past the wrong nesting.
        EXPECT_EQ(r.exit_code, 4u) << r.output;
        EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("not stopped"), std::string::npos) << r.output;
    }
}

TEST(LockOrderTest, AllowedNestingsLeaveNothingHeld) {
    const uint64_t cb = test::new_command_buffer();
    add_command_memory(cb, test::fresh_address(), 0, 4096); // registry lock under the spin lock
    begin_recording(cb);                                    // park lock under the spin lock
    end_recording(cb, 0);
    // Each lock taken above must also have been struck off again. A class left marked as held
    // would make a later, correct nesting look wrong.
    EXPECT_EQ(held_lock_classes(), 0u);
    finalize_command_buffer(cb);
}

} // namespace
} // namespace nx::nvn
