#!/usr/bin/env bash
# make install's tree, staged with DESTDIR under the build's own prefix: hostkernel, the
# shell image, the demo root, the man page and its sections, apropos and whatis finding it
# (where man-db is), bash's completion offering what --help lists, LICENSE and NEWS; the
# installed hostkernel runs the installed image; make uninstall takes it all away again.
#   install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
fail() {
    echo "FAILED: $1"
    [ -z "${2:-}" ] || printf '%s\n' "$2" | sed 's/^/    /'
    exit 1
}
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cache_value CMAKE_INSTALL_PREFIX)
version=$(cache_value CMAKE_PROJECT_VERSION)
installed=$stage$prefix

# Something of another package's in the shared folders, which uninstall must leave.
mkdir -p "$installed/bin" "$installed/share/doc/other"
echo other >"$installed/bin/other"
echo other >"$installed/share/doc/other/README"

DESTDIR=$stage cmake --install "$build" --prefix "$prefix" --strip >/dev/null
for f in bin/hostkernel lib/vesk/sh lib/vesk/sh.elf share/man/man1/hostkernel.1 share/vesk/rootfs/etc/motd \
    share/bash-completion/completions/hostkernel share/doc/vesk/LICENSE share/doc/vesk/NEWS \
    share/vesk/installed-files; do
    [ -f "$installed/$f" ] || fail "not installed: $f"
done
cmp "$build/sh" "$installed/lib/vesk/sh"
cmp "$source_dir/LICENSE" "$installed/share/doc/vesk/LICENSE"
grep -q "^Copyright (c) [0-9]* the Vesk authors$" "$installed/share/doc/vesk/LICENSE" || fail "LICENSE's copyright line"
grep -q "^Vesk $version" "$installed/share/doc/vesk/NEWS" || fail "NEWS does not start with version $version"

# The list make uninstall reads is every file installed, and only those.
listed=$(sort "$installed/share/vesk/installed-files")
found=$(cd "$stage" && find . -type f | sed 's/^\.//' | grep -v -e '/bin/other$' -e '/doc/other/' | sort)
[ "$listed" = "$found" ] || fail "installed-files is not what was installed" "$(diff <(echo "$listed") <(echo "$found"))"

# One version: the project's, in --version and the man page.
hostkernel=$installed/bin/hostkernel
[ "$("$hostkernel" --version)" = "hostkernel $version" ] || fail "--version is not the project's $version"

# The help names the installed image and demo root, and the man page has its sections.
help=$("$hostkernel" --help)
for path in "$prefix/lib/vesk/sh" "$prefix/share/vesk/rootfs"; do
    grep -qx "  $path" <<<"$help" || fail "--help does not name $path"
done
man=$installed/share/man/man1/hostkernel.1
for part in '^\.TH HOSTKERNEL "1" .*"hostkernel '"$version"'"' '^\.SH NAME$' '^hostkernel \\- [a-z]' \
    '^\.SH SYNOPSIS$' '^\.SH FILES$' '^\.SH EXAMPLES$' '^\.SH "EXIT STATUS"$' '^\.SH "SEE ALSO"$' \
    "$prefix/lib/vesk/sh" "$prefix/share/vesk/rootfs" 'fault' 'timeout' '129'; do
    grep -q -e "$part" "$man" || fail "the man page lacks: $part"
done
files=$(sed -n '/^\.SH FILES$/,/^\.SH /p' "$man")
grep -qF "$prefix/lib/vesk/sh" <<<"$files" || fail "FILES does not name the image" "$files"

# apropos and whatis find the page once man's index has it, as make install's mandb does.
if command -v mandb >/dev/null && command -v whatis >/dev/null && command -v apropos >/dev/null; then
    mkdir -p "$work/man/man1"
    cp "$man" "$work/man/man1/"
    if mandb -q "$work/man" >/dev/null 2>&1; then
        for look in whatis apropos; do
            out=$($look -M "$work/man" hostkernel 2>&1) || fail "$look hostkernel found nothing" "$out"
            grep -q '^hostkernel (1) *- run ' <<<"$out" || fail "$look hostkernel" "$out"
        done
    else
        echo "note: mandb cannot index a folder here; apropos and whatis not checked"
    fi
else
    echo "note: man-db is not installed; apropos and whatis not checked"
fi

# Completion offers every option of --help, and each option's values by their kind;
# an option that a later hostkernel lists is offered too, for the list is its help's.
complete_words() { # HOSTKERNEL WORD... (the last one being completed)
    local program=$1
    shift
    PATH="$(dirname "$program"):$PATH" bash -c '
        source "$0"
        COMP_WORDS=(hostkernel "$@")
        COMP_CWORD=$#
        _hostkernel
        printf "%s\n" "${COMPREPLY[@]}" | sort' \
        "$installed/share/bash-completion/completions/hostkernel" "$@"
}
options=$(sed -n '/^Options:/,/^$/p' <<<"$help" | grep -oE '^  (-[A-Za-z], )?--[a-z0-9-]+' |
    sed -E 's/^  //; s/^(-[A-Za-z]), /\1\n/' | sort)
[ "$(complete_words "$hostkernel" -)" = "$options" ] || fail "completing - is not --help's options" \
    "$(diff <(echo "$options") <(complete_words "$hostkernel" -))"
[ "$(complete_words "$hostkernel" --engine '')" = "$(printf 'emulated\nnative')" ] || fail "completing --engine"
[ "$(complete_words "$hostkernel" --console r)" = raw ] || fail "completing --console r"
[ "$(complete_words "$hostkernel" -e trace=openat --ro)" = --root ] || fail "completing after -e's value"
mkdir "$work/place" "$work/place/folder" && touch "$work/place/file"
[ "$(cd "$work/place" && complete_words "$hostkernel" --root '')" = folder ] || fail "completing --root"
[ "$(cd "$work/place" && complete_words "$hostkernel" --trace '')" = "$(printf 'file\nfolder')" ] ||
    fail "completing --trace"
[ -z "$(cd "$work/place" && complete_words "$hostkernel" --seed '')" ] || fail "completing --seed offers words"
[ "$(cd "$work/place" && complete_words "$hostkernel" --lax '')" = "$(printf 'file\nfolder')" ] ||
    fail "completing the image after --lax"
[ "$(cd "$work/place" && complete_words "$hostkernel" IMAGE --l)" = "" ] || fail "completing an image's argument"
mkdir "$work/later"
cat >"$work/later/hostkernel" <<'EOF'
#!/bin/sh
printf 'Usage: hostkernel [OPTION]... IMAGE [ARG]...\n\nOptions:\n'
printf '  --trace FILE          one line per call\n'
printf '  --trace-filter SET    only the calls of SET\n  --lax                 go on\n\nFault rules:\n  --nothing\n'
EOF
chmod +x "$work/later/hostkernel"
[ "$(complete_words "$work/later/hostkernel" --tr)" = "$(printf -- '--trace\n--trace-filter')" ] ||
    fail "completion does not follow --help" "$(complete_words "$work/later/hostkernel" --tr)"

out=$(printf 'ls /home/guest\nshutdown\n' |
    "$hostkernel" --root "$installed/share/vesk/rootfs" --read-only "$installed/lib/vesk/sh")
expected=$(printf 'SHELL_SPAWN_OK\nVESK_ABI_SHELL_OK\n# boot-log.txt\nprojects\n# ')
[ "$out" = "$expected" ] || fail "installed shell printed:" "$out"

# make uninstall leaves nothing of vesk's, and the other package's files where they were.
out=$(make -s -C "$source_dir" uninstall PREFIX="$prefix" DESTDIR="$stage" 2>&1) || fail "make uninstall" "$out"
left=$(cd "$stage" && find . -type f | sort)
[ "$left" = "$(printf './%s/bin/other\n./%s/share/doc/other/README' "${prefix#/}" "${prefix#/}")" ] ||
    fail "make uninstall left files, or took another's" "$left"
for dir in lib/vesk share/vesk share/doc/vesk; do
    [ ! -e "$installed/$dir" ] || fail "make uninstall left $dir"
done
out=$(make -s -C "$source_dir" uninstall PREFIX="$prefix" DESTDIR="$stage" 2>&1) && fail "a second uninstall succeeded"
grep -q 'nothing installed here' <<<"$out" || fail "a second uninstall" "$out"
echo "install: ok"
