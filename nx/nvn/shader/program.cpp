#include "nx/nvn/shader/program.h"

#include "nx/core/host_thread_state.h"
#include "nx/core/quiet_read.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/shader/shader_cache.h"
#include "nx/nvn/shader/shader_switches.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

namespace nx::nvn {

namespace {

// Every program starts with this one: no allocation per Initialize, and
// never freed.
const ProgramShaders& empty_shaders() {
    static const ProgramShaders* const list = new ProgramShaders;
    return *list;
}

// Each thread publishes the list its last lookup returned in a slot of its
// own; a replaced list is freed only when no slot names it. Replay also
// holds lists across several lookups, which the retirement mark covers.
constexpr uint32_t kReaderSlots = 256;

struct ReaderSlots {
    std::atomic<const ProgramShaders*> list[kReaderSlots];
    std::atomic<uint32_t> taken[kReaderSlots];
    // A thread found every slot taken: its lookups are unguarded, so from
    // then on no replaced list is ever freed.
    std::atomic<bool> unguarded_reader{false};
    DWORD tls = TLS_OUT_OF_INDEXES;
    DWORD fls = FLS_OUT_OF_INDEXES;
};

ReaderSlots& reader_slots();

// At the end of a thread (or of its primary fiber) its slot is given back.
void WINAPI release_reader_slot(void* value) {
    auto* slot = static_cast<std::atomic<const ProgramShaders*>*>(value);
    if (!slot) return;
    ReaderSlots& r = reader_slots();
    if (TlsGetValue(r.tls) == slot) TlsSetValue(r.tls, nullptr);
    slot->store(nullptr, std::memory_order_release);
    r.taken[slot - r.list].store(0, std::memory_order_release);
}

ReaderSlots& reader_slots() {
    static ReaderSlots* const slots = [] {
        auto* r = new ReaderSlots{};
        r->tls = TlsAlloc();
        r->fls = FlsAlloc(release_reader_slot);
        return r;
    }();
    return *slots;
}

std::atomic<const ProgramShaders*>* claim_reader_slot() {
    ReaderSlots& r = reader_slots();
    if (r.tls == TLS_OUT_OF_INDEXES) return nullptr;
    for (uint32_t i = 0; i < kReaderSlots; ++i) {
        uint32_t free = 0;
        if (!r.taken[i].compare_exchange_strong(free, 1, std::memory_order_acq_rel)) continue;
        TlsSetValue(r.tls, &r.list[i]);
        // Fiber-local data belongs to the running fiber: only a thread's own
        // flow may tie the slot's release to it, or deleting a guest fiber
        // would free the slot of a thread that goes on using it.
        if (r.fls != FLS_OUT_OF_INDEXES &&
            (!IsThreadAFiber() || nx::host_thread_state().current_fiber == nullptr))
            FlsSetValue(r.fls, &r.list[i]);
        return &r.list[i];
    }
    return nullptr;
}

// The thread's slot through the TEB's TLS array: a replay cache hit must
// stay a handful of instructions.
inline std::atomic<const ProgramShaders*>* reader_slot() {
    const DWORD index = reader_slots().tls;
    if (index < 64) [[likely]] {
        void* value;
        asm("movq %%gs:(%1), %0" : "=r"(value) : "r"(uint64_t(0x1480 + index * sizeof(void*))));
        if (value) [[likely]]
            return static_cast<std::atomic<const ProgramShaders*>*>(value);
    } else if (index != TLS_OUT_OF_INDEXES) {
        if (void* value = TlsGetValue(index))
            return static_cast<std::atomic<const ProgramShaders*>*>(value);
    }
    return claim_reader_slot();
}

struct RetiredList {
    uint64_t mark; // 0: only readers' slots can still hold it
    const ProgramShaders* list;
};

struct Retired {
    std::mutex mutex;
    std::vector<RetiredList> lists;
};

Retired& retired() {
    static Retired* const r = new Retired; // lookups may still run at exit
    return *r;
}

size_t reclaim_locked(Retired& r) {
    ReaderSlots& slots = reader_slots();
    if (slots.unguarded_reader.load(std::memory_order_acquire)) return r.lists.size();
    const uint64_t replayed = object_history_hooks().replayed_mark();
    const ProgramShaders* held[kReaderSlots];
    uint32_t n = 0;
    for (auto& slot : slots.list)
        if (const ProgramShaders* l = slot.load(std::memory_order_seq_cst)) held[n++] = l;
    std::sort(held, held + n);
    size_t kept = 0;
    for (RetiredList& entry : r.lists) {
        const bool read_by_replay = entry.mark != 0 && replayed < entry.mark;
        if (read_by_replay || std::binary_search(held, held + n, entry.list))
            r.lists[kept++] = entry;
        else
            delete entry.list;
    }
    r.lists.resize(kept);
    return kept;
}

void retire_list(const ProgramShaders* list, uint64_t mark) {
    if (!list || list == &empty_shaders()) return;
    Retired& r = retired();
    std::lock_guard hold(r.mutex);
    r.lists.push_back({mark, list});
    reclaim_locked(r);
}

const ProgramShaders* guarded_load(const Program& program) {
    std::atomic<const ProgramShaders*>* slot = reader_slot();
    if (!slot) {
        reader_slots().unguarded_reader.store(true, std::memory_order_seq_cst);
        return program.shaders.load(std::memory_order_seq_cst);
    }
    // Published, then checked still current: a replacer that swapped after
    // the check sees the slot when it decides what to free.
    const ProgramShaders* list = program.shaders.load(std::memory_order_acquire);
    for (;;) {
        slot->store(list, std::memory_order_seq_cst);
        const ProgramShaders* now = program.shaders.load(std::memory_order_seq_cst);
        if (now == list) return list;
        list = now;
    }
}

unsigned long long ull(uint64_t v) {
    return static_cast<unsigned long long>(v);
}

struct StageRecord {
    uint64_t code;
    uint64_t control;
};

} // namespace

Program::Program() : shaders(&empty_shaders()) {}

Program::~Program() {
    retire_list(shaders.load(std::memory_order_acquire), 0);
}

const ProgramShaders* find_program_shaders(uint64_t program) {
    const Program* p = find_object<Program, ObjectKind::program>(program);
    return p ? guarded_load(*p) : nullptr;
}

size_t reclaim_program_lists() {
    Retired& r = retired();
    std::lock_guard hold(r.mutex);
    return reclaim_locked(r);
}

void ProgramInitialize(CPU& cpu) {
    const uint64_t object = cpu.x[0];
    auto fresh = std::make_unique<Program>();
    {
        ExclusiveRegistryLock lock;
        // Lists recorded before this still name the old program: replay at
        // their mark finds it through the history.
        record_object_change(object);
        std::unique_ptr<Object>& slot = object_registry_slot(object);
        if (slot) retire_object(std::move(slot));
        slot = std::move(fresh);
    }
    cpu.x[0] = 1;
}

void ProgramFinalize(CPU& cpu) {
    const uint64_t object = cpu.x[0];
    ExclusiveRegistryLock lock;
    ObjectMap& map = object_registry();
    const auto it = map.find(object);
    if (it == map.end()) return;
    record_object_change(object);
    retire_object(std::move(it->second));
    map.erase(it);
}

void set_program_shaders(CPU& cpu, uint32_t stride) {
    const uint64_t program = cpu.x[0];
    const int32_t count = static_cast<int32_t>(static_cast<uint32_t>(cpu.x[1]));
    const uint64_t records = cpu.x[2];
    auto list = std::make_unique<ProgramShaders>();
    for (int32_t i = 0; i < count; ++i) {
        StageRecord stage;
        if (!read_guest_quietly(records + uint64_t(stride) * uint64_t(i), stage)) {
            render_log("nvn: program %llx stage %d: stage record at %llx unreadable", ull(program),
                       i, ull(records + uint64_t(stride) * uint64_t(i)));
            list->unresolved += uint32_t(count - i);
            break;
        }
        // The code may run to the end of its pool (or mapping) and no further.
        const HostRange code = gpu_address_to_host_range(stage.code);
        if (code.host == 0 || stage.control == 0 ||
            !guest_range_readable(stage.control, control_section::size)) {
            render_log("nvn: program %llx stage %d: code %llx control %llx not found", ull(program),
                       i, ull(stage.code), ull(stage.control));
            ++list->unresolved;
            continue;
        }
        const ShaderRecord* record =
            LookupShaderRecord(reinterpret_cast<const void*>(code.host), size_t(code.bytes_left),
                               reinterpret_cast<const void*>(stage.control));
        if (record)
            list->push_back(record);
        else
            ++list->unresolved;
    }
    if (trace_programs()) {
        std::string keys;
        for (const ShaderRecord* r : *list) keys += " " + r->key;
        render_log("nvn: program %llx set:%s", ull(program), keys.c_str());
    }
    const ProgramShaders* replaced = nullptr;
    uint64_t mark = 0;
    {
        ExclusiveRegistryLock lock;
        if (auto* p = dynamic_cast<Program*>(current_object(program))) {
            replaced = p->shaders.exchange(list.release(), std::memory_order_seq_cst);
            // A replay running now is below this mark and keeps the old list.
            mark = advance_mark();
        }
    }
    retire_list(replaced, mark);
    cpu.x[0] = 1;
}

void ProgramSetShaders(CPU& cpu) {
    set_program_shaders(cpu, 16);
}

void ProgramSetShadersExt(CPU& cpu) {
    set_program_shaders(cpu, 24);
}

} // namespace nx::nvn
