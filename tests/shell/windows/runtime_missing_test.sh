#!/bin/sh
# The launcher under Wine, which has no WebView2 runtime: it must show the task dialog once, with
# its title, texts and OK button, and after OK end with status 101 and the fatal message on
# standard error. Runs on a display of its own (xvfb-run); keeps the screenshot, the dialog's
# texts and the launcher's standard error in OUT.
# Usage: runtime_missing_test.sh WINE-RUN PREFIX LAUNCHER.exe PROBE.exe OUT
set -u
wine_run=$1 prefix=$2 launcher=$3 probe=$4 out=$5
mkdir -p "$out"
rm -f "$out/runtime-missing-dialog.png" "$out/dialog.txt" "$out/launcher.stderr"

fail() {
    echo "FAIL: $*" >&2
    [ -n "${launcher_pid:-}" ] && kill "$launcher_pid" 2>/dev/null
    exit 1
}

"$wine_run" "$prefix" --init || fail "the Wine prefix could not be made"
"$wine_run" "$prefix" "$launcher" >/dev/null 2>"$out/launcher.stderr" &
launcher_pid=$!

"$wine_run" "$prefix" "$probe" >"$out/dialog.txt" || fail "no dialog appeared; launcher stderr: $(cat "$out/launcher.stderr")"
tr -d '\r' <"$out/dialog.txt" >"$out/dialog.txt.tmp" && mv "$out/dialog.txt.tmp" "$out/dialog.txt"
cat "$out/dialog.txt"
import -window root "$out/runtime-missing-dialog.png" || fail "no screenshot"

expect_line() {
    grep -qF -- "$1" "$out/dialog.txt" || fail "the dialog lacks: $1"
}
expect_line "windows	1"
expect_line "title	Error"
expect_line "Could not find the WebView2 Runtime.\\n\\nMake sure it is installed or download it from"
expect_line "https://developer.microsoft.com/microsoft-edge/webview2/"
expect_line "\\n\\nYou may have it installed on another user account, but it is not available for this one."
expect_line "	OK"

# The dialog as X sees it, found by its title and dismissed with Return, as a user would.
dialog=$(xdotool search --onlyvisible --name '^Error$' | head -n 1)
[ -n "$dialog" ] || fail "xdotool finds no window named Error"
xdotool windowfocus --sync "$dialog" 2>/dev/null || xdotool windowfocus "$dialog"
xdotool key --clearmodifiers Return

wait "$launcher_pid"
status=$?
launcher_pid=
[ "$status" -eq 101 ] || fail "exit status $status, not 101"
tr -d '\r' <"$out/launcher.stderr" | grep -q "^error while running tidewell launcher application: the WebView2 runtime could not be found: " ||
    fail "no fatal message on standard error: $(cat "$out/launcher.stderr")"
# Shown once: after OK the process ended instead of showing another.
[ -z "$(xdotool search --onlyvisible --name '^Error$' 2>/dev/null)" ] || fail "a dialog is still there"
echo "PASS: dialog shown once, OK pressed, exit status 101, fatal message on stderr"
