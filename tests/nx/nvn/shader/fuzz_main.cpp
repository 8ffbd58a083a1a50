// The fuzz loop built natively with the address and undefined-behaviour
// sanitizers: more rounds than the Windows test, every input ending at a
// no-access page.
//
// usage: shader_fuzz FIXTURE_FOLDER ROUNDS

#include "tests/nx/nvn/shader/shader_fuzz.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Runs the shared shader fuzz loop over a fixed list of SPIR-V fixtures, with four fixed seeds so
// that a failure can be repeated. The loop passes its inputs through place_before_guard, which
// puts them at the end of one arena, directly before a protected page. The arena must be mapped
// before the loop starts. The exit code is 2 for bad arguments or setup and 1 for a fuzz failure.
constexpr size_t kArena = 1 << 20;
uint8_t* arena = nullptr;

const void* place_before_guard(const void* data, size_t size) {
    if (size > kArena) size = kArena;
    // A 100-byte input starts at kArena - 100, so reading byte 100 faults. Each call overwrites
    // the arena, so the pointer holds only until the next one.
    uint8_t* at = arena + kArena - size;
    std::memcpy(at, data, size);
    return at;
}

// Empty when the file cannot be read or holds less than one word.
std::vector<uint32_t> read_module(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The division drops one to three trailing bytes.
    std::vector<uint32_t> words(bytes.size() / 4);
    if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: shader_fuzz FIXTURE_FOLDER ROUNDS\n");
        return 2;
    }
    void* p =
        mmap(nullptr, kArena + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 2;
    arena = static_cast<uint8_t*>(p);
    // Protection works on whole pages, and kArena is a multiple of 4096, so the guard starts
    // exactly at the arena's end.
    mprotect(arena + kArena, 4096, PROT_NONE);
    std::vector<std::vector<uint32_t>> modules;
    for (const char* name : {"stages_1_0", "resources_1_3", "compute_1_5", "interfaces_1_1",
                             "shared_1_0", "unwritten_1_5", "integer_attribute_1_0",
                             "uniform_index_1_6", "parameter_store", "clip_1_0", "clip_direct"}) {
        modules.push_back(read_module(std::string(argv[1]) + "/" + name + ".spv"));
        // A missing fixture stops the run, since fuzzing fewer modules would look like a pass.
        if (modules.back().empty()) {
            std::fprintf(stderr, "shader_fuzz: missing fixture %s/%s.spv\n", argv[1], name);
            return 2;
        }
    }
    const int rounds = std::atoi(argv[2]);
    for (uint64_t seed : {1u, 2u, 3u, 4u}) {
        nx::nvn::fuzz::FuzzResult result =
            nx::nvn::fuzz::run_shader_fuzz(modules, seed, rounds, place_before_guard);
        std::printf("seed %llu: %llu inputs, %llu patched modules\n", (unsigned long long)seed,
                    (unsigned long long)result.inputs, (unsigned long long)result.patched);
        if (!result.failure.empty()) {
            std::fprintf(stderr, "shader_fuzz: seed %llu: %s\n", (unsigned long long)seed,
                         result.failure.c_str());
            return 1;
        }
    }
    return 0;
}
