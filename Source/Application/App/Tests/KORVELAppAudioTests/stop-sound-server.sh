#!/bin/sh
# Stops the private sound server that start-sound-server.sh started in this folder, by its id.
set -u
folder="$1"
if [ -f "$folder/pid" ]; then
  pid=$(cat "$folder/pid")
  kill "$pid" 2>/dev/null || true
  for attempt in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
fi
rm -rf "$folder"
exit 0
