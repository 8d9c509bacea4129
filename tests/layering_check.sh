#!/usr/bin/env bash
# The core's folders are layers: a file includes its own layer and the layers below, never one
# above. The core reaches into no program, and the harness into no corvane code.
#
#   tests/layering_check.sh [source root]      exit 0 when every include keeps the rule
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

# Bottom up, one line per layer. A new folder fails the check until it is given its place here.
layers='
format
platform
config secrets security
upstream translation records
caching compaction tutor contract models
engine agent_runtime
'

folders=$(cd src/core && ls -d */ | tr -d /)
includes='^[[:space:]]*#[[:space:]]*include[[:space:]]*"'

{ grep -rnE "$includes" src/core || true; echo '--harness--'; grep -rnE "${includes}core/" src/harness || true; } |
  awk -v layers="$layers" -v folders="$folders" '
    BEGIN {
      rows = split(layers, row, "\n"); n = 0
      for (i = 1; i <= rows; i++) {
        if (row[i] == "") continue
        split(row[i], names, " ")
        for (j in names) layer[names[j]] = n
        n++
      }
      split(folders, present, "\n")
      for (i in present)
        if (present[i] != "" && !(present[i] in layer))
          fail("src/core/" present[i] ": a folder without a layer")
    }
    function fail(message) { print message > "/dev/stderr"; failures++ }
    $0 == "--harness--" { harness = 1; next }
    {
      split($0, part, ":"); file = part[1]; line = part[2]
      target = $0; sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
      if (harness) { fail(file ":" line ": the harness includes corvane'"'"'s " target); next }
      split(file, path, "/"); from = path[3]
      split(target, into, "/")
      if (into[1] == "core" && into[3] != "") {
        seen++
        if (!(into[2] in layer)) fail(file ":" line ": includes " target ", a folder without a layer")
        else if ((from in layer) && layer[into[2]] > layer[from])
          fail(file ":" line ": " from " (layer " layer[from] ") includes " target " (layer " layer[into[2]] ", above it)")
      } else if (into[1] == "cli" || into[1] == "agent" || into[1] == "harness") {
        fail(file ":" line ": the core includes the program file " target)
      }
    }
    END {
      # A pattern that matched nothing would pass every tree.
      if (!seen) fail("no core include found under src/core")
      if (failures) { print "layering: " failures " include(s) break the one-way rule" > "/dev/stderr"; exit 1 }
      print "layering: " seen " core includes, each at or below its own layer"
    }'
