#!/usr/bin/env bash
# make install's tree, staged with DESTDIR: hostkernel, the shell image, the man page;
# the installed hostkernel runs the installed image.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR=$stage cmake --install "$build" --prefix /opt/vesk --strip >/dev/null
for f in bin/hostkernel lib/vesk/sh lib/vesk/sh.elf share/man/man1/hostkernel.1 share/vesk/rootfs/etc/motd; do
    [ -f "$stage/opt/vesk/$f" ] || { echo "not installed: $f"; exit 1; }
done
cmp "$build/sh" "$stage/opt/vesk/lib/vesk/sh"

# The man page is made from --help: its options and statuses are there.
man=$stage/opt/vesk/share/man/man1/hostkernel.1
for part in '^\.TH HOSTKERNEL "1"' '^\.SH SYNOPSIS' 'fault' 'timeout' '129' "$("$build/hostkernel" --version)"; do
    grep -q -e "$part" "$man" || { echo "the man page lacks: $part"; exit 1; }
done

out=$(printf 'ls /home/guest\nshutdown\n' |
    "$stage/opt/vesk/bin/hostkernel" --root "$stage/opt/vesk/share/vesk/rootfs" --read-only "$stage/opt/vesk/lib/vesk/sh")
expected=$(printf 'SHELL_SPAWN_OK\nVESK_ABI_SHELL_OK\n# boot-log.txt\nprojects\n# ')
[ "$out" = "$expected" ] || { printf 'installed shell printed:\n%s\n' "$out"; exit 1; }
echo "install: ok"
