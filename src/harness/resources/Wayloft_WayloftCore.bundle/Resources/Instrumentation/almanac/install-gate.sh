#!/bin/sh
# Installs the almanac-gate pre-commit hook where git looks for it: core.hooksPath when set
# (a relative value counts from the repository), else the hooks folder of the git
# directory. An existing hook is never replaced.
set -eu
root=${1:?usage: install-gate.sh <repository>}

git_dir=$(git -C "$root" rev-parse --absolute-git-dir)
hooks=$(git -C "$root" config core.hooksPath || true)
case "$hooks" in
    "") hooks="$git_dir/hooks" ;;
    /*) ;;
    *) hooks="$root/$hooks" ;;
esac
hook="$hooks/pre-commit"
if [ -e "$hook" ] || [ -L "$hook" ]; then
    echo "install-gate.sh: $hook already exists; left unchanged" >&2
    exit 0
fi

mkdir -p "$hooks"
staged="$hooks/.pre-commit.almanac.$$"
trap 'rm -f "$staged"' EXIT
cat > "$staged" <<'HOOK'
#!/bin/sh
# almanac-gate: runs the generated-document steps in scripts/generated-docs/pre-commit.d/
# before each commit. Installed by scripts/almanac/install-gate.sh.
root=$(git rev-parse --show-toplevel) || exit 1
steps="$root/scripts/generated-docs/pre-commit.d"
[ -d "$steps" ] || exit 0
for step in "$steps"/*; do
    [ -f "$step" ] && [ -x "$step" ] || continue
    "$step" "$root" || exit 1
done
HOOK
chmod 755 "$staged"
mv "$staged" "$hook"
trap - EXIT
