#!/bin/bash
# Builds the model-file fuzz targets with clang (libFuzzer, ASan, UBSan) and runs one of them.
#   fuzz/run-models.sh model_parser          the readers of config.json, .safetensors, tokenizer.json
#   fuzz/run-models.sh language_model        a damaged checkpoint loaded and asked for an answer
#   FUZZ_SECONDS=600 fuzz/run-models.sh language_model
# Exits non-zero when the build fails or the fuzzer finds a crash, a leak, a hang or undefined behaviour.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$here")"
target="${1:-model_parser}"
build="${FUZZ_BUILD_DIR:-$repo/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
cxx="${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++ || true)}"
if [ -z "$cxx" ]; then
  echo "fuzz: clang++ not found (apt-get install clang-14)" >&2
  exit 2
fi
plain=()
case "$target" in
  model_parser) sources=(lm/ModelShape modelfiles/SafeTensorsFile modelfiles/HalfFloat modelfiles/BpeTokenizer
                         speech/whisper/WhisperDimensions) ;;
  language_model) sources=(lm/ModelShape lm/QwenModel lm/LocalLanguageModel lm/TokenSampler lm/WorkerTeam
                           lm/QuantKernelsPortable lm/StepKernelsPortable lm/StepKernelsAvx2 lm/StepKernelsAvx512
                           lm/QuantByteKernelsAvx512 modelfiles/SafeTensorsFile modelfiles/HalfFloat modelfiles/BpeTokenizer
                           download/DownloadError core/SystemFacts lm/LanguageModelRuntime core/Log core/LockFileOwner)
                  # Not under test, and beyond clang 14 (coroutines under ASan, its processor
                  # feature names): built plainly with g++.
                  plain=(download/HubClient download/FileDownload lm/kernels/ProcessorX86 lm/kernels/QuantKernelsAvx2) ;;
  *) echo "fuzz: unknown target $target (model_parser, language_model)" >&2; exit 2 ;;
esac

flags=(-std=c++20 -O1 -g -fPIC -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
  -ffp-contract=off -I"$repo/src" $(pkg-config --cflags Qt6Core Qt6Network Qt6Concurrent icu-uc icu-i18n)
  -I/usr/include/qcoro6 -I/usr/include/qcoro6/qcoro)
libs=($(pkg-config --libs Qt6Core Qt6Network Qt6Concurrent icu-uc icu-i18n) -lQCoro6Core -lQCoro6Network -lpthread)

# The processor paths are chosen at run time; their files are built for their instruction sets.
extra_flags()
{
  case "$1" in
    *Avx512*) echo "-mavx512f -mavx512bw -mavx512vl -mavx512dq -mavx512vnni -mavx2 -mfma -mf16c" ;;
    *Avx2*) echo "-O3 -mavx2 -mfma -mf16c" ;;
  esac
}

mkdir -p "$build/obj/lm/kernels" "$build/obj/speech/whisper" "$build/obj/modelfiles" "$build/obj/download" \
  "$build/obj/core" "$build/corpus-$target" "$build/artifacts-$target"
objects=()
for name in "${sources[@]}"; do
  src="$repo/src/$name.cpp"
  obj="$build/obj/$name.o"
  if [ ! -f "$obj" ] || [ -n "$(find "$src" "$(dirname "$src")" -maxdepth 1 \( -name "$(basename "$name").cpp" -o -name '*.h' \) -newer "$obj")" ]; then
    # The arithmetic kernels are sanitized but not coverage-guided: tracing every compare in
    # them makes a run take seconds, and their branches do not depend on the file's bytes.
    coverage=-fsanitize=fuzzer-no-link
    case "$name" in *Kernels*) coverage= ;; esac
    # shellcheck disable=SC2046
    "$cxx" "${flags[@]}" $(extra_flags "$name") $coverage -c "$src" -o "$obj" &
  fi
  objects+=("$obj")
done
plain_cxx="${FUZZ_PLAIN_CXX:-g++}"
for name in "${plain[@]}"; do
  src="$repo/src/$name.cpp"
  obj="$build/obj/$name.plain.o"
  if [ ! -f "$obj" ] || [ -n "$(find "$src" "$(dirname "$src")" -maxdepth 1 \( -name "$(basename "$name").cpp" -o -name '*.h' \) -newer "$obj")" ]; then
    # shellcheck disable=SC2046
    "$plain_cxx" -std=c++20 -O1 -g -fPIC -ffp-contract=off $(extra_flags "$name") -I"$repo/src" \
      $(pkg-config --cflags Qt6Core Qt6Network Qt6Concurrent) -I/usr/include/qcoro6 -I/usr/include/qcoro6/qcoro \
      -c "$src" -o "$obj" &
  fi
  objects+=("$obj")
done
wait
"$cxx" "${flags[@]}" -DKIV_LM_FIXTURE="\"$repo/tests/lm/fixtures/qwen2-tiny\"" -fsanitize=fuzzer \
  "$here/${target}_fuzzer.cpp" "${objects[@]}" "${libs[@]}" -o "$build/${target}_fuzzer"

cp -n "$here"/corpus/"$target"/* "$build/corpus-$target/" 2>/dev/null || true
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
"$build/${target}_fuzzer" "$build/corpus-$target" -max_total_time="$seconds" -max_len=65536 -timeout=20 \
  -rss_limit_mb=4096 -artifact_prefix="$build/artifacts-$target/" -print_final_stats=1
