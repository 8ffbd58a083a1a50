/*
 * Checks a fixed-size text buffer whose capacity includes the ending zero. Text that does not fit
 * must be cut without splitting a UTF-8 character, and a new text must replace the old one
 * completely. The last test has eight threads use one thread_local buffer while the main thread's
 * text must survive.
 */
#include "nx/core/thread_text.h"

#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Nine bytes kept at most: short enough that every cut is easy to see.
using Slot = nx::ThreadText<10>;

struct CutCase {
    const char* name;
    std::string text;
    std::string kept;
};

TEST(ThreadText, KeepsWholeCharactersUpToItsCapacity) {
    // In the two-byte split, eight letters leave room for one byte, so the whole character is
    // dropped and eight bytes stay.
    const CutCase cases[] = {
        {"empty", "", ""},
        {"short", "abc", "abc"},
        {"exactly full", "123456789", "123456789"},
        {"one over", "1234567890", "123456789"},
        {"two-byte character split", "12345678\xC3\xA9", "12345678"},
        {"two-byte character ending at the cut", "1234567\xC3\xA9x", "1234567\xC3\xA9"},
        {"three-byte character split", "1234567\xE2\x82\xAC", "1234567"},
        {"four-byte character split after three", "123456\xF0\x9F\x98\x80", "123456"},
        {"four-byte character split after one", "12345678\xF0\x9F\x98\x80", "12345678"},
        {"not UTF-8: continuation bytes only", std::string(12, '\x80'), std::string(9, '\x80')},
    };
    for (const CutCase& c : cases) {
        Slot slot;
        slot.set(c.text);
        EXPECT_EQ(slot.view(), c.kept) << c.name;
        EXPECT_EQ(std::string(slot.c_str()), c.kept) << c.name;
    }
}

TEST(ThreadText, AShorterTextReplacesALongerOneWhole) {
    Slot slot;
    slot.set("a long text");
    slot.set("ok");
    EXPECT_STREQ(slot.c_str(), "ok");
    EXPECT_EQ(slot.view().size(), 2u);
    // Source and destination overlap here, so set must cope with reading from its own buffer.
    slot.set(slot.view().substr(1)); // its own text, moved down
    EXPECT_STREQ(slot.c_str(), "k");
    slot.clear();
    EXPECT_STREQ(slot.c_str(), "");
}

thread_local nx::ThreadText<64> t_text;
// With no destructor to run at thread exit, the text stays readable while other thread_local
// objects are destroyed.
static_assert(std::is_trivially_destructible_v<decltype(t_text)>);

TEST(ThreadText, EachThreadSeesOnlyItsOwnText) {
    t_text.set("main");
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element and nothing is reallocated.
    std::vector<std::string> seen(8);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([i, &seen] {
            seen[i] = std::string("fresh:") + t_text.c_str();
            const std::string own = "thread " + std::to_string(i) + " text past the small buffer";
            for (int round = 0; round < 200; ++round) {
                t_text.set(own);
                // Leaving early keeps the wrong text in place, so the final comparison shows it.
                if (t_text.view() != own) break;
                std::this_thread::yield();
            }
            seen[i] += "|" + std::string(t_text.view());
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], "fresh:|thread " + std::to_string(i) + " text past the small buffer");
    EXPECT_STREQ(t_text.c_str(), "main");
}

} // namespace
