// The job goes through the program's own path: the switches as the
// environment gives them, a destination entry over a host-memory upload
// ring, the workers of the process, the submit's join and the write-back
// into the guest bytes, which become OUTPUT.
#include "tools/skinprobe/job_probe.h"
#include "tools/skinprobe/probe_files.h"

#include "nx/core/console.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/skin/async_skin_submit.h"
#include "nx/skin/async_skin_workers.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/write_back.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using nx::skinprobe::read_file;
using nx::skinprobe::write_file;

using namespace nx::nvn::replay;

// 64 shifted left by 20 is 67108864 bytes. install_ring reports this figure as the ring's size
// without looking at the vector, so the vector passed in must be at least this long.
constexpr uint64_t kRingBytes = 64ull << 20;

// Gives back the usage exit code, so a caller can print and leave in one return statement.
int usage(const char* message) {
    nx::print(stderr, "skinprobe: %s\n(skinprobe --help says more)\n", message);
    return 2;
}

// Hands the same host memory to the ring and to the context's upload mapping, so both views of an
// offset reach the same byte. The buffer handle is a made-up non-null number with no Vulkan object
// behind it. Must run before the first job is submitted.
void install_ring(std::vector<uint8_t>& memory, nx::nvn::UploadRing& ring) {
    ring.buffer = reinterpret_cast<VkBuffer>(uintptr_t{0x5000});
    ring.mapped = memory.data();
    ring.size = kRingBytes;
    nx::nvn::vulkan_context().upload.mapped = memory.data();
    nx::nvn::set_upload_ring(&ring, {});
    // Fills in just the two alignment limits; the caller's struct keeps whatever it held in its
    // other fields.
    vkGetPhysicalDeviceProperties = [](VkPhysicalDevice, VkPhysicalDeviceProperties* p) {
        p->limits.minStorageBufferOffsetAlignment = 16;
        p->limits.minUniformBufferOffsetAlignment = 16;
    };
}

// The refusal a submission counted, by the counters that moved.
const char* refusal(const AsyncSkinStatistics& before, const AsyncSkinStatistics& after) {
    // The first counter that moved names the refusal, in this order. When none moved the answer is
    // switched-off, which is also what zero source records report, since job_probe then submits
    // nothing.
    if (after.world_fallback != before.world_fallback) return "world-fallback";
    if (after.existing_fallback != before.existing_fallback) return "existing-fallback";
    if (after.small_fallback != before.small_fallback) return "small-fallback";
    if (after.invalid_fallback != before.invalid_fallback) return "invalid-fallback";
    if (after.budget_fallback != before.budget_fallback) return "budget-fallback";
    return "switched-off";
}

} // namespace

// Checks all arguments and input files before it changes the environment or installs the ring, so
// a usage error leaves OUTPUT untouched.
int job_probe(int argc, char** argv) {
    // job LAYOUT PALETTE SOURCE PRIOR OUTPUT [--workers N] [--snapshot 0|1]
    if (argc < 7) return usage("job takes LAYOUT PALETTE SOURCE PRIOR OUTPUT");
    const std::string layout = argv[2];
    if (layout != "80" && layout != "64") return usage("job LAYOUT is 80 or 64");
    const bool tangents = layout == "80";
    std::string workers = "2", snapshot = "0";
    // Options come in pairs after the five file arguments; a repeated option takes its last value.
    for (int k = 7; k < argc; k += 2) {
        const std::string option = argv[k];
        if (k + 1 >= argc) return usage("job options take a value");
        const std::string value = argv[k + 1];
        if (option == "--workers" && (value == "0" || value == "1" || value == "2"))
            workers = value;
        else if (option == "--snapshot" && (value == "0" || value == "1"))
            snapshot = value;
        else
            return usage("job options are --workers 0|1|2 and --snapshot 0|1");
    }
    std::vector<uint8_t> palette, src, prior;
    if (!read_file(argv[3], palette)) return usage("cannot read the palette file");
    if (!read_file(argv[4], src)) return usage("cannot read the source file");
    if (!read_file(argv[5], prior)) return usage("cannot read the prior-contents file");
    const size_t in_stride = tangents ? 80 : 64, out_stride = tangents ? 48 : 32;
    if (palette.empty() || palette.size() % 64 != 0 || palette.size() / 64 > 4096)
        return usage("the palette file is not 1 to 4096 whole 64-byte matrices");
    // The bound is on the output, 16 MiB: at 48 bytes a record that is 349525 records, at 32 bytes
    // 524288. It also keeps the count within 32 bits for the cast below. An empty source passes
    // with zero records.
    if (src.size() % in_stride != 0 || src.size() / in_stride > (16u << 20) / out_stride)
        return usage("the source file is not a whole number of source records");
    const uint32_t n = static_cast<uint32_t>(src.size() / in_stride);
    // With layout 80, ten records are 800 source bytes and need 480 prior bytes.
    if (prior.size() != size_t{n} * out_stride)
        return usage("the prior-contents file does not hold one output record per source");
    const uint32_t m = static_cast<uint32_t>(palette.size() / 64);

    // Read once, at the first job.
    SetEnvironmentVariableA("VORELIN_ASYNC_CPU_SKIN", "1");
    SetEnvironmentVariableA("VORELIN_ASYNC_CPU_SKIN_WORKERS", workers.c_str());
    // Snapshot 0 and 1 become 1 and 2 here, while the report prints the option's own value.
    SetEnvironmentVariableA("VORELIN_PARALLEL107", snapshot == "1" ? "2" : "1");

    std::vector<uint8_t> ring_memory(kRingBytes);
    nx::nvn::UploadRing ring;
    install_ring(ring_memory, ring);
    // The destination as guest memory: aligned, the prior contents in it.
    std::vector<uint8_t> guest_memory(prior.size() + 64);
    // Moves up to the next multiple of 64: an address 16 past a boundary moves by 48, an aligned
    // one by 0. The shift is at most 63, which the 64 spare bytes cover.
    uint8_t* guest =
        guest_memory.data() + (64 - reinterpret_cast<uintptr_t>(guest_memory.data()) % 64) % 64;
    // Bytes that the write-back leaves alone keep these values and show up so in OUTPUT.
    std::memcpy(guest, prior.data(), prior.size());

    begin_skin_dispatch();
    // Copied by value, after the dispatch has begun, so the differences printed below cover the
    // job alone.
    const AsyncSkinStatistics before = async_skin_statistics();
    const bool accepted =
        !prior.empty() &&
        submit_async_skin_job(guest, prior.size(), src.data(), src.size(),
                              reinterpret_cast<uintptr_t>(src.data()), palette.data(),
                              palette.size(), n, m, tangents, nullptr);
    // The regions are gathered before the join but copied after it, once the workers have finished
    // their output.
    WriteBackRegions regions;
    collect_write_back_regions(regions);
    join_async_jobs_at_submit();
    write_back_regions(regions);
    const AsyncSkinStatistics& after = async_skin_statistics();
    // Runs for a refused job too. A failure here returns before the report is printed.
    if (!write_file(argv[6], guest, prior.size())) {
        nx::print(stderr, "skinprobe: cannot write %s\n", argv[6]);
        return 1;
    }
    using ull = unsigned long long;
    if (accepted)
        nx::print(stdout,
                  "job accepted workers %u snapshot %s queue-repairs %llu worker-repairs %llu "
                  "joined %llu\n",
                  async_skin_worker_count(), snapshot.c_str(),
                  ull(after.queue_repairs - before.queue_repairs),
                  ull(after.worker_repairs - before.worker_repairs),
                  ull(after.joined - before.joined));
    else
        nx::print(stdout, "job refused %s\n", refusal(before, after));
    for (const std::string& line : async_skin_statistics_lines())
        nx::print(stdout, "%s\n", line.c_str());
    return 0;
}
