#!/bin/sh
# Starts a private PulseAudio server for the sound tests, in its own folder: one null sink, and a
# microphone that plays what is written into the FIFO "microphone" there (16 kHz mono 16-bit), its
# default source. Its home, runtime folder, socket, log and process id all live there, and its
# output goes to the log so that CTest never waits on it. Ready once its socket accepts a
# connection and the microphone is the default source.
set -eu
folder="$1"
# A server an earlier start left here (a repeated run sets the fixture up again) goes first.
sh "$(dirname "$0")/stop-sound-server.sh" "$folder"
rm -rf "$folder"
mkdir -p "$folder/home" "$folder/runtime"
chmod 700 "$folder/runtime"
HOME="$folder/home" XDG_RUNTIME_DIR="$folder/runtime" \
  pulseaudio --daemonize=no -n --exit-idle-time=-1 --use-pid-file=no \
    --load="module-native-protocol-unix socket=$folder/native auth-anonymous=1" \
    --load="module-null-sink sink_name=test_sink" \
    --load="module-pipe-source source_name=test_microphone file=$folder/microphone format=s16le rate=16000 channels=1" </dev/null >"$folder/log" 2>&1 &
echo $! >"$folder/pid"
pid=$(cat "$folder/pid")
for attempt in $(seq 1 600); do
  if python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$folder/native" 2>/dev/null; then
    if HOME="$folder/home" XDG_RUNTIME_DIR="$folder/runtime" PULSE_SERVER="unix:$folder/native" \
         pactl set-default-source test_microphone >>"$folder/log" 2>&1; then
      exit 0
    fi
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "The sound server stopped before it was ready:" >&2
    cat "$folder/log" >&2
    exit 1
  fi
  sleep 0.1
done
echo "The sound server did not become ready:" >&2
cat "$folder/log" >&2
kill "$pid" 2>/dev/null || true
exit 1
