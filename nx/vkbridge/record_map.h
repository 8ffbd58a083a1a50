// A map from the handles the bridge makes up to their shared records. Its
// lock is never held across a host call: a thread keeps the record it found
// alive while it works on it outside the lock, and a record taken out of the
// map lives on until its last user lets go.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace nx::vkbridge {

template <typename Record> class RecordMap {
public:
    void insert(uint64_t handle, std::shared_ptr<Record> record) {
        AcquireSRWLockExclusive(&lock_);
        records_[handle] = std::move(record);
        ReleaseSRWLockExclusive(&lock_);
    }
    std::shared_ptr<Record> find(uint64_t handle) {
        AcquireSRWLockShared(&lock_);
        auto it = records_.find(handle);
        std::shared_ptr<Record> found = it == records_.end() ? nullptr : it->second;
        ReleaseSRWLockShared(&lock_);
        return found;
    }
    std::shared_ptr<Record> take(uint64_t handle) {
        AcquireSRWLockExclusive(&lock_);
        std::shared_ptr<Record> taken;
        if (auto it = records_.find(handle); it != records_.end()) {
            taken = std::move(it->second);
            records_.erase(it);
        }
        ReleaseSRWLockExclusive(&lock_);
        return taken;
    }
    uint64_t size() {
        AcquireSRWLockShared(&lock_);
        const uint64_t n = records_.size();
        ReleaseSRWLockShared(&lock_);
        return n;
    }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
    std::unordered_map<uint64_t, std::shared_ptr<Record>> records_;
};

} // namespace nx::vkbridge
