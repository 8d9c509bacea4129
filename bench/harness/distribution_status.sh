#!/usr/bin/env bash
# `wlft distribution status` on an installed payload of 1,000 files, 100 MB in all: wall time
# and peak resident memory of the whole process, in a temporary WLFT_HOME.
#   bench/harness/distribution_status.sh [build-dir] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-5}
wlft="$build/src/harness/cli/wlft"
[ -x "$wlft" ] || { echo "no $wlft; build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WLFT_HOME="$work/home"
payload="$work/payload"
mkdir -p "$payload/bin" "$payload/Resources"
cp "$wlft" "$payload/bin/wlft"
for i in $(seq 1 999); do
  head -c 102400 /dev/urandom > "$payload/Resources/file-$i.bin"
done
"$wlft" distribution make-manifest --payload "$payload" --source-release bench > /dev/null
"$wlft" distribution install --payload "$payload" > /dev/null
# Read once so that every run finds the files in the page cache, as a status after an install does.
"$wlft" distribution status --json | grep -q '"integrity" : "verified"'

for run in $(seq 1 "$runs"); do
  /usr/bin/time -f "run $run: %e s wall, %M KB peak resident" "$wlft" distribution status > /dev/null
done
