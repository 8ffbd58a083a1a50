// RomFS read throughput through the process's pack: cache hits beside a plain
// memcpy of the same 256 KiB blocks, and cache misses (inflate, CRC-32 check,
// archive reads) beside a plain zlib inflate of the same blocks, in one run.

#include "nx/assets/pack.h"
#include "tests/support/child_process.h"
#include "tools/packwriter/pack_writer.h"

#include <windows.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

namespace {

constexpr uint64_t block = 262144;
constexpr uint64_t hot_blocks = 64;    // fit the 128-slot cache
constexpr uint64_t total_blocks = 160; // cycled through, every read misses
constexpr const wchar_t* pack_name = L"bench.pak";

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double mb_per_s(uint64_t bytes, double seconds) {
    return bytes / seconds / 1e6;
}

// Text-like bytes: compress to about a third, like the game's data files.
std::vector<uint8_t> make_image(uint64_t size) {
    std::vector<uint8_t> image(size);
    std::mt19937 random(7);
    const char* words[] = {"model", "texture", "stage", "01", "_lod", "anim", " ", "\n", "param"};
    for (uint64_t i = 0; i < size; ++i) {
        if (random() % 4 == 0) {
            image[i] = static_cast<uint8_t>(random());
        } else {
            const char* w = words[random() % 9];
            for (; *w && i < size; ++w) image[i++] = static_cast<uint8_t>(*w);
            --i;
        }
    }
    return image;
}

std::vector<uint8_t> deflate_raw(const uint8_t* data, size_t size) {
    z_stream s{};
    deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&s, static_cast<uLong>(size)));
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = static_cast<uInt>(size);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// The process's pack stays open until the process ends, and an open pack file
// cannot be deleted; so the parent writes the pack, runs the measurement in a
// child process and removes the pack once the child is gone.
int run_measurement(const std::filesystem::path& exe, const std::filesystem::path& folder) {
    nx::test::ChildOptions options;
    options.folder = folder.wstring();
    options.timeout_ms = 600000;
    options.report_problems = false;
    const nx::test::ChildResult child = nx::test::run_child(exe.wstring(), L"--measure", options);
    if (!child.problem.empty()) {
        std::fprintf(stderr, "%s\n", child.problem.c_str());
        return 1;
    }
    return static_cast<int>(child.exit_code);
}

// Runs in the pack's folder.
int measure() {
    const std::wstring path = (std::filesystem::current_path() / pack_name).wstring();
    if (nx::assets::open_pack_at(path.c_str()) != 1) {
        std::fprintf(stderr, "cannot open the bench pack: %s\n", nx::assets::last_error());
        return 1;
    }
    const std::vector<uint8_t> image = make_image(total_blocks * block);

    std::vector<uint8_t> out(block);
    volatile uint8_t sink = 0;

    // Hits: the hot blocks are loaded once, then read again and again.
    for (uint64_t b = 0; b < hot_blocks; ++b) nx::assets::read_romfs(out.data(), b * block, block);
    const int hit_rounds = 64;
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < hit_rounds; ++r) {
        for (uint64_t b = 0; b < hot_blocks; ++b) {
            if (!nx::assets::read_romfs(out.data(), b * block, block)) return 1;
            sink = sink + out[r];
        }
    }
    const double hit_s = seconds_since(start);
    const uint64_t hit_bytes = hit_rounds * hot_blocks * block;

    start = std::chrono::steady_clock::now();
    for (int r = 0; r < hit_rounds; ++r) {
        for (uint64_t b = 0; b < hot_blocks; ++b) {
            std::memcpy(out.data(), image.data() + b * block, block);
            sink = sink + out[r];
        }
    }
    const double copy_s = seconds_since(start);

    // Small reads: the file-system service's typical 4 KiB requests, all hits.
    const uint64_t small = 4096;
    const uint64_t small_reads = hit_bytes / small / 4;
    start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < small_reads; ++i) {
        const uint64_t at = (i * small) % (hot_blocks * block);
        if (!nx::assets::read_romfs(out.data(), at, small)) return 1;
        sink = sink + out[0];
    }
    const double small_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < small_reads; ++i) {
        const uint64_t at = (i * small) % (hot_blocks * block);
        std::memcpy(out.data(), image.data() + at, small);
        sink = sink + out[0];
    }
    const double small_copy_s = seconds_since(start);

    // Misses: cycling through more blocks than the cache holds evicts each
    // block before it comes round again.
    const int miss_rounds = 3;
    start = std::chrono::steady_clock::now();
    for (int r = 0; r < miss_rounds; ++r) {
        for (uint64_t b = 0; b < total_blocks; ++b) {
            if (!nx::assets::read_romfs(out.data(), b * block, block)) return 1;
            sink = sink + out[r];
        }
    }
    const double miss_s = seconds_since(start);
    const uint64_t miss_bytes = miss_rounds * total_blocks * block;

    std::vector<std::vector<uint8_t>> compressed;
    uint64_t compressed_bytes = 0;
    for (uint64_t b = 0; b < total_blocks; ++b) {
        compressed.push_back(deflate_raw(image.data() + b * block, block));
        compressed_bytes += compressed.back().size();
    }
    z_stream inflater{};
    inflateInit2(&inflater, -MAX_WBITS);
    start = std::chrono::steady_clock::now();
    for (int r = 0; r < miss_rounds; ++r) {
        for (uint64_t b = 0; b < total_blocks; ++b) {
            inflateReset(&inflater);
            inflater.next_in = compressed[b].data();
            inflater.avail_in = static_cast<uInt>(compressed[b].size());
            inflater.next_out = out.data();
            inflater.avail_out = static_cast<uInt>(block);
            if (inflate(&inflater, Z_FINISH) != Z_STREAM_END) return 1;
            sink = sink + out[r];
        }
    }
    const double inflate_s = seconds_since(start);
    inflateEnd(&inflater);

    std::printf("romfs hit 256 KiB: %.2f of memcpy (%.0f MB/s, memcpy %.0f MB/s)\n", copy_s / hit_s,
                mb_per_s(hit_bytes, hit_s), mb_per_s(hit_bytes, copy_s));
    std::printf("romfs hit 4 KiB: %.2f of memcpy (%.0f MB/s, memcpy %.0f MB/s)\n",
                small_copy_s / small_s, mb_per_s(small_reads * small, small_s),
                mb_per_s(small_reads * small, small_copy_s));
    std::printf("romfs miss 256 KiB: %.2f of zlib inflate (%.0f MB/s, inflate %.0f MB/s; "
                "blocks deflated to %.0f%%)\n",
                inflate_s / miss_s, mb_per_s(miss_bytes, miss_s), mb_per_s(miss_bytes, inflate_s),
                100.0 * compressed_bytes / (total_blocks * block));
    (void)sink;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--measure") == 0) return measure();

    const std::wstring exe = nx::test::executable_path();
    // One folder per run, so that runs side by side keep apart; it also takes
    // the "assets-errors.log" of a failed open.
    const std::filesystem::path folder =
        nx::test::executable_folder() / ("pack-bench-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder);
    const std::wstring path = (folder / pack_name).wstring();

    int status = 1;
    nx::packwriter::PackInput input;
    input.romfs = make_image(total_blocks * block);
    for (const char* name :
         {"main.image", "subsdk0.image", "subsdk1.image", "sdk.image", "spirv/results.tsv"}) {
        nx::packwriter::ZipEntry e;
        e.name = name;
        e.data.assign(name, name + std::strlen(name));
        input.files.push_back(std::move(e));
    }
    std::string error;
    if (nx::packwriter::write_pack(path, input, {}, &error)) {
        input = {};
        status = run_measurement(exe, folder);
    } else {
        std::fprintf(stderr, "cannot write the bench pack: %s\n", error.c_str());
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return status;
}
