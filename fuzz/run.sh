#!/bin/bash
# Builds the text-rules fuzz target with clang (libFuzzer, ASan, UBSan) and runs it briefly.
#   fuzz/run.sh                 build and fuzz for 60 s
#   FUZZ_SECONDS=600 fuzz/run.sh
#   FUZZ_BUILD_DIR=/tmp/f fuzz/run.sh
# Exits non-zero when the build fails or the fuzzer finds a crash, a leak or undefined behaviour.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
build="${FUZZ_BUILD_DIR:-$repo/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
cxx="${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++ || true)}"
if [ -z "$cxx" ]; then
  echo "fuzz: clang++ not found (apt-get install clang-14)" >&2
  exit 2
fi

sources=(TextKit SubstringIndex TranscriptCleaner TranscriptLayout CleanGuard SpokenAddress SearchQuery AppNames BrandVocabulary)
flags=(-std=c++20 -O1 -g -fPIC -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
  -I"$repo/src" $(pkg-config --cflags Qt6Core icu-uc icu-i18n) -I/usr/include/qcoro6 -I/usr/include/qcoro6/qcoro)
libs=($(pkg-config --libs Qt6Core icu-uc icu-i18n))

mkdir -p "$build/obj" "$build/corpus" "$build/artifacts"
objects=()
for name in "${sources[@]}"; do
  src="$repo/src/text/$name.cpp"
  obj="$build/obj/$name.o"
  if [ ! -f "$obj" ] || [ -n "$(find "$src" "$repo/src/text" -maxdepth 1 \( -name "$name.cpp" -o -name '*.h' \) -newer "$obj")" ]; then
    "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
  fi
  objects+=("$obj")
done
wait
"$cxx" "${flags[@]}" -I"$repo/tests/text" -fsanitize=fuzzer "$here/text_rules_fuzzer.cpp" "${objects[@]}" "${libs[@]}" -o "$build/text_rules_fuzzer"

cp -n "$here"/corpus/text_rules/* "$build/corpus/" 2>/dev/null || true
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
"$build/text_rules_fuzzer" "$build/corpus" -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=4096 \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1
