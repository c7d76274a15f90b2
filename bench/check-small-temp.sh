#!/bin/sh
# bench_language_model with a temporary folder too small for its test model: it says so and exits
# non-zero (no abort), and leaves nothing behind.
#   bench/check-small-temp.sh path/to/bench_language_model
set -u
bench="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/t"
# A file-size limit fails every write past it, as a full disk does; its signal is ignored so the
# failing write returns an error instead of ending the process.
out=$( (trap '' XFSZ; ulimit -f 20000; TMPDIR="$tmp/t" exec "$bench" --benchmark_filter='BM_Decode/0/1/0/') 2>&1 )
status=$?
fail=0
if [ "$status" -eq 0 ] || [ "$status" -ge 128 ]; then
  echo "expected a plain failure, got exit status $status" >&2
  fail=1
fi
case "$out" in
  *"bench_language_model: cannot write"*) ;;
  *) echo "no message saying why:" >&2; printf '%s\n' "$out" | tail -n 5 >&2; fail=1 ;;
esac
left=$(find "$tmp/t" -mindepth 1 | head -n 5)
if [ -n "$left" ]; then
  echo "left behind: $left" >&2
  fail=1
fi
exit "$fail"
