#!/bin/sh
# Pre-commit step: brings docs/WAYPOINTS.md up to date with docs/waypoints/ and stages it.
set -eu
root=${1:-$(git rev-parse --show-toplevel)}
index="$root/scripts/wayloft/waypoint-index.sh"
[ -x "$index" ] || exit 0
"$index" "$root"
git -C "$root" add -- docs/WAYPOINTS.md
