#!/usr/bin/env bash
# Usage: wine_exec_test.sh SOURCE_DIR SUPPORT_TEST_EXE LAUNCHER_EXE
# Runs under tools/with-wine (ctest's environment), which names the launcher.
set -u
source_dir=$1 support=$2 launcher=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

[ "${NX_WINE_LAUNCHER:-}" = "$launcher" ] || fail "with-wine names the launcher '${NX_WINE_LAUNCHER:-}', not '$launcher'"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The support test's "Speaks" child prints a line on each stream, then its
# folder and NX_TEST_SUPPORT_CHILD, and ends with status 0xC0001234.
for mode in launcher plain; do
    if [ "$mode" = plain ]; then unset NX_WINE_LAUNCHER; fi
    NX_TEST_SUPPORT_CHILD='a "quoted" value' "$source_dir/tools/wine-exec" "$support" \
        --gtest_filter=SupportChild.DISABLED_Speaks --gtest_also_run_disabled_tests \
        >"$scratch/$mode.out" 2>"$scratch/$mode.err"
    status=$?
    tr -d '\r' <"$scratch/$mode.out" >"$scratch/$mode.txt"
    [ "$status" -eq $((0x34)) ] || fail "$mode: status $status, not 52 (the low byte of 0xC0001234)"
    grep -qx "out line" "$scratch/$mode.txt" || fail "$mode: standard output lacks its line"
    grep -q "err line" "$scratch/$mode.err" || fail "$mode: standard error lacks its line"
    grep -qx 'value=a "quoted" value' "$scratch/$mode.txt" || fail "$mode: the environment did not come through"
done
# Both ways print the same, but for the test framework's times, which a
# loaded machine makes differ.
for mode in launcher plain; do
    sed -E 's/ \([0-9]+ ms( total)?\)//' "$scratch/$mode.txt" >"$scratch/$mode.cmp"
done
if ! cmp -s "$scratch/launcher.cmp" "$scratch/plain.cmp"; then
    fail "the launcher's output differs from Wine's own:"
    diff "$scratch/launcher.cmp" "$scratch/plain.cmp"
fi

# A relative program name is the current folder's program, as for Wine
# itself, even where the launcher's folder holds one of that name.
mkdir -p "$scratch/here" && cp "$support" "$scratch/here/Vorelin.exe"
(cd "$scratch/here" && NX_WINE_LAUNCHER=$launcher "$source_dir/tools/wine-exec" Vorelin.exe \
    --gtest_filter=SupportChild.DISABLED_Speaks --gtest_also_run_disabled_tests \
    >"$scratch/here.out" 2>&1)
status=$?
[ "$status" -eq $((0x34)) ] || fail "a relative program: status $status, not the current folder's program"

# Arguments with spaces and quotes reach the program as Wine alone gives
# them: cmd prints its command line's tail as it got it.
for mode in launcher plain; do
    if [ "$mode" = launcher ]; then export NX_WINE_LAUNCHER=$launcher; else unset NX_WINE_LAUNCHER; fi
    "$source_dir/tools/wine-exec" cmd.exe /c echo 'two words' 'a "quoted" one' plain \
        2>/dev/null | tr -d '\r' >"$scratch/echo-$mode.txt"
done
grep -q "two words" "$scratch/echo-launcher.txt" || fail "cmd did not echo through the launcher"
cmp -s "$scratch/echo-launcher.txt" "$scratch/echo-plain.txt" ||
    fail "arguments differ: '$(cat "$scratch/echo-launcher.txt")' against '$(cat "$scratch/echo-plain.txt")'"

# A ctest run (--gtest_brief=1) that ends before the test framework's end is
# started once more; one that got to its end keeps its failed status.
"$source_dir/tools/wine-exec" "$support" --gtest_brief=1 --gtest_filter=SupportChild.DISABLED_Speaks \
    --gtest_also_run_disabled_tests >"$scratch/cut.out" 2>"$scratch/cut.err"
status=$?
[ "$status" -eq $((0x34)) ] || fail "a run cut short: status $status, not 52"
[ "$(tr -d '\r' <"$scratch/cut.out" | grep -cx "out line")" -eq 2 ] || fail "a run cut short was not started once more"
grep -q "without reaching its end: starting it once more" "$scratch/cut.err" || fail "the second start was not announced"
"$source_dir/tools/wine-exec" "$support" --gtest_brief=1 --gtest_filter=NoSuch.Test \
    >"$scratch/none.out" 2>"$scratch/none.err"
status=$?
[ "$status" -ne 0 ] || fail "a run that selects no test passed"
[ "$(cat "$scratch/none.out" "$scratch/none.err" | grep -c "selects none")" -eq 1 ] || fail "a run that reached its end was started again"

[ "$failures" -eq 0 ] && echo "wine-exec: all checks passed"
exit $((failures > 0))
