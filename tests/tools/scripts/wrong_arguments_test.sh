#!/usr/bin/env bash
# The developer tools given a wrong argument: each says what is wrong, names
# what it expected and stops with status 2, before building anything.
# usage: wrong_arguments_test.sh SOURCE_DIR SCRATCH_DIR FUZZ_OUT_DIR
set -u
root=$1
scratch=$2
fuzz_binary_dir=$3
rm -rf "$scratch"
mkdir -p "$scratch"
failures=0

# expect STATUS TEXT COMMAND...: the command ends with STATUS and its
# standard error holds TEXT.
expect() {
    local want_status=$1 want_text=$2
    shift 2
    local err status
    err=$("$@" 2>&1 >/dev/null)
    status=$?
    if [ "$status" -ne "$want_status" ]; then
        echo "FAIL: $* ended with $status, not $want_status; it said: $err"
        failures=$((failures + 1))
    elif [[ "$err" != *"$want_text"* ]]; then
        echo "FAIL: $* did not say \"$want_text\"; it said: $err"
        failures=$((failures + 1))
    else
        echo "ok: $*"
    fi
}

# tools/sanitize-shader-parsers: a fixtures folder that does not exist, a
# count that is no number and a missing argument are refused before the
# native build.
fuzz_out=$scratch/fuzz-out
expect 2 "no fixtures folder $scratch/none" \
    "$root/tools/sanitize-shader-parsers" "$fuzz_out" "$scratch/none" 10
expect 2 "ROUNDS must be a whole number" \
    "$root/tools/sanitize-shader-parsers" "$fuzz_out" "$scratch" ten
expect 2 "usage:" "$root/tools/sanitize-shader-parsers" "$fuzz_out" "$scratch"
[ -e "$fuzz_out" ] && { echo "FAIL: the refused runs made $fuzz_out"; failures=$((failures + 1)); }
# A folder that exists but lacks the modules: the sanitized loop names the
# first one missing instead of stopping inside the sanitizer. This one builds
# the loop (kept in FUZZ_OUT_DIR, so only once per change of its sources).
mkdir -p "$scratch/empty"
expect 2 "shader_fuzz: missing fixture $scratch/empty/stages_1_0.spv" \
    "$root/tools/sanitize-shader-parsers" "$fuzz_binary_dir" "$scratch/empty" 1

# tools/bench from a copy whose install, build and Wine steps are stand-ins:
# an unknown name is refused with the known ones listed, a known one goes on
# to Wine.
tree=$scratch/tree
mkdir -p "$tree/tools" "$tree/build" "$tree/bench/nx/nvn"
cp "$root/tools/bench" "$tree/tools/bench"
for step in install-deps build; do
    printf '#!/bin/sh\nexit 0\n' >"$tree/tools/$step"
done
printf '#!/bin/sh\necho "with-wine reached" >&2\nexit 0\n' >"$tree/tools/with-wine"
: >"$tree/bench/nx/nvn/astcenc_rates.py"
chmod +x "$tree/tools/"*
printf 'alpha_bench\nbeta_bench\n' >"$tree/build/benchmarks.txt"
export BUILD_DIR=$tree/build
expect 2 "bench: no benchmark named 'gamma_bench'" "$tree/tools/bench" alpha_bench gamma_bench
expect 2 "bench: the benchmarks are: alpha_bench beta_bench" "$tree/tools/bench" gamma_bench
expect 0 "with-wine reached" "$tree/tools/bench" beta_bench
expect 0 "with-wine reached" "$tree/tools/bench"

rm -rf "$scratch"
if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
