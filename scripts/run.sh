#!/usr/bin/env bash
# Runs the launcher against the stand-in launcher server: installs what is missing, builds the
# launcher, the stand-in server and the demo build (Debug), starts the server on 127.0.0.1:8080
# with its demo account and demo build, opens the launcher window, and stops the server when the
# window is closed.
#
#   ./scripts/run.sh          needs a display ($DISPLAY or $WAYLAND_DISPLAY)
#   ./scripts/run.sh --xvfb   no display at hand: runs the window on a virtual X display (Xvfb)
#                             that nobody sees; useful only to check that everything starts
#
# Sign in with the demo account: user name "player" (or "player@example.com"), password "ember".
# The launcher keeps its files in your own data folder (~/.local/share/com.fernhollow.mistvalelauncher);
# the server's request log is build/dev/run/devserver.log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

use_xvfb=no
for argument in "$@"; do
    case "$argument" in
        --xvfb) use_xvfb=yes ;;
        -h | --help)
            sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
            exit 0
            ;;
        *)
            echo "run: unknown argument $argument (try --help)" >&2
            exit 2
            ;;
    esac
done

if [ "$use_xvfb" = no ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    cat >&2 <<'EOF'
run: there is no display: neither DISPLAY nor WAYLAND_DISPLAY is set, so the launcher window
cannot open. Run this from a desktop session, or run
    ./scripts/run.sh --xvfb
to start it on a virtual X display (Xvfb) where the window runs but cannot be seen.
EOF
    exit 1
fi

port_is_busy() {
    # bash's /dev/tcp connects when something listens; the subshell closes the socket again.
    (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null
}
if port_is_busy; then
    echo "run: port 8080 on 127.0.0.1 is already in use; the launcher talks to the server there." >&2
    echo "run: stop whatever listens on it first (for example: ss -ltnp 'sport = :8080')." >&2
    exit 1
fi

./scripts/setup.sh

build=build/dev
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)" --target tidewell-launcher launcher-devserver devserver_demo_build

mkdir -p "$build/run"
server_log="$build/run/devserver.log"
server_out="$build/run/devserver.out"
: >"$server_out"
"$build/devserver/launcher-devserver" --config devserver/demo-config.json \
    --build "$build/devserver/demo-build" --port 8080 --log "$server_log" >"$server_out" 2>&1 &
server_pid=$!
xvfb_pid=
stop_children() {
    kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null; fi
    return 0
}
trap stop_children EXIT
trap 'exit 130' INT TERM

# The server prints "listening on 127.0.0.1:8080" once it accepts connections.
for _ in $(seq 100); do
    grep -q '^listening on ' "$server_out" && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
        echo "run: the stand-in server did not start:" >&2
        cat "$server_out" >&2
        exit 1
    fi
    sleep 0.1
done
if ! grep -q '^listening on ' "$server_out"; then
    echo "run: the stand-in server did not report that it listens within 10 seconds" >&2
    exit 1
fi
echo "run: stand-in server on http://127.0.0.1:8080 (request log: $server_log)"
echo "run: sign in as \"player\" with the password \"ember\""

if [ "$use_xvfb" = yes ]; then
    display_file=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [ -s "$display_file" ] && break
        sleep 0.1
    done
    number=$(cat "$display_file")
    rm -f "$display_file"
    [ -n "$number" ] || { echo "run: Xvfb did not start" >&2; exit 1; }
    export DISPLAY=":$number"
    unset WAYLAND_DISPLAY
    echo "run: the window runs on the virtual display $DISPLAY (see it with: import -display $DISPLAY -window root shot.png)"
fi

status=0
"$build/shell/tidewell-launcher" || status=$?
echo "run: the launcher ended with status $status; stopping the stand-in server"
exit "$status"
