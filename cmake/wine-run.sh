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

# A wineserver that is shutting down (its last client just left) can drop a client that connects
# in that moment; Wine then says "wine client error:0: recvmsg: Connection reset by peer" before
# the program has run. Such a start is tried again, twice at most; any other failure stands.
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
for attempt in 1 2 3; do
    status=0
    # The program's standard error goes to ours and to the file; its standard output, through fd 3,
    # to sed.
    { "$wine" "$@" 2>&1 1>&3 3>&- | tee "$errors" >&2 3>&-; } 3>&1 | sed -u 's/\r$//' || status=$?
    if [ "$status" -ne 0 ] && [ "$attempt" -lt 3 ] && head -n 1 "$errors" | grep -q '^wine client error:'; then
        sleep 1
        continue
    fi
    exit "$status"
done
