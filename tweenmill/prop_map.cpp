/*
 * Keeps the values of all keys in one flat list of typed entries. The typed reads share a linear
 * scan by key and index, check the kind of the entry it finds, and report the outcome through an
 * optional status word. Appends go to the end, so an element's index is its rank among entries
 * with the same key. Byte values carry one extra counted byte, which the copy and size arithmetic
 * depends on. Nothing here locks, so callers must not change a map while another thread uses it.
 */
#include "tweenmill/prop_map.h"

#include <algorithm>
#include <cstring>

namespace tweenmill {
namespace {

std::unique_ptr<char[]> copy_text(const char* bytes, uint64_t length) {
    auto copy = std::make_unique<char[]>(length + 1);
    // memcpy must not get a null pointer even for zero bytes; the test lets an empty value come
    // with null `bytes`.
    if (length) std::memcpy(copy.get(), bytes, length);
    copy[length] = '\0';
    return copy;
}

// The owned buffer makes entries move-only, so fields are copied by hand; a field added to
// PropEntry must be added here too.
PropEntry copy_entry(const PropEntry& from) {
    PropEntry e;
    e.key = from.key;
    e.kind = from.kind;
    e.int_value = from.int_value;
    e.float_value = from.float_value;
    // A stored "abc" has length 4, so 3 bytes are copied and the NUL is added again. Entries
    // without data have length 0, where the subtraction would wrap.
    if (from.data) e.data = copy_text(from.data.get(), from.data_length - 1);
    e.data_length = from.data_length;
    e.node = from.node;
    return e;
}

void set_error_out(int32_t* error, int32_t value) {
    if (error) *error = value;
}

} // namespace

PropMap::PropMap(const PropMap& other) {
    entries_.reserve(other.entries_.size());
    for (const PropEntry& e : other.entries_) entries_.push_back(copy_entry(e));
    if (other.error_) error_ = copy_text(other.error_.get(), std::strlen(other.error_.get()));
}

PropMap& PropMap::operator=(const PropMap& other) {
    // The full copy is built before the move, so a failed allocation leaves this map unchanged.
    if (this != &other) *this = PropMap(other);
    return *this;
}

PropMap::~PropMap() = default;

const PropEntry* PropMap::element(const char* key, int32_t index) const {
    if (index < 0 || !key) return nullptr;
    for (const PropEntry& e : entries_) {
        if (e.key != key) continue;
        if (index == 0) return &e;
        // `index` counts down the matches still to skip: with keys a, b, a and index 1, the first
        // a lowers it to 0 and the second is returned.
        --index;
    }
    return nullptr;
}

int64_t PropMap::get_int(const char* key, int32_t index, int32_t* error) const {
    const PropEntry* e = element(key, index);
    if (!e || e->kind != PropKind::Int) {
        set_error_out(error, 1);
        return 0;
    }
    set_error_out(error, 0);
    return e->int_value;
}

double PropMap::get_float(const char* key, int32_t index, int32_t* error) const {
    const PropEntry* e = element(key, index);
    if (!e || (e->kind != PropKind::Float && e->kind != PropKind::Int)) {
        set_error_out(error, 1);
        return 0.0;
    }
    set_error_out(error, 0);
    return e->kind == PropKind::Float ? e->float_value : double(e->int_value);
}

const char* PropMap::get_data(const char* key, int32_t index, int32_t* error) const {
    const PropEntry* e = element(key, index);
    if (!e || e->kind != PropKind::Data) {
        set_error_out(error, 1);
        return nullptr;
    }
    set_error_out(error, 0);
    return e->data.get();
}

int32_t PropMap::get_data_size(const char* key, int32_t index, int32_t* error) const {
    const PropEntry* e = element(key, index);
    // The kind test must come first, because other kinds have length 0 and would wrap.
    if (!e || e->kind != PropKind::Data || e->data_length - 1 >= (uint64_t{1} << 31)) {
        set_error_out(error, 1);
        return 0;
    }
    set_error_out(error, 0);
    return int32_t(e->data_length - 1);
}

Node* PropMap::get_node(const char* key, int32_t index, int32_t* error) const {
    const PropEntry* e = element(key, index);
    if (!e || e->kind != PropKind::Node) {
        set_error_out(error, 1);
        return nullptr;
    }
    set_error_out(error, 0);
    // The copy adds a reference and detach hands it to the caller, who must release it; the entry
    // keeps its own.
    return Ref<Node>(e->node).detach();
}

int32_t PropMap::set_int(const char* key, int64_t value, int32_t append) {
    if (append == 0) {
        // Node references of removed entries are released after the list is
        // consistent again, so a node's teardown never sees a half-edited map.
        std::vector<PropEntry> removed;
        // The stable partition preserves the order of the other keys, and so their element
        // indexes.
        auto keep = std::stable_partition(entries_.begin(), entries_.end(),
                                          [&](const PropEntry& e) { return e.key != key; });
        std::move(keep, entries_.end(), std::back_inserter(removed));
        entries_.erase(keep, entries_.end());
        append_int(key, value);
        return 0;
    }
    // Appending to a key of another kind is reported, but the integer is
    // still added: plugins were written against that behaviour.
    bool other_kind = std::any_of(entries_.begin(), entries_.end(), [&](const PropEntry& e) {
        return e.key == key && e.kind != PropKind::Int;
    });
    append_int(key, value);
    return other_kind ? 1 : 0;
}

void PropMap::append_int(const char* key, int64_t value) {
    PropEntry e;
    e.key = key;
    e.kind = PropKind::Int;
    e.int_value = value;
    entries_.push_back(std::move(e));
}

void PropMap::append_float(const char* key, double value) {
    PropEntry e;
    e.key = key;
    e.kind = PropKind::Float;
    e.float_value = value;
    entries_.push_back(std::move(e));
}

void PropMap::append_data(const char* key, const char* text) {
    append_data(key, text, std::strlen(text));
}

void PropMap::append_data(const char* key, const char* bytes, uint64_t length) {
    PropEntry e;
    e.key = key;
    e.kind = PropKind::Data;
    e.data = copy_text(bytes, length);
    e.data_length = length + 1;
    entries_.push_back(std::move(e));
}

void PropMap::append_node(const char* key, Ref<Node> node) {
    PropEntry e;
    e.key = key;
    e.kind = PropKind::Node;
    e.node = std::move(node);
    entries_.push_back(std::move(e));
}

// Points into the entry list, so a later append or removal can invalidate it.
const PropEntry* PropMap::find(const char* key) const {
    return element(key, 0);
}

int32_t PropMap::count(const char* key) const {
    int32_t n = 0;
    for (const PropEntry& e : entries_) n += e.key == key;
    return n;
}

void PropMap::set_error(const char* text) {
    // Null text still allocates a buffer, so error() is non-null afterwards; clear() is what
    // removes the error.
    error_ = copy_text(text ? text : "", text ? std::strlen(text) : 0);
}

void PropMap::clear() {
    std::vector<PropEntry> removed;
    // Swapping first means a node released on return finds the map already empty.
    removed.swap(entries_);
    error_.reset();
}

} // namespace tweenmill
