#!/bin/sh
# Runs the platform tests named by a filter under a private session bus with a fresh, unlocked
# gnome-keyring, so that the Secret Service path meets a real service and never the user's own.
# Usage: with_keyring.sh <platform_test binary> <gtest filter> [activatable-only]
# With "activatable-only" no keyring is started: the bus could start one on demand (D-Bus
# activation), and the tests check that nothing asks it to.
set -eu
binary=$1
filter=$2
mode=${3:-running}

if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
    # Without them the tests skip themselves and say what is missing.
    exec "$binary" --gtest_filter="$filter"
fi

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/home" "$root/data" "$root/config" "$root/run"
chmod 700 "$root/run"

# The keyring gets a password, since gnome-keyring makes no login keyring for an empty one. It
# claims its bus name after it returns, so the tests wait for the name (without activating it).
status=0
env -u DBUS_SESSION_BUS_ADDRESS HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
    XDG_RUNTIME_DIR="$root/run" dbus-run-session -- sh -c '
        if [ "$2" != activatable-only ]; then
            printf "%s" "platform-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
            gdbus wait --session --timeout 30 org.freedesktop.secrets
        fi
        PLATFORM_TEST_BUS="$DBUS_SESSION_BUS_ADDRESS" "$0" --gtest_filter="$1"
    ' "$binary" "$filter" "$mode" || status=$?
exit "$status"
