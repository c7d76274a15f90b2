#!/usr/bin/env bash
# Checks a desktop entry and an AppStream metainfo file with the desktop's own validators;
# any warning fails, as it would in a software centre.
#   packaging/validate-metadata.sh DESKTOP-ENTRY METAINFO
set -euo pipefail
desktop=$1
metainfo=$2
for tool in desktop-file-validate appstreamcli; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing: run tools/setup-debian.sh" >&2
    exit 1
  fi
done
out=$(desktop-file-validate "$desktop" 2>&1) || { echo "$out"; exit 1; }
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
# --no-net: the screenshots' addresses are checked for form, not fetched (CI has no network).
appstreamcli validate --no-net --explain "$metainfo"
