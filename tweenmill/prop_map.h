// Property maps: the argument and result maps of plugin calls and the
// properties of every frame. Entries keep insertion order; a key that occurs
// several times is an array of those entries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tweenmill/node_ref.h"
#include "tweenmill/ref.h"

namespace tweenmill {

enum class PropKind : uint8_t { Int = 0, Float = 1, Data = 2, Node = 3 };

struct PropEntry {
    std::string key;
    PropKind kind = PropKind::Int;
    int64_t int_value = 0;
    double float_value = 0.0;
    // Data: a heap copy with a terminating NUL; `data_length` counts the NUL.
    // The buffer is owned separately from the entry so pointers handed out by
    // get_data stay put when the entry list grows.
    std::unique_ptr<char[]> data;
    uint64_t data_length = 0;
    Ref<Node> node;
};

struct PropMap {
    PropMap() = default;
    PropMap(const PropMap& other); // copies keys, data and error; new node references
    PropMap& operator=(const PropMap& other);
    PropMap(PropMap&&) noexcept = default;
    PropMap& operator=(PropMap&&) noexcept = default;
    ~PropMap();

    // Reads take element `index` of `key`. `error` (may be null) gets 0 on
    // success and 1 on any failure: negative index, too few elements or a
    // value of another kind; the result is then 0, 0.0 or null.
    int64_t get_int(const char* key, int32_t index, int32_t* error) const;
    // Integer entries are converted to double.
    double get_float(const char* key, int32_t index, int32_t* error) const;
    const char* get_data(const char* key, int32_t index, int32_t* error) const;
    // The stored length without its NUL; 2^31 bytes or more count as a failure.
    int32_t get_data_size(const char* key, int32_t index, int32_t* error) const;
    // A new reference to the node, or null.
    Node* get_node(const char* key, int32_t index, int32_t* error) const;

    // append 0 removes every entry of the key first; any other value keeps them.
    // Then one integer entry is appended. Returns 1 when it was appended to a
    // key holding values of another kind, else 0.
    int32_t set_int(const char* key, int64_t value, int32_t append);

    void append_int(const char* key, int64_t value);
    void append_float(const char* key, double value);
    void append_data(const char* key, const char* text); // NUL-terminated
    void append_data(const char* key, const char* bytes, uint64_t length);
    void append_node(const char* key, Ref<Node> node);

    // The first entry with the key, or null.
    const PropEntry* find(const char* key) const;
    const std::vector<PropEntry>& entries() const { return entries_; }
    // Number of elements of the key.
    int32_t count(const char* key) const;

    void set_error(const char* text);
    // The error text, or null when the map carries none.
    const char* error() const { return error_.get(); }

    void clear();

private:
    const PropEntry* element(const char* key, int32_t index) const;

    std::vector<PropEntry> entries_;
    std::unique_ptr<char[]> error_;
};

} // namespace tweenmill
