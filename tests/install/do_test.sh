#!/usr/bin/env bash
# ./do's install step, with stand-ins for sudo, apt-get, dpkg-query, id and make on a PATH
# that holds nothing else but a few plain tools: no network, no real package is touched.
# Each case says who runs ./do run, what sudo allows, which packages are missing, and
# what must follow: the status, how often sudo asked for a password, what got installed,
# whether make was reached, and lines the output must hold.
#   do_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The plain tools ./do and the stand-ins use; sudo is among them only where a case has it.
mkdir "$work/tools"
for tool in sh env dirname cat grep touch; do
    ln -s "$(command -v "$tool")" "$work/tools/$tool"
done

mkdir "$work/fakes"
# id -u: the case's user id.
cat >"$work/fakes/id" <<'EOF'
#!/bin/sh
[ "$1" = -u ] && echo "$FAKE_UID"
EOF
# dpkg-query -W -f=... PACKAGE: installed when the state's list names it.
cat >"$work/fakes/dpkg-query" <<'EOF'
#!/bin/sh
for package; do :; done
grep -qx "$package" "$FAKE/installed" || exit 1
printf 'install ok installed'
EOF
# apt-get update | install OPTIONS... PACKAGE...: root only; an install takes all or
# nothing, and fails when a package is one of the state's unavailable ones.
cat >"$work/fakes/apt-get" <<'EOF'
#!/bin/sh
echo "$*" >>"$FAKE/apt.log"
[ "$FAKE_UID" = 0 ] || [ -n "${FAKE_ROOT:-}" ] || { echo "E: are you root?" >&2; exit 100; }
[ "$1" = install ] || exit 0
shift
packages=
for word; do
    case $word in -*) continue ;; esac
    ! grep -qx "$word" "$FAKE/unavailable" || { echo "E: Unable to locate package $word" >&2; exit 100; }
    packages="$packages $word"
done
for package in $packages; do echo "$package" >>"$FAKE/installed"; done
EOF
# sudo [-n] [-v | COMMAND...], as the case's FAKE_SUDO allows: nopasswd (never asks),
# accept (asks, then remembers), refuse (asks, and says no), interrupt (asks, and Ctrl-C
# comes: SIGINT to ./do as to every process of the terminal's foreground). Every prompt
# is counted.
cat >"$work/fakes/sudo" <<'EOF'
#!/bin/sh
prompt=yes
[ "$1" = -n ] && { prompt=no; shift; }
if [ "$FAKE_SUDO" != nopasswd ] && [ ! -f "$FAKE/remembered" ]; then
    [ $prompt = yes ] || { echo "sudo: a password is required" >&2; exit 1; }
    echo asked >>"$FAKE/prompts"
    [ "$FAKE_SUDO" != interrupt ] || { kill -INT "$PPID"; exit 1; }
    [ "$FAKE_SUDO" = accept ] || { echo "user is not in the sudoers file." >&2; exit 1; }
    touch "$FAKE/remembered"
fi
[ "$1" = -v ] && exit 0
FAKE_ROOT=1 exec "$@"
EOF
cat >"$work/fakes/make" <<'EOF'
#!/bin/sh
echo "$*" >>"$FAKE/make.log"
EOF
chmod +x "$work/fakes/"*

RUN_PACKAGES="make cmake g++ pkg-config libunicorn-dev ninja-build"
failures=0

# run_case NAME UID SUDO MISSING UNAVAILABLE STATUS PROMPTS MADE INSTALLED [LINE...]
#   SUDO: none, nopasswd, accept, refuse or interrupt; MISSING: the packages not installed at start;
#   MADE: yes if make run must be reached; INSTALLED: the packages installed by the end
#   among the missing ones; each LINE must be a whole line of the output.
run_case() {
    local name=$1 uid=$2 sudo_mode=$3 missing=$4 unavailable=$5 status=$6 prompts=$7 made=$8 installed=$9
    shift 9
    local state=$work/$name bin=$work/$name-bin
    mkdir "$state" "$bin"
    cp "$work/fakes/"* "$bin/"
    [ "$sudo_mode" != none ] || rm "$bin/sudo"
    : >"$state/installed"
    for package in $RUN_PACKAGES; do
        [[ " $missing " == *" $package "* ]] || echo "$package" >>"$state/installed"
    done
    # shellcheck disable=SC2086 # one package a line
    printf '%s\n' $unavailable >"$state/unavailable"
    local out got=0
    out=$(FAKE=$state FAKE_UID=$uid FAKE_SUDO=$sudo_mode PATH="$bin:$work/tools" \
        "$source_dir/do" run </dev/null 2>&1) || got=$?
    local asked=0
    [ ! -f "$state/prompts" ] || asked=$(grep -c . "$state/prompts")
    local problems=()
    [ "$got" = "$status" ] || problems+=("status $got, not $status")
    [ "$asked" = "$prompts" ] || problems+=("sudo asked for a password $asked times, not $prompts")
    if [ "$made" = yes ]; then
        grep -qx run "$state/make.log" 2>/dev/null || problems+=("make run was not reached")
    else
        [ ! -f "$state/make.log" ] || problems+=("make was reached")
    fi
    for package in $missing; do
        local want=no have=no
        [[ " $installed " != *" $package "* ]] || want=yes
        ! grep -qx "$package" "$state/installed" || have=yes
        [ "$want" = "$have" ] || problems+=("$package installed: $have, not $want")
    done
    for line; do
        grep -Fxq -- "$line" <<<"$out" || problems+=("no line: $line")
    done
    if [ ${#problems[@]} -gt 0 ]; then
        echo "FAILED $name:"
        printf '  %s\n' "${problems[@]}"
        echo "  output:"
        while IFS= read -r line; do echo "    $line"; done <<<"$out"
        failures=$((failures + 1))
    else
        echo "ok $name"
    fi
}

skipped_ninja="    ninja-build: the build uses make instead, a little slower"
#        name                uid  sudo     missing             unavailable status prompts made installed
run_case root                0    none     "cmake ninja-build" ""          0      0       yes  "cmake ninja-build" \
    "./do: installing cmake ninja-build"
run_case root_optional_only  0    none     "ninja-build"       ""          0      0       yes  "ninja-build" \
    "./do: installing ninja-build"
run_case root_optional_gone  0    none     "cmake ninja-build" "ninja-build" 0    0       yes  "cmake" \
    "./do: going on without optional packages:" "$skipped_ninja"
run_case sudo_no_prompt      1000 nopasswd "cmake ninja-build" ""          0      0       yes  "cmake ninja-build" \
    "./do: installing cmake ninja-build"
run_case sudo_password       1000 accept   "cmake ninja-build" ""          0      1       yes  "cmake ninja-build" \
    "./do: to install cmake, sudo asks for your password"
run_case sudo_refused        1000 refuse   "cmake ninja-build" ""          1      1       no   "" \
    "    apt-get install cmake ninja-build"
run_case sudo_interrupted    1000 interrupt "cmake ninja-build" ""         1      1       no   "" \
    "    apt-get install cmake ninja-build"
run_case sudo_optional_only  1000 refuse   "ninja-build"       ""          0      0       yes  "" \
    "./do: sudo would ask for a password to install ninja-build (as root: apt-get install ninja-build)" \
    "./do: going on without optional packages:" "$skipped_ninja"
run_case no_way_required     1000 none     "g++ ninja-build"   ""          1      0       no   "" \
    "./do: packages are missing, and you are not root and there is no sudo to install them. As root:" \
    "    apt-get install g++ ninja-build"
run_case no_way_optional     1000 none     "ninja-build"       ""          0      0       yes  "" \
    "./do: going on without optional packages:" "$skipped_ninja"
run_case nothing_missing     1000 refuse   ""                  ""          0      0       yes  ""

[ "$failures" -eq 0 ] || { echo "$failures cases failed"; exit 1; }
echo "do: ok"
