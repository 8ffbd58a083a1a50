// A per-thread text slot (a last-error text) that is safe as a thread_local.
//
// mingw's GCC keeps thread_local objects in emulated TLS and runs their
// destructors after the thread's block has been freed, so a thread_local
// std::string frees a pointer read from freed memory at every thread exit.
// This slot is a fixed buffer and a length: nothing to destroy, constant
// initialised, so the emulated block needs no destructor at all.
//
// Declare it as `thread_local nx::ThreadText<N> name;` and guard the
// declaration with
// `static_assert(std::is_trivially_destructible_v<decltype(name)>);`
// (the tree's thread_local check looks for that line).
//
// Header-only and built on the standard library alone, so tweenmill.dll,
// which links nothing of the runtime, may include it as well as every nx
// folder: nx/core is the bottom of the runtime, and including this header
// adds no library to either side.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace nx {

template <std::size_t Capacity> class ThreadText {
    static_assert(Capacity >= 8, "room for a text and its terminating NUL");

public:
    // Longest text kept whole, in bytes.
    static constexpr std::size_t max_size = Capacity - 1;

    // Replaces the text. A longer text keeps its first max_size bytes, less a
    // UTF-8 sequence the cut would split, so the slot always holds whole
    // characters. Never allocates, never fails.
    void set(std::string_view text) noexcept {
        std::size_t size = text.size();
        if (size > max_size) {
            size = max_size;
            // Back over continuation bytes to the lead byte of the split
            // character; at most three, so bytes that are not UTF-8 still cut.
            for (int i = 0; i < 3 && size > 0 && is_continuation(text[size]); ++i) --size;
            if (is_continuation(text[size])) size = max_size;
        }
        std::memmove(text_, text.data(), size);
        text_[size] = '\0';
        size_ = size;
    }
    void clear() noexcept {
        text_[0] = '\0';
        size_ = 0;
    }

    const char* c_str() const noexcept { return text_; }
    std::string_view view() const noexcept { return {text_, size_}; }

private:
    static constexpr bool is_continuation(char c) {
        return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
    }

    char text_[Capacity] = {};
    std::size_t size_ = 0;
};

static_assert(std::is_trivially_destructible_v<ThreadText<64>>);

} // namespace nx
