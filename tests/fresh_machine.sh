#!/usr/bin/env bash
# The README's two commands on a fresh machine: a minimal Debian 12 or 13 made with
# debootstrap, with git alone installed, the repository cloned into it, then, as the README says,
#   ./do test     every test, on both engines
#   ./do run      the shell, fed "shutdown", ends with status 0
# It also checks that an ordinary user without sudo is told the one apt-get line that
# would install what is missing, that one with sudo gets it installed and the tests pass
# for that user too, that the user's build shows warnings without stopping at them while
# the developers' (make WERROR=1) finds none with that release's compiler, and that after
# make install the README's examples work as pasted.
#
#   sudo tests/fresh_machine.sh [--release bookworm|trixie] [--keep] [--mirror URL] [--base TARBALL]
#
# Needs root (debootstrap, chroot, mounts) and Debian's package archive; not part of the
# test command. --release is the Debian release, by code name or number: bookworm (12,
# the default) or trixie (13). --keep leaves the chroot in place; --base starts from a
# tarball of a minimal Debian of that release with git made earlier
# (tar -C CHROOT -cf TARBALL .) instead of running debootstrap again.
set -euo pipefail

repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
mirror=http://deb.debian.org/debian
keep=no
base=
release=bookworm
usage() { echo "usage: $0 [--release bookworm|trixie] [--keep] [--mirror URL] [--base TARBALL]" >&2; exit 2; }
while [ $# -gt 0 ]; do
    case $1 in
        --keep) keep=yes ;;
        --mirror) mirror=$2; shift ;;
        --base) base=$2; shift ;;
        --release) release=$2; shift ;;
        *) usage ;;
    esac
    shift
done
case $release in
    bookworm | 12) release=bookworm version=12 ;;
    trixie | 13) release=trixie version=13 ;;
    *) usage ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "fresh_machine: needs root (debootstrap, chroot, mounts)" >&2; exit 2; }
[ -n "$base" ] || command -v debootstrap >/dev/null ||
    { echo "fresh_machine: needs debootstrap (apt-get install debootstrap)" >&2; exit 2; }

work=$(mktemp -d /var/tmp/fresh-machine.XXXXXX)
root=$work/root
mounted=()
cleanup() {
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
    if [ "$keep" = yes ]; then echo "fresh_machine: chroot kept at $root"; else rm -rf "$work"; fi
}
trap cleanup EXIT

step() { printf '\n== fresh_machine: %s\n' "$*"; }
fail() { printf '\n== fresh_machine: FAILED: %s\n' "$*" >&2; exit 1; }
in_root() { chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
as_user() { chroot --userspec=1000:1000 "$root" /usr/bin/env -i HOME=/home/user PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 "$@"; }

step "a minimal Debian $version ($release) with git"
mkdir -p "$root"
if [ -n "$base" ]; then
    tar -C "$root" -xf "$base"
    grep -qx "VERSION_ID=\"$version\"" "$root/etc/os-release" || fail "$base is not a Debian $version"
else
    debootstrap --variant=minbase --include=git "$release" "$root" "$mirror" >"$work/debootstrap.log" ||
        { tail -20 "$work/debootstrap.log"; fail "debootstrap"; }
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
for fs in proc dev dev/pts; do
    case $fs in
        proc) mount -t proc proc "$root/proc" ;;
        dev) mount --bind /dev "$root/dev" ;;
        dev/pts) mount --bind /dev/pts "$root/dev/pts" ;;
    esac
    mounted+=("$root/$fs")
done
mount -t tmpfs tmpfs "$root/tmp" && mounted+=("$root/tmp")
in_root useradd --create-home --uid 1000 user

step "clone the repository"
git clone --quiet --no-local "$repo" "$work/origin.git" --bare
mkdir -p "$root/srv/origin.git" && mount --bind "$work/origin.git" "$root/srv/origin.git" && mounted+=("$root/srv/origin.git")
in_root git clone --quiet /srv/origin.git /root/vesk
# The ordinary user's own copy of that clone: git refuses a repository that another user owns.
cp -a "$root/root/vesk" "$root/home/user/vesk" && chown -R 1000:1000 "$root/home/user/vesk"

step "an ordinary user without sudo: ./do run names what to install and stops"
set +e
refusal=$(as_user sh -c 'cd /home/user/vesk && ./do run' 2>&1 </dev/null)
status=$?
set -e
echo "$refusal"
[ "$status" -ne 0 ] || fail "./do run as an ordinary user without sudo succeeded"
grep -q '^    apt-get install make cmake g++ pkg-config libunicorn-dev' <<<"$refusal" ||
    fail "./do run did not print the apt-get line"

step "./do run as root, fed shutdown: it installs what running needs"
out=$(in_root sh -c 'cd /root/vesk && echo shutdown | ./do run' 2>&1) || { echo "$out" | tail -40; fail "./do run"; }
grep -q '^VESK_ABI_SHELL_OK$' <<<"$out" || { echo "$out" | tail -40; fail "the shell did not come up"; }
grep -E '^build: ' <<<"$out"
# The configure's summary is kept in its log; the screen shows only the parts not built.
summary=$(in_root cat /root/vesk/build/configure.log)
grep -q '^build: warnings: shown' <<<"$summary" || fail "a user's build takes warnings as errors"
echo "status 0; the shell printed its banner"

step "./do test as an ordinary user with sudo: it installs the rest through sudo"
in_root apt-get install -y -q sudo >/dev/null
echo 'user ALL=(ALL) NOPASSWD: ALL' >"$root/etc/sudoers.d/user" && chmod 0440 "$root/etc/sudoers.d/user"
as_user sh -c 'cd /home/user/vesk && ./do test' >"$work/user-test.log" 2>&1 </dev/null ||
    { tail -60 "$work/user-test.log"; fail "./do test as an ordinary user"; }
grep -E '^\./do: installing|tests passed|tests failed' "$work/user-test.log"

step "./do test, as root"
in_root sh -c 'cd /root/vesk && ./do test' >"$work/test.log" 2>&1 </dev/null ||
    { tail -60 "$work/test.log"; fail "./do test"; }
grep -E 'tests passed|tests failed' "$work/test.log"
grep -q '^100% tests passed' "$work/test.log" || fail "not every test passed"
grep -q 'emulated\.' "$work/test.log" && grep -q 'native\.' "$work/test.log" || fail "a test engine is missing"

step "the developers' build, warnings as errors, with this release's compiler"
in_root sh -c 'cd /root/vesk && make BUILD=build-werror WERROR=1' >"$work/werror.log" 2>&1 ||
    { grep -E -B2 -A8 'error|warning' "$work/werror.log" | head -60; fail "make WERROR=1"; }
echo "no warning"

step "make install, then the README's examples as pasted"
in_root sh -c 'cd /root/vesk && make install' >"$work/install.log" 2>&1 || { tail -30 "$work/install.log"; fail "make install"; }
in_root test -f /usr/local/share/man/man1/hostkernel.1 || fail "no man page installed"
out=$(in_root sh -c "cp -R /usr/local/share/vesk/rootfs ~/vesk-root &&
    printf 'cd /etc\nshutdown\n' | hostkernel --root ~/vesk-root --fault 'chdir:error=EACCES' --trace - /usr/local/lib/vesk/sh" 2>&1) ||
    { echo "$out"; fail "the README's first example"; }
grep -q '^chdir("/etc") = -13 EACCES (INJECTED)$' <<<"$out" || { echo "$out"; fail "the first example's trace"; }
out=$(in_root sh -c "printf 'ls -l /etc\nshutdown\n' | hostkernel --root /usr/local/share/vesk/rootfs --read-only --fault 'getdents64:when=2:error=EIO' \
           --fault 'newfstatat:path=/etc/motd:size=1099511627776' /usr/local/lib/vesk/sh" 2>&1) ||
    { echo "$out"; fail "the README's second example"; }
grep -q ' 1099511627776 motd$' <<<"$out" && grep -q '^ls read failed: -5$' <<<"$out" || { echo "$out"; fail "the second example's output"; }
echo "installed: /usr/local/bin/hostkernel, /usr/local/lib/vesk/sh, the demo root, the man page; both examples ran"

step "passed"
