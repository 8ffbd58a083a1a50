/*
 * Recycles the arrays of dropped command lists through a custom shared-pointer deleter. When the
 * last reference to a parking list goes, park_list empties its two arrays and shelves them by
 * capacity; take_parked_storage later moves a large enough one into another list. Both shelves and
 * their totals are guarded by one lock.
 */
#include "nx/nvn/cmd/list_storage.h"

#include "nx/nvn/cmd/cmd_switches.h"
#include "nx/nvn/entry/lock_order.h"

#include <windows.h>

#include <map>

namespace nx::nvn {

namespace {

struct ListPark {
    SRWLOCK lock = SRWLOCK_INIT;
    std::multimap<uint64_t, std::vector<Cmd>> commands;        // by capacity in records
    std::multimap<uint64_t, std::vector<CmdPayload>> payloads; // by capacity in entries
    uint64_t parked = 0;
    uint64_t reused = 0;
    uint64_t bytes = 0;
};

// Kept for the life of the process: lists may be dropped while it ends.
ListPark& park() {
    static ListPark* const instance = new ListPark;
    return *instance;
}

class ParkLock {
public:
    ParkLock() {
        lock_order_acquire(LockClass::list_park);
        AcquireSRWLockExclusive(&park().lock);
    }
    ~ParkLock() {
        ReleaseSRWLockExclusive(&park().lock);
        lock_order_release(LockClass::list_park);
    }
};

template <typename Array> uint64_t capacity_bytes(const Array& a) {
    return static_cast<uint64_t>(a.capacity()) * sizeof(typename Array::value_type);
}

template <typename Array>
bool try_park(ListPark& p, std::multimap<uint64_t, Array>& shelf, Array& a) {
    // Measured before the move, after which the array no longer owns its storage. Arrays refused
    // below stay with the caller, which frees them.
    const uint64_t bytes = capacity_bytes(a);
    if (bytes < kParkMinBytes) return false;
    if (p.commands.size() + p.payloads.size() >= kParkMaxArrays) return false;
    if (p.bytes + bytes > kParkMaxBytes) return false;
    shelf.emplace(a.capacity(), std::move(a));
    ++p.parked;
    p.bytes += bytes;
    return true;
}

// Picks the smallest parked array that fits: with capacities 1000 and 4000 shelved, a want of 1500
// gets 4000. Whatever the list already held in that array is lost, and with no fit it stays as it
// was. The caller must hold ParkLock.
template <typename Array>
void take(ListPark& p, std::multimap<uint64_t, Array>& shelf, Array& into, uint64_t want) {
    if (want == 0 || into.capacity() >= want) return;
    const auto it = shelf.lower_bound(want);
    if (it == shelf.end()) return;
    p.bytes -= capacity_bytes(it->second);
    ++p.reused;
    into = std::move(it->second); // the list's own array is freed here
    shelf.erase(it);
    into.clear();
}

void park_list(CmdList* list) {
    // Read again at drop time, so a list made with parking on is just deleted if it is off by now.
    if (!list_parking_enabled()) {
        delete list;
        return;
    }
    std::vector<Cmd> commands = std::move(list->commands);
    std::vector<CmdPayload> payloads = std::move(list->payloads);
    // Contents are destroyed before the lock is taken, which keeps the locked part short.
    commands.clear();
    payloads.clear(); // frees every payload's bytes, keeps the outer capacity
    {
        ParkLock lock;
        ListPark& p = park();
        try_park(p, p.commands, commands);
        try_park(p, p.payloads, payloads);
    }
    delete list; // with whatever was not parked
}

} // namespace

CmdListRef new_cmd_list(bool parking_form) {
    if (parking_form && list_parking_enabled()) return CmdListRef(new CmdList, &park_list);
    return std::make_shared<CmdList>();
}

void take_parked_storage(CmdList& list, uint64_t commands, uint64_t payloads) {
    // Looks only at the list itself, so a list that is already large enough skips the lock. A want
    // of 0 asks for nothing.
    if ((commands == 0 || list.commands.capacity() >= commands) &&
        (payloads == 0 || list.payloads.capacity() >= payloads))
        return;
    ParkLock lock;
    ListPark& p = park();
    take(p, p.commands, list.commands, commands);
    take(p, p.payloads, list.payloads, payloads);
}

ListParkStats list_park_stats() {
    ParkLock lock;
    const ListPark& p = park();
    return {p.parked, p.reused, p.bytes, p.commands.size() + p.payloads.size()};
}

} // namespace nx::nvn
