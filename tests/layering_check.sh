#!/usr/bin/env bash
# The core's folders are layers: a file includes its own layer and the layers below, never one
# above. The core reaches into no program; wlft (src/harness) and the corvane programs (src/cli,
# src/agent) reach into each other in neither direction, and every folder of src/ belongs to one
# of them, so no new folder can carry code from one program to the other. Every project include
# is written from src/ in quotes, so no include can walk around these rules with "./", "../" or
# angle brackets.
#
#   tests/layering_check.sh [source root]      exit 0 when every include keeps the rules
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
tops=$(cd src && ls -d */ | tr -d /)
includes='^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]'

{ grep -rnE "$includes" src || true; } |
  awk -v layers="$layers" -v folders="$folders" -v tops="$tops" '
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
      program["core"] = "core"; program["cli"] = "corvane"; program["agent"] = "corvane"; program["harness"] = "wlft"
      split(tops, top, "\n")
      for (i in top)
        if (top[i] != "" && !(top[i] in program)) fail("src/" top[i] ": a folder of no program")
    }
    function fail(message) { print message > "/dev/stderr"; failures++ }
    {
      split($0, part, ":"); file = part[1]; line = part[2]
      text = $0; sub(/^[^:]*:[^:]*:/, "", text)
      angle = text ~ /^[[:space:]]*#[[:space:]]*include[[:space:]]*</
      target = text; sub(/^[^"<]*["<]/, "", target); sub(/[">].*$/, "", target)
      split(file, path, "/"); from = path[2]; fromLayer = path[3]
      split(target, into, "/")
      if (angle) {
        if (into[1] in program) fail(file ":" line ": includes the project file <" target "> in angle brackets")
        next
      }
      if (target ~ /(^|\/)\.\.(\/|$)/) { fail(file ":" line ": includes " target ", outside its folder"); next }
      if (target ~ /(^|\/)\.(\/|$)|\/\//) { fail(file ":" line ": includes " target ", not written from src/"); next }
      if (!(into[1] in program)) next
      if (from == "core" && into[1] != "core") { fail(file ":" line ": the core includes the program file " target); next }
      if (program[from] == "wlft" && program[into[1]] != "wlft") { fail(file ":" line ": the harness includes corvane'"'"'s " target); next }
      if (program[from] == "corvane" && program[into[1]] == "wlft") { fail(file ":" line ": corvane includes the harness file " target); next }
      if (from == "core" && into[1] == "core" && into[3] != "") {
        seen++
        if (!(into[2] in layer)) fail(file ":" line ": includes " target ", a folder without a layer")
        else if ((fromLayer in layer) && layer[into[2]] > layer[fromLayer])
          fail(file ":" line ": " fromLayer " (layer " layer[fromLayer] ") includes " target " (layer " layer[into[2]] ", above it)")
      }
    }
    END {
      # A pattern that matched nothing would pass every tree.
      if (!seen) fail("no core include found under src/core")
      if (failures) { print "layering: " failures " include(s) break the rules" > "/dev/stderr"; exit 1 }
      print "layering: " seen " core includes, each at or below its own layer; no include crosses a program"
    }'
