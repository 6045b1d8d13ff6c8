#!/bin/sh
# Runs the saved-key tests against a real Secret Service: a private session bus, and an
# unlocked GNOME Keyring in a throw-away home folder. Usage: run.sh <unit_tests binary>
set -eu
bin=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- sh -c '
  printf "test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  VELMORANT_KEYRING_TEST=1 "$0" --gtest_filter="AiKeyring.*:MyDetailsKeyring.*"
' "$bin"
