#!/usr/bin/env bash
# Keeps the README honest. Blocks fenced as plain `sh` run line by line in a private home and
# must succeed; a comment "# → text" after a command is its first line of output, exactly, or
# with "…" standing for any text left out. Every build/ path the README names must exist in the
# build. Blocks that need a model server, a key, the network or a build (`sh network`,
# `sh build`) cannot run here, so they are checked instead: every corvane and wlft line names
# commands of this build with options they take, every script exists with the options shown,
# and every -D build setting is one the build defines.
#
#   readme_commands_test.sh <source dir> <build dir>
set -uo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
corvane="$build_dir/src/cli/corvane"
wlft="$build_dir/src/harness/cli/wlft"
failures=0

fail() {
  echo "README: $*" >&2
  failures=$((failures + 1))
}

# Each command of a fenced sh block as "<kind>\t<line>", continuation lines joined.
blocks() {
  awk '
    /^```sh( |$)/ { kind = ($2 == "") ? "run" : $2; inside = 1; line = ""; next }
    /^```/ && inside { inside = 0; next }
    inside {
      text = $0
      if (text ~ /\\$/) { line = line substr(text, 1, length(text) - 1) " "; next }
      line = line text
      if (line !~ /^[[:space:]]*$/) print kind "\t" line
      line = ""
    }
  ' "$source_dir/README.md"
}

# The words of a line without quoted strings and without its comment.
words() {
  sed -E -e "s/'[^']*'//g" -e 's/"[^"]*"//g' -e 's/(^|[[:space:]])#.*$//' <<<"$1"
}

check_corvane() {
  local -a tokens=("$@") path=()
  local help token
  help=$("$corvane" --help 2>&1) || { fail "corvane --help failed"; return; }
  for token in "${tokens[@]}"; do
    [[ $token =~ ^[a-z][a-z-]*$ ]] || break
    grep -q '^Subcommands:' <<<"$help" || break
    grep -qE "^  $token( |$)" <<<"$(sed -n '/^Subcommands:/,$p' <<<"$help")" ||
      { fail "corvane${path[*]:+ ${path[*]}} has no subcommand $token"; return; }
    path+=("$token")
    help=$("$corvane" "${path[@]}" --help 2>&1) || { fail "corvane ${path[*]} is not a command"; return; }
  done
  for token in "${tokens[@]}"; do
    [[ $token == --* ]] || continue
    token=${token%%=*}
    grep -qE -- "(^|[ ,])$token( |=|$)" <<<"$help" || fail "corvane ${path[*]} has no option $token"
  done
}

check_wlft() {
  local -a tokens=("$@")
  local word=${tokens[0]:-} help token
  [[ $word =~ ^[a-z][a-z-]*$ ]] || return 0
  help=$("$wlft" help "$word" 2>&1)
  if [[ $help == "No help topic"* ]]; then
    grep -qE "^Management:.*\b$word\b" <<<"$("$wlft" help)" || fail "wlft has no command $word"
    return
  fi
  for token in "${tokens[@]}"; do
    [[ $token == --* ]] || continue
    grep -qE -- "$token([^a-z-]|$)" <<<"$help" || fail "wlft $word has no option $token"
  done
}

check_line() {
  local -a tokens
  read -r -a tokens <<<"$(words "$1")"
  ((${#tokens[@]})) || return 0
  local command=${tokens[0]}
  case "$command" in
    corvane | */corvane) check_corvane "${tokens[@]:1}" ;;
    wlft | */wlft) check_wlft "${tokens[@]:1}" ;;
    scripts/*)
      [ -x "$source_dir/$command" ] || { fail "$command is not an executable script"; return; }
      for token in "${tokens[@]:1}"; do
        [[ $token == --* ]] || continue
        grep -qE -- "$token([^a-z-]|$)" "$source_dir/$command" || fail "$command has no option $token"
      done
      ;;
    cmake)
      for token in "${tokens[@]:1}"; do
        [[ $token =~ ^-D([A-Z0-9_]+)= ]] || continue
        grep -rqw "${BASH_REMATCH[1]}" "$source_dir/CMakeLists.txt" "$source_dir/cmake" "$source_dir/src" ||
          fail "cmake setting ${BASH_REMATCH[1]} is not defined by the build"
      done
      ;;
  esac
}

# A "# → text" comment's text, or nothing.
stated_output() {
  [[ $1 =~ [[:space:]]#[[:space:]]→[[:space:]](.*)$ ]] && printf '%s' "${BASH_REMATCH[1]}"
}

# Whether `line` is what `stated` says: equal, or equal with each "…" (or "...") matching any text.
matches_stated() {
  local line=$1 stated=$2 pattern
  if [[ $stated != *…* && $stated != *...* ]]; then
    [ "$line" = "$stated" ]
    return
  fi
  pattern=$(sed -e 's/[][\\*?]/\\&/g' -e 's/…/*/g' -e 's/\.\.\./*/g' <<<"$stated")
  # shellcheck disable=SC2053
  [[ $line == $pattern ]]
}

# The runnable blocks: a private home, a work folder whose build/ is this build.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/run"
ln -s "$build_dir" "$work/run/build"
run_all() {
  cd "$work/run" || exit 1
  export HOME="$work/home" CORVANE_SECRETS_DIR="$work/home/secrets" CORVANE_PROXY_LOG="$work/home/proxy.log"
  unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME CORVANE_SESSION_REPORT_PATH WLFT_HOME \
    WLFT_CORVANE_PATH WLFT_OPENCODE_PATH DBUS_SESSION_BUS_ADDRESS
  local kind line ran=0
  while IFS=$'\t' read -r kind line; do
    [ "$kind" = run ] || continue
    ran=$((ran + 1))
    if [[ $line =~ ^(export|cd)[[:space:]] ]]; then
      eval "$line" || fail "could not run: $line"
    elif ! output=$(timeout 60 bash -c "$line" 2>"$work/stderr" </dev/null); then
      fail "failed: $line"
      { printf '%s\n' "$output"; cat "$work/stderr"; } | head -20 >&2
    elif stated=$(stated_output "$line"); then
      first=$(head -n 1 <<<"$output")
      matches_stated "$first" "$stated" || fail "$line: printed \"$first\""
    fi
  done < <(blocks)
  ((ran)) || fail "has no runnable sh block"
}
run_all

while IFS=$'\t' read -r kind line; do
  [ "$kind" = run ] && continue
  case "$kind" in network | build) ;; *) fail "unknown block kind: sh $kind" ;; esac
  check_line "$line"
done < <(blocks)

# Every build/ path named must be there after a build.
while read -r named; do
  [ -e "$build_dir/${named#build/}" ] || fail "names $named, which the build does not make"
done < <(sed 's|\$PWD/build/|build/|g' "$source_dir/README.md" |
  grep -oE '(^|[^A-Za-z0-9_./$-])build/[A-Za-z0-9_./-]*[A-Za-z0-9_]' | sed -E 's/^[^b]*//' | sort -u)

if ((failures)); then
  echo "README check: $failures problem(s)" >&2
  exit 1
fi
echo "README check: every command passed"
