// An outside tool's view of the renderer's shared blocks: opens one by name
// in its own process and prints what a reader may trust.
//   shared_block_reader capture PID   -> "capture <magic> records N complete M"
//   shared_block_reader audit PID     -> "audit <magic> version V pid P words W0 ... W10"
//   shared_block_reader poll PID N    -> "polls P records R torn T": reads the capture
//       block over and over until it holds N records (at most 60 s); T counts the
//       records below the published count whose sequence was not yet written
// "absent" when the block cannot be opened.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

const void* open_view(const wchar_t* name) {
    const HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, name);
    if (mapping == nullptr) return nullptr;
    return MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
}

uint64_t load(const void* base, size_t offset) {
    return std::atomic_ref<uint64_t>(*const_cast<uint64_t*>(reinterpret_cast<const uint64_t*>(
                                         static_cast<const char*>(base) + offset)))
        .load();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const unsigned long pid = std::strtoul(argv[2], nullptr, 10);
    wchar_t name[128];
    if (std::strcmp(argv[1], "capture") == 0) {
        std::swprintf(name, 128, L"Local\\VorelinPerfCapture-%lu", pid);
        const void* view = open_view(name);
        if (view == nullptr) return std::puts("absent"), 0;
        // The magic is written last: only a header it covers is read.
        const uint64_t magic = load(view, 0);
        if (std::memcmp(&magic, "VORCAPF1", 8) != 0) return std::puts("capture incomplete"), 0;
        const uint64_t records = load(view, 40);
        uint64_t complete = 0;
        for (uint64_t i = 0; i < records && i < 131072; ++i)
            complete += load(view, 64 + 32 * i) == i + 1;
        std::printf("capture VORCAPF1 records %llu complete %llu\n",
                    static_cast<unsigned long long>(records),
                    static_cast<unsigned long long>(complete));
        return 0;
    }
    if (std::strcmp(argv[1], "poll") == 0 && argc == 4) {
        std::swprintf(name, 128, L"Local\\VorelinPerfCapture-%lu", pid);
        const uint64_t wanted = std::strtoull(argv[3], nullptr, 10);
        const void* view = nullptr;
        const ULONGLONG deadline = GetTickCount64() + 60000;
        // The writer may make the block after this reader starts.
        while (view == nullptr && GetTickCount64() < deadline) {
            view = open_view(name);
            if (view == nullptr) Sleep(1);
        }
        if (view == nullptr) return std::puts("absent"), 0;
        uint64_t polls = 0, torn = 0, records = 0;
        while (records < wanted && GetTickCount64() < deadline) {
            const uint64_t magic = load(view, 0);
            if (std::memcmp(&magic, "VORCAPF1", 8) != 0) continue;
            records = load(view, 40);
            for (uint64_t i = 0; i < records && i < 131072; ++i)
                torn += load(view, 64 + 32 * i) != i + 1;
            ++polls;
        }
        std::printf("polls %llu records %llu torn %llu\n", static_cast<unsigned long long>(polls),
                    static_cast<unsigned long long>(records),
                    static_cast<unsigned long long>(torn));
        return 0;
    }
    if (std::strcmp(argv[1], "audit") == 0) {
        std::swprintf(name, 128, L"Local\\VorelinSubmitAudit29-%lu", pid);
        const void* view = open_view(name);
        if (view == nullptr) return std::puts("absent"), 0;
        const auto* bytes = static_cast<const unsigned char*>(view);
        uint32_t version, owner;
        std::memcpy(&version, bytes + 8, 4);
        std::memcpy(&owner, bytes + 12, 4);
        std::printf("audit %.8s version %u pid %u words", reinterpret_cast<const char*>(bytes),
                    version, owner);
        for (size_t offset = 64; offset <= 144; offset += 8)
            std::printf(" %llu", static_cast<unsigned long long>(load(view, offset)));
        std::puts("");
        return 0;
    }
    return 2;
}
