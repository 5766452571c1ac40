#!/usr/bin/env bash
# docs/images.md's image outside the tree, as the page writes it: its source, its build
# line (run from a folder outside the checkout), and its run, whose output must be the
# page's, with the project's version as uname's release, on each engine. Without
# runtime/string.cpp or -I runtime the same line fails, as the page says.
#   own_image_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
page=$source_dir/docs/images.md
fail() {
    echo "FAILED: $1"
    [ -z "${2:-}" ] || printf '%s\n' "$2" | sed 's/^/    /'
    exit 1
}
# The fenced block of the page whose first line (after the fence) starts with $1.
block() {
    awk -v first="$1" '
        /^```/ { if (inside) exit; fence = 1; next }
        fence { fence = 0; if (index($0, first) == 1) inside = 1 }
        inside { print }' "$page"
}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

cd "$work"
block '// mine.cpp:' >mine.cpp
build_line=$(block 'g++ -std=c++20 ')
if [ ! -s mine.cpp ] || [ -z "$build_line" ]; then fail "the page's source or build line is not found"; fi
out=$(VESK=$source_dir bash -euc "$build_line" 2>&1) || fail "the page's build line" "$out"

without() { # the build line without one of its words, which must then fail with the line given
    local line=${build_line//$1/} expected=$2 out
    out=$(VESK=$source_dir bash -euc "${line//-o mine/-o broken}" 2>&1) && fail "the build without $1 succeeded"
    grep -qF -- "$expected" <<<"$out" || fail "the build without $1" "$out"
}
# shellcheck disable=SC2016 # the words as the page writes them
without '"$VESK/runtime/string.cpp"' "undefined reference to \`memcpy'"
# shellcheck disable=SC2016
without '-I "$VESK/runtime"' 'string.h: No such file or directory'

run=$(block '$ mkdir')
commands=$(sed -n 's/^\$ //p' <<<"$run")
expected=$(grep -v '^\$ ' <<<"$run")
[ "$(head -1 <<<"$expected")" = "hostkernel $version" ] || fail "the page's release is not the project's $version"
engines=native
"$build/hostkernel" --engine emulated "$build/examples/hello" >/dev/null 2>&1 && engines="native emulated"
for engine in $engines; do
    rm -rf root
    line=${commands//\"\$VESK\/build\/hostkernel\"/\"$build/hostkernel\" --engine $engine}
    out=$(bash -euc "$line" 2>&1) || fail "$engine: the page's run" "$out"
    [ "$out" = "$expected" ] || fail "$engine: the image printed" "$(diff <(echo "$expected") <(echo "$out"))"
done
echo "own image: ok ($engines)"
