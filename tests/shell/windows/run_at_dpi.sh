#!/bin/sh
# Runs a Windows program under Wine with the system's DPI set to DPI (the user's "LogPixels", as
# the display settings write it), in the given prefix.
# Usage: run_at_dpi.sh WINE-RUN PREFIX DPI PROGRAM.exe [ARGUMENT...]
set -eu
wine_run=$1 prefix=$2 dpi=$3
shift 3
"$wine_run" "$prefix" --init
"$wine_run" "$prefix" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
exec "$wine_run" "$prefix" "$@"
