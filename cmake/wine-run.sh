#!/usr/bin/env bash
# Runs a Windows program under Wine in the given private prefix, creating the prefix on first use.
# Usage: wine-run.sh PREFIX PROGRAM.exe [ARGUMENT...]
#        wine-run.sh PREFIX --init      only creates the prefix
# The prefix is throw-away (delete the folder to start afresh). It is made without the Mono and
# Gecko install prompts and without a display; Wine's debug channels stay quiet. The program's
# standard output loses the carriage returns of its text-mode line ends, so that readers on this
# side (CTest's listing of the test cases) see plain lines; the exit status is the program's.
set -euo pipefail
prefix=${1:?usage: wine-run.sh PREFIX PROGRAM [ARGUMENT...]}
shift
wine=${LAUNCHER_WINE:-/usr/lib/wine/wine64}
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all

if [ ! -f "$prefix/.ready" ]; then
    mkdir -p "$prefix"
    (
        flock 9
        if [ ! -f "$prefix/.ready" ]; then
            env -u DISPLAY -u WAYLAND_DISPLAY WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot -i >/dev/null 2>&1
            wineserver=$(dirname "$wine")/wineserver
            [ -x "$wineserver" ] || wineserver=wineserver
            "$wineserver" -w
            touch "$prefix/.ready"
        fi
    ) 9>"$prefix.lock"
fi
[ "${1:-}" = --init ] && exit 0
"$wine" "$@" | sed -u 's/\r$//'
