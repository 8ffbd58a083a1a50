// Recognising a skinning program: the same program object again, answered by
// the memo after the key and local-size check, against the FNV-1a digest of
// its 4,000-word module that a new object costs, in the same run. The ratio
// is subject time over baseline time (below 1: faster).
#include "bench/bench_clock.h"
#include "nx/nvn/shader/shader_record.h"
#include "nx/skin/skin_programs.h"

#include <algorithm>
#include <cstdio>

namespace {

using namespace nx::nvn::replay;

volatile uint64_t g_sink;

} // namespace

int main() {
    nx::nvn::ShaderRecord program;
    program.key = "01c7cddd0aab2b5c";
    program.local_size[0] = 64;
    program.words.resize(4000);
    for (size_t k = 0; k < program.words.size(); ++k)
        program.words[k] = static_cast<uint32_t>(k * 2654435761u);
    const uint64_t digest = spirv_word_digest(program.words.data(), program.words.size());
    ProgramMemo memo;
    match_recognised_program(&program, program.key.c_str(), digest, memo);

    constexpr int kRounds = 31, kReps = 2000;
    double baseline = 1e300, subject = 1e300;
    for (int r = 0; r < kRounds; ++r) {
        double start = nx::bench::now_ns();
        for (int i = 0; i < kReps; ++i)
            g_sink = spirv_word_digest(program.words.data(), program.words.size());
        baseline = std::min(baseline, (nx::bench::now_ns() - start) / kReps);
        start = nx::bench::now_ns();
        for (int i = 0; i < kReps; ++i)
            g_sink = match_recognised_program(&program, "01c7cddd0aab2b5c", digest, memo);
        subject = std::min(subject, (nx::bench::now_ns() - start) / kReps);
    }
    std::printf("%.3fx  recognising the same program object (memo): %.1f ns against the digest "
                "of its 4000-word module %.1f ns (aim <= 0.05x)\n",
                subject / baseline, subject, baseline);
    return 0;
}
