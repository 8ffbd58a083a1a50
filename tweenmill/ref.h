// Counted ownership for the objects that cross threads and plugin calls:
// frames, plane buffers, nodes, frame slots, jobs and core records.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace tweenmill {

// Reference count embedded in every shared record. The record starts with one
// reference, owned by whoever made it.
struct Counted {
    mutable std::atomic<int64_t> refs{1};
    int64_t ref_count() const noexcept { return refs.load(std::memory_order_acquire); }
};

// An owning pointer to a counted record. Each record type provides
// ref_acquire(const T*) and ref_release(const T*), so a Ref can name a type
// that is only declared.
template <class T> class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    Ref(const Ref& other) noexcept : p_(other.p_) {
        if (p_) ref_acquire(p_);
    }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~Ref() {
        if (p_) ref_release(p_);
    }
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    // Takes over a reference the caller already owns.
    static Ref adopt(T* p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Takes a new reference to a record someone else owns.
    static Ref share(T* p) noexcept {
        if (p) ref_acquire(p);
        return adopt(p);
    }
    // Gives the reference away, e.g. to a plugin or caller handle.
    T* detach() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept { Ref().swap(*this); }
    void swap(Ref& other) noexcept { std::swap(p_, other.p_); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.p_ == b.p_; }

private:
    T* p_ = nullptr;
};

} // namespace tweenmill
