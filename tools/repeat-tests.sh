#!/usr/bin/env bash
# Flake hunt: runs the integration tests N times in a row, each run on a fresh private test
# desktop, and reports every failure with its test name.
#   tools/repeat-tests.sh BUILD_DIR N            plain
#   LOAD=1 tools/repeat-tests.sh BUILD_DIR N     every core kept busy by a load generator meanwhile
#   LOAD=2 tools/repeat-tests.sh BUILD_DIR N     twice as many busy processes as cores (any count n: n per core)
#   LOAD=3 LOADKIND=work tools/repeat-tests.sh BUILD_DIR N
#                                                the same count of stress-ng workers that, like a build beside
#                                                the suite, also use memory and the disk: half spin, a quarter
#                                                write and read memory, a quarter write, read and sync files
#   CPUS=0,1 tools/repeat-tests.sh BUILD_DIR N   the suite pinned to those cores (taskset)
#   TESTS=regex tools/repeat-tests.sh BUILD_DIR N only the integration tests whose CTest names match
# Logs of failed runs are kept in BUILD_DIR/repeat-logs. Exits non-zero when any run failed.
set -uo pipefail

build=${1:?usage: repeat-tests.sh BUILD_DIR N}
runs=${2:-20}
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "$build" && pwd)"
logs="$build/repeat-logs"
mkdir -p "$logs"

load_pids=()
scratch=
stop_load() {
  for p in "${load_pids[@]}"; do kill "$p" 2>/dev/null; done
  wait "${load_pids[@]}" 2>/dev/null
  load_pids=()
  [ -n "${scratch:-}" ] && rm -rf "$scratch"
}
trap stop_load EXIT
trap 'exit 130' INT TERM

kind=${LOADKIND:-spin}
case "$kind" in
  spin | work) ;;
  *) echo "repeat-tests: LOADKIND is spin (processor only, the default) or work (processor, memory and disk)" >&2; exit 2 ;;
esac
if [ -n "${LOAD:-}" ]; then
  case "$LOAD" in
    '' | *[!0-9]* | 0) echo "repeat-tests: LOAD must be a count of busy processes per core (1, 2, ...)" >&2; exit 2 ;;
  esac
  busy=$(($(nproc --all) * LOAD))
  if [ "$kind" = work ]; then
    command -v stress-ng >/dev/null || { echo "repeat-tests: LOADKIND=work needs stress-ng (tools/setup-debian.sh)" >&2; exit 2; }
    # Files on the build's disk, not a memory-backed /tmp: the disk's queue is what a build shares.
    scratch="$build/repeat-load"
    mkdir -p "$scratch"
    vm=$((busy / 4)); hdd=$((busy / 8)); iomix=$((busy / 4 - hdd)); cpu=$((busy - vm - hdd - iomix))
    stress-ng --temp-path "$scratch" --cpu "$cpu" --vm "$vm" --vm-bytes 256M \
      --hdd "$hdd" --hdd-bytes 512M --iomix "$iomix" --iomix-bytes 256M --timeout 0 --quiet >/dev/null 2>&1 &
    load_pids+=($!)
    echo "load: $busy stress-ng workers on $(nproc --all) cores ($cpu processor, $vm memory, $hdd disk write, $iomix disk mix)"
  elif command -v stress-ng >/dev/null; then
    stress-ng --cpu "$busy" --timeout 0 --quiet >/dev/null 2>&1 &
    load_pids+=($!)
  else
    for _ in $(seq "$busy"); do
      bash -c 'while :; do :; done' &
      load_pids+=($!)
    done
  fi
  [ "$kind" = spin ] && echo "load: $busy busy processes on $(nproc --all) cores"
fi

pin=()
if [ -n "${CPUS:-}" ]; then
  pin=(taskset -c "$CPUS")
  echo "pinned to cores $CPUS"
fi

failed_runs=0
declare -A failures=()
for i in $(seq "$runs"); do
  log="$logs/run-$i.log"
  started=$SECONDS
  if (cd "$build" && "${pin[@]}" "$here/with-test-services.sh" ctest --output-on-failure -L integration ${TESTS:+-R "$TESTS"}) >"$log" 2>&1; then
    echo "run $i/$runs: passed in $((SECONDS - started)) s, load average $(cut -d' ' -f1-3 /proc/loadavg)"
    rm -f "$log"
    continue
  fi
  failed_runs=$((failed_runs + 1))
  names=()
  # GoogleTest cases, then CTest tests that failed without naming a case (a crash, a time-out).
  while IFS= read -r name; do names+=("$name"); done < <(
    sed -n 's/^.*\[  FAILED  \] \([A-Za-z0-9_/.]*\)\( (.*\)\?$/\1/p' "$log" | sort -u)
  while IFS= read -r name; do names+=("$name"); done < <(
    sed -n '/tests FAILED:/,$ s/^[[:space:]]*[0-9]* - \(.*\)$/\1/p' "$log")
  if [ "${#names[@]}" -eq 0 ]; then
    names=("$(grep -m1 '^with-test-services:' "$log" || echo 'unknown failure, see the log')")
  fi
  echo "run $i/$runs: FAILED in $((SECONDS - started)) s, load average $(cut -d' ' -f1-3 /proc/loadavg) (log: $log)"
  for name in "${names[@]}"; do
    echo "    $name"
    failures["$name"]=$((${failures["$name"]:-0} + 1))
  done
done

stop_load
echo "integration suite${TESTS:+ ($TESTS)}: $runs runs, $failed_runs failed${LOAD:+ (under load: $LOAD busy per core, $kind)}${CPUS:+ (cores $CPUS)}"
for name in "${!failures[@]}"; do
  echo "    ${failures[$name]}x $name"
done
[ "$failed_runs" -eq 0 ]
