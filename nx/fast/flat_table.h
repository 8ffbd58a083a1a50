// A small hash table for the mirror's per-draw state: every upload finds,
// replaces and drops a few entries under the mirror lock, where a tree's
// node walk, its allocations and its rebalancing cost more than the rest of
// a handler. Open addressing with linear probing; an erase moves the entries
// after it back into the gap, so no markers of erased entries pile up and a
// miss ends at the first free cell. Keys lie apart from the values, so a
// probe reads a few keys of one cache line.
//
// Plain data only (the values are copied when the table grows); no order.
//
// The handlers of one upload ask each table for the same key again and
// again, from one hold of the lock to the next: the cell last found is kept,
// and a look-up of its key answers from it without a probe, until an erase
// or a growth moves cells. An insert into a free cell moves none.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace nx::fast {

// Guest addresses and their 64-byte granules: the multiply spreads the
// low-order bits, which alignment leaves equal, over the high ones the table
// takes its index from.
struct FlatKeyHash {
    uint64_t operator()(uint64_t key) const { return key * 0x9E3779B97F4A7C15ull; }
    uint64_t operator()(const std::pair<uint64_t, uint64_t>& key) const {
        return (key.first * 0x9E3779B97F4A7C15ull) ^ (key.second * 0xC2B2AE3D27D4EB4Full);
    }
};

template <typename Key, typename Value> class FlatTable {
    static_assert(std::is_trivially_copyable_v<Value>);

public:
    FlatTable() = default;
    // A copy keeps no cell of the table it was copied from.
    FlatTable(const FlatTable& other)
        : keys_(other.keys_), values_(other.values_), used_(other.used_), mask_(other.mask_),
          shift_(other.shift_), count_(other.count_) {}
    FlatTable& operator=(const FlatTable& other) {
        if (this != &other) {
            keys_ = other.keys_;
            values_ = other.values_;
            used_ = other.used_;
            mask_ = other.mask_;
            shift_ = other.shift_;
            count_ = other.count_;
            known_ = nullptr;
        }
        return *this;
    }

    Value* find(const Key& key) {
        if (known_ && known_key_ == key) return known_;
        if (count_ == 0) return nullptr;
        for (size_t i = home(key);; i = (i + 1) & mask_) {
            if (!used_[i]) return nullptr;
            if (keys_[i] == key) return keep_known(key, i);
        }
    }
    const Value* find(const Key& key) const { return const_cast<FlatTable*>(this)->find(key); }
    size_t count(const Key& key) const { return find(key) ? 1 : 0; }

    // The key's value, made value-initialised when absent.
    Value& operator[](const Key& key) { return get(key, nullptr); }
    Value& get(const Key& key, bool* made) {
        if (known_ && known_key_ == key) {
            if (made) *made = false;
            return *known_;
        }
        if (2 * (count_ + 1) > used_.size()) grow();
        size_t i = home(key);
        for (; used_[i]; i = (i + 1) & mask_)
            if (keys_[i] == key) {
                if (made) *made = false;
                return *keep_known(key, i);
            }
        used_[i] = 1;
        keys_[i] = key;
        values_[i] = Value{};
        ++count_;
        if (made) *made = true;
        return *keep_known(key, i);
    }

    bool erase(const Key& key) {
        if (Value* value = find(key)) {
            erase_at(static_cast<size_t>(value - values_.data()));
            return true;
        }
        return false;
    }
    // The entry `value` points to, which must be this table's.
    void erase_entry(Value* value) { erase_at(static_cast<size_t>(value - values_.data())); }

    // Drops every entry for which `drop(key, value)` holds. An erase moves
    // later entries back, so the cell is looked at again; an entry moved
    // from the start to the end of the cells may be asked twice, which a
    // test of the entry alone answers the same way.
    template <typename F> void erase_if(F&& drop) {
        for (size_t i = 0; i < used_.size(); ++i)
            while (used_[i] && drop(static_cast<const Key&>(keys_[i]), values_[i])) erase_at(i);
    }
    template <typename F> void for_each(F&& visit) {
        for (size_t i = 0; i < used_.size(); ++i)
            if (used_[i]) visit(static_cast<const Key&>(keys_[i]), values_[i]);
    }

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Keeps the cells for the entries to come.
    void clear() {
        for (uint8_t& used : used_) used = 0;
        count_ = 0;
        known_ = nullptr;
    }

private:
    Value* keep_known(const Key& key, size_t i) {
        known_key_ = key;
        known_ = &values_[i];
        return known_;
    }

    size_t home(const Key& key) const {
        return static_cast<size_t>(FlatKeyHash{}(key) >> shift_) & mask_;
    }

    void grow() {
        known_ = nullptr;
        const size_t cells = used_.empty() ? 16 : 2 * used_.size();
        std::vector<Key> keys(cells);
        std::vector<Value> values(cells);
        std::vector<uint8_t> used(cells);
        keys_.swap(keys);
        values_.swap(values);
        used_.swap(used);
        mask_ = cells - 1;
        shift_ = 64 - std::countr_zero(cells);
        for (size_t from = 0; from < used.size(); ++from) {
            if (!used[from]) continue;
            size_t i = home(keys[from]);
            while (used_[i]) i = (i + 1) & mask_;
            used_[i] = 1;
            keys_[i] = keys[from];
            values_[i] = values[from];
        }
    }

    // Closes the gap at `gap`: each later entry of the run whose home lies
    // at or before the gap (cyclically) moves into it.
    void erase_at(size_t gap) {
        known_ = nullptr;
        for (size_t i = (gap + 1) & mask_; used_[i]; i = (i + 1) & mask_) {
            const size_t want = home(keys_[i]);
            // The entry may move when its home is not in (gap, i].
            const bool stays = gap <= i ? (gap < want && want <= i) : (gap < want || want <= i);
            if (stays) continue;
            keys_[gap] = keys_[i];
            values_[gap] = values_[i];
            gap = i;
        }
        used_[gap] = 0;
        --count_;
    }

    std::vector<Key> keys_;
    std::vector<Value> values_;
    std::vector<uint8_t> used_;
    size_t mask_ = 0;
    int shift_ = 64;
    size_t count_ = 0;
    // The cell last found or made, while no cell has moved; null: none.
    Value* known_ = nullptr;
    Key known_key_{};
};

} // namespace nx::fast
