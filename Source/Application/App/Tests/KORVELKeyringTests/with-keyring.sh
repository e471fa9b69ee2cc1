#!/bin/sh
# Runs a test command inside its own session bus with a Secret Service whose "login" collection
# is created and unlocked on the spot (a non-empty password needs no prompt), all in a throw-away
# home, so the tests never touch the user's keyring.
set -eu
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -p "$home/data" "$home/run"
chmod 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
unset DISPLAY
dbus-run-session -- sh -c 'printf keyring-tests | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' keyring "$@"
