/*
 * Runs the corpus program, built in several variants, as child processes and requires the captured
 * output of each to equal that of the first default run.
 */
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string corpus_digests(const wchar_t* variant) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture_stdout;
    options.report_problems = false;
    const std::wstring program = (nx::test::executable_folder() /
                                  (std::wstring(L"nx_fast_math_corpus_") + variant + L".exe"))
                                     .wstring();
    const nx::test::ChildResult r = nx::test::run_child(program, L"", options);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string cannot do.
    EXPECT_TRUE(r.started) << r.problem;
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    return r.output;
}

size_t lines(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

TEST(TransformMathDeterminism, EveryBuildGivesTheSameBits) {
    const std::string first = corpus_digests(L"default");
    // One line for each report call in the corpus program. Without this check, runs that all
    // printed nothing would count as equal.
    ASSERT_EQ(lines(first), 12u) << first;
    EXPECT_EQ(corpus_digests(L"default"), first) << "a second process";
    EXPECT_EQ(corpus_digests(L"O0"), first) << "built at -O0";
    EXPECT_EQ(corpus_digests(L"four_lanes"), first) << "kept to four lanes";
    if (__builtin_cpu_supports("fma"))
        EXPECT_EQ(corpus_digests(L"fma"), first) << "built at -O2 -mfma";
    else
        std::printf("no FMA on this processor: the -mfma build is not run\n");
}

} // namespace
