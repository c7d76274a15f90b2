#!/usr/bin/env bash
# Runs a command with private test services: an X server (Xvfb), a D-Bus session bus with the
# accessibility bus, a private system bus, and a PulseAudio daemon whose default source is a pipe ("mic") and whose
# default sink is a null sink. Everything is stopped when the command ends.
set -uo pipefail

if [ -z "${KIV_SERVICES_INNER:-}" ]; then
  export KIV_SERVICES_INNER=1
  exec dbus-run-session -- "$0" "$@"
fi

runtime=$(mktemp -d /tmp/kiv-services-XXXXXX)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$runtime"
}
trap cleanup EXIT

# Display
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY="$display"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# Accessibility bus
if [ -x /usr/libexec/at-spi-bus-launcher ]; then
  /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
      --method org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<true>' >/dev/null 2>&1 && break
    sleep 0.1
  done
fi

# A private system bus, empty until a test puts a mock service (NetworkManager) on it. libdbus
# reads the address once per process, so it is set before any test connects to a bus.
dbus-daemon --config-file=/usr/share/dbus-1/session.conf --nofork --nopidfile \
  --address="unix:path=$runtime/system_bus_socket" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$runtime/system_bus_socket" ] && break; sleep 0.1; done
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$runtime/system_bus_socket"
export KIV_TEST_PRIVATE_SYSTEM_BUS=1

# Sound server with pipe sources standing in for microphones
export KIV_TEST_MIC_FIFO="$runtime/mic.fifo"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-level=error --disallow-exit \
  -L module-native-protocol-unix -L "module-null-sink sink_name=out" \
  -L "module-pipe-source source_name=mic file=$runtime/mic.fifo format=s16le rate=48000 channels=1" \
  -L "module-pipe-source source_name=mic16k file=$runtime/mic16k.fifo format=s16le rate=16000 channels=1" \
  -L "module-pipe-source source_name=mic44k file=$runtime/mic44k.fifo format=s16le rate=44100 channels=1" \
  -L "module-pipe-source source_name=micbt file=$runtime/micbt.fifo format=s16le rate=48000 channels=1 source_properties=device.bus=bluetooth" \
  >"$runtime/pulse.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-source mic >/dev/null 2>&1
pactl set-default-sink out >/dev/null 2>&1
# Tests move XDG_RUNTIME_DIR into their own temp home; the server address must survive that.
export PULSE_SERVER="unix:$runtime/pulse/native"

"$@"
