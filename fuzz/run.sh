#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a bounded time, one process at
# a time. New inputs go to the build directory, never into the repository;
# a finding leaves its input in <build>/fuzz-artifacts/<target>/ and makes the
# script exit with status 1.
#
#   fuzz/run.sh [-t SECONDS] [-b BUILD_DIR] [-j BUILD_JOBS] [TARGET...]
#
# SECONDS per target (default 60, or FUZZ_SECONDS); TARGET names are those of
# fuzz/corpus/ (default: all). Extra libFuzzer flags may be given in FUZZ_FLAGS.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
seconds="${FUZZ_SECONDS:-60}"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs=2
while getopts "t:b:j:h" opt; do
  case "$opt" in
    t) seconds="$OPTARG" ;;
    b) build="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    *) sed -n '2,13p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$here"/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

# libstdc++ 12's std::expected needs clang 16 or later (conditionally trivial
# special members); clang 16 still announces the older concepts level, which
# that header checks for, so the level is raised by hand.
cxx=""
for candidate in clang++-16 clang++-17 clang++-18 clang++-19; do
  if command -v "$candidate" >/dev/null; then cxx="$candidate"; break; fi
done
if [ -z "$cxx" ]; then
  echo "fuzz: clang 16 or later is needed: apt-get install clang-16 libclang-rt-16-dev" >&2
  exit 2
fi
cc="${cxx/clang++/clang}"

# GCC's libbacktrace header (the logger's stack traces) is not on clang's path;
# only that header is borrowed, not GCC's whole include directory.
mkdir -p "$build/fuzz-include"
ln -sf "$(gcc -print-file-name=include)/backtrace.h" "$build/fuzz-include/backtrace.h"

sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
cxxflags="-O1 -g -fno-omit-frame-pointer $sanitize -D_GLIBCXX_ASSERTIONS"
cxxflags+=" -D__cpp_concepts=202002L -Wno-macro-redefined -isystem $build/fuzz-include"
# Options the project gives g++ alone.
cxxflags+=" -Wno-unknown-warning-option"
cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="-O1 -g $sanitize" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DVANTREL_FUZZ=ON -DVANTREL_BENCH=OFF >"$build/fuzz-configure.log"
binaries=()
for t in "${targets[@]}"; do binaries+=("fuzz_$t"); done
ninja -C "$build" -j "$jobs" "${binaries[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
results="$build/fuzz-results.txt"
status=0
for t in "${targets[@]}"; do
  work="$build/fuzz-corpus/$t"
  artifacts="$build/fuzz-artifacts/$t"
  mkdir -p "$work" "$artifacts"
  log="$build/fuzz-$t.log"
  # The configuration loader prints a line for every file it refuses.
  mask=1
  if [ "$t" = config ]; then mask=3; fi
  dict=()
  if [ -f "$here/$t.dict" ]; then dict=("-dict=$here/$t.dict"); fi
  start=$(date +%s)
  set +e
  "$build/fuzz/fuzz_$t" "$work" "$here/corpus/$t" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 -max_len=8192 \
    -print_final_stats=1 -close_fd_mask=$mask -artifact_prefix="$artifacts/" \
    ${FUZZ_FLAGS:-} >"$log" 2>&1
  rc=$?
  set -e
  elapsed=$(( $(date +%s) - start ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  corpus=$(find "$work" -type f | wc -l)
  if [ $rc -eq 0 ]; then verdict="no finding"; else verdict="FINDING (exit $rc, see $log)"; status=1; fi
  line="$(date -u +%FT%TZ) $t: ${elapsed}s, ${runs:-?} runs, corpus $corpus: $verdict"
  echo "$line" | tee -a "$results"
done
exit $status
