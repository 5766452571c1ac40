#!/bin/sh
# ./do run   installs what is missing, builds, and starts the shell on demo-root/
# ./do test  installs what is missing, builds, and runs every test
#
# On Debian (or a derivative) the packages that are missing are installed with apt-get,
# as root or through sudo (asked for a password once at most, and only for a required
# package); then the work is handed over to make. Optional packages never stop anything:
# what goes without them is said once.
# Package lists are split into words on purpose.
# shellcheck disable=SC2086,SC2046
set -eu
cd "$(dirname "$0")"

usage() {
    echo "usage: ./do run | test [MAKE ARGUMENTS...]"
    echo "  run   install what is missing, build, start the shell on demo-root/"
    echo "  test  install what is missing, build, run every test"
}

# What each verb needs, and what it uses when present.
REQUIRED_RUN="make cmake g++ pkg-config libunicorn-dev"
REQUIRED_TEST="$REQUIRED_RUN libgtest-dev help2man clang libclang-rt-dev"
OPTIONAL_RUN="ninja-build"
OPTIONAL_TEST="ninja-build tmux gdb python3 jq libbenchmark-dev libfuse3-dev fuse3"

what_is_skipped() {
    case $1 in
        ninja-build) echo "ninja-build: the build uses make instead, a little slower" ;;
        tmux) echo "tmux: the terminal tests are skipped" ;;
        gdb) echo "gdb: the gdb tests are skipped" ;;
        libbenchmark-dev) echo "libbenchmark-dev: no benchmarks (make bench)" ;;
        libfuse3-dev | fuse3) echo "$1: the FUSE test is skipped" ;;
        python3) echo "python3: the tests that read the JSON traces are skipped" ;;
        jq) echo "jq: the test of the trace document's jq examples is skipped" ;;
    esac
}

# Its arguments, one space between each.
words() {
    echo "$*"
}

is_installed() {
    [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

missing_of() {
    missing=
    for package in "$@"; do
        is_installed "$package" || missing="$missing $package"
    done
    echo "${missing# }"
}

# How a command can run as root here: "root" (we are), "sudo" (sudo lets us without a
# password), "ask" (sudo may let us after a password), or nothing.
root_way() {
    if [ "$(id -u)" -eq 0 ]; then
        echo root
    elif ! command -v sudo >/dev/null 2>&1; then
        :
    elif sudo -n true 2>/dev/null; then
        echo sudo
    else
        echo ask
    fi
}

# Runs a command as root, never asking for a password: after ask_password_once, sudo's
# remembered password serves.
as_root() {
    if [ "$way" = root ]; then
        "$@"
    else
        sudo -n "$@"
    fi
}

# The one password prompt of the whole install; Ctrl-C there is a refusal like any other.
ask_password_once() {
    echo "./do: to install $lacking, sudo asks for your password"
    trap : INT
    asked=0
    sudo -v || asked=1
    trap - INT
    return $asked
}

apt_install() {
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@"
}

# Nothing can be installed, for the reason given: the required packages stop ./do with
# the line that installs them, the optional ones are gone without.
cannot_install() {
    if [ -n "$lacking" ]; then
        echo "./do: packages are missing, and $1 to install them. As root:" >&2
        echo "    apt-get install $(words $lacking $wanted)" >&2
        echo "./do: then ./do $verb again" >&2
        exit 1
    fi
    echo "./do: $1 to install $wanted (as root: apt-get install $wanted)"
    report_skipped $wanted
}

# Installs the required packages that are missing, and the optional ones where it can:
# sudo asks for a password once at most, and only when a required package is missing.
install_missing() {
    lacking=$(missing_of $1)
    wanted=$(missing_of $2)
    [ -n "$lacking$wanted" ] || return 0
    if ! command -v apt-get >/dev/null 2>&1; then
        cannot_install "there is no apt-get"
        return 0
    fi
    way=$(root_way)
    case $way in
        root | sudo) ;;
        ask)
            [ -n "$lacking" ] || { cannot_install "sudo would ask for a password"; return 0; }
            ask_password_once || cannot_install "sudo did not let you"
            ;;
        *) cannot_install "you are not root and there is no sudo"; return 0 ;;
    esac
    echo "./do: installing $(words $lacking $wanted)"
    as_root apt-get update -q || echo "./do: apt-get update failed; trying with the package lists at hand" >&2
    if apt_install $lacking $wanted; then
        return 0
    fi
    if [ -n "$lacking" ] && ! apt_install $lacking; then
        echo "./do: installing the required packages failed; the line that installs them:" >&2
        echo "    apt-get install $lacking" >&2
        exit 1
    fi
    report_skipped $(missing_of $wanted)
}

report_skipped() {
    [ $# -gt 0 ] || return 0
    echo "./do: going on without optional packages:"
    for package in "$@"; do
        echo "    $(what_is_skipped "$package")"
    done
}

verb=${1:-}
[ $# -gt 0 ] && shift
case $verb in
    run) required=$REQUIRED_RUN optional=$OPTIONAL_RUN ;;
    test) required=$REQUIRED_TEST optional=$OPTIONAL_TEST ;;
    -h | --help | help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
esac
if command -v dpkg-query >/dev/null 2>&1; then
    install_missing "$required" "$optional"
elif ! command -v make >/dev/null 2>&1; then
    echo "./do: this is not a Debian system; install the packages of the README's Requirements" >&2
    echo "    (on Debian: apt-get install $required $optional), then ./do $verb again" >&2
    exit 1
fi
exec make "$verb" "$@"
