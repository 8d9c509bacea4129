#!/usr/bin/env bash
# The layering check against small trees: a clean one passes, and each way around the rules fails.
set -uo pipefail
check=$(cd "$(dirname "$0")" && pwd)/layering_check.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A tree with one core include that keeps the rules, plus each `line` in its `file`.
run_case() {
  local expected=$1 tree="$work/tree" shown=""
  shift
  rm -rf "$tree"
  mkdir -p "$tree/src/core/format" "$tree/src/core/engine" "$tree/src/cli" "$tree/src/agent" "$tree/src/harness/core"
  echo '#include "core/format/json.hpp"' > "$tree/src/core/engine/server.cpp"
  while (($# >= 2)); do
    mkdir -p "$(dirname "$tree/$1")"
    echo "$2" >> "$tree/$1"
    shown+="'$2' in $1; "
    shift 2
  done
  if bash "$check" "$tree" >/dev/null 2>&1; then actual=pass; else actual=fail; fi
  if [ "$actual" != "$expected" ]; then
    echo "layering check: expected $expected for ${shown%; }, got $actual" >&2
    failures=$((failures + 1))
  fi
}

run_case pass src/cli/main.cpp '#include "core/engine/proxy_server.hpp"'
run_case pass src/harness/core/paths.cpp '#include "harness/core/error.hpp"'
run_case pass src/core/format/json.cpp '#include <boost/json.hpp>'
run_case fail src/core/format/json.cpp '#include "core/engine/proxy_server.hpp"'
run_case fail src/core/format/json.cpp '#include "../engine/proxy_server.hpp"'
run_case fail src/core/format/json.cpp '#include <core/engine/proxy_server.hpp>'
run_case fail src/core/engine/server.cpp '#include "cli/command.hpp"'
run_case fail src/cli/main.cpp '#include "harness/core/paths.hpp"'
run_case fail src/agent/main.cpp '#include "harness/core/paths.hpp"'
run_case fail src/harness/core/paths.cpp '#include "cli/command.hpp"'
run_case fail src/harness/core/paths.cpp '#include "agent/corvane_agent.hpp"'
run_case fail src/harness/core/paths.cpp '#include "core/format/json.hpp"'
run_case fail src/harness/core/paths.cpp '#include "../../core/format/json.hpp"'
run_case fail src/cli/main.cpp '#include <harness/core/paths.hpp>'
run_case fail src/harness/core/paths.cpp '#include "./core/format/json.hpp"'
run_case fail src/cli/main.cpp '#include "./harness/core/paths.hpp"'
# A folder beside the programs that both include would share code between them.
run_case fail src/shared/text.hpp '#pragma once' \
  src/cli/main.cpp '#include "shared/text.hpp"' src/harness/core/paths.cpp '#include "shared/text.hpp"'

((failures == 0)) && echo "layering check: every walk-around refused"
exit $((failures > 0))
