#!/usr/bin/env bash
# Runs a command with private test services: an X server (Xvfb), a D-Bus session bus with the
# accessibility bus, a private system bus, a PulseAudio daemon whose default source is a pipe ("mic") and whose
# default sink is a null sink, two headless Wayland compositors (sway; mutter with XWayland) and, on a bus of its
# own, the desktop-portal front end with the test back ends of tests/portals. Everything is stopped when the
# command ends.
#
# Each service is waited for until it answers, at most KIV_SERVICES_TIMEOUT seconds (default 120,
# a limit for a loaded machine, not an expected time). A service that dies or does not answer in
# time stops the run with its name and the end of its log, before any test starts.
set -uo pipefail

# session_bus_config SERVICE_DIR [ADDRESS]: the system's session bus configuration, activating only
# the services in SERVICE_DIR, listening on ADDRESS when given.
session_bus_config() {
  local listen=()
  [ -n "${2:-}" ] && listen=(-e "s|<listen>[^<]*</listen>|<listen>$2</listen>|")
  sed -e "s|<standard_session_servicedirs */>|<servicedir>$1</servicedir>|" "${listen[@]}" \
    /usr/share/dbus-1/session.conf
}

if [ -z "${KIV_SERVICES_INNER:-}" ]; then
  export KIV_SERVICES_INNER=1
  command -v dbus-run-session >/dev/null || { echo "with-test-services: dbus-run-session is missing (dbus)" >&2; exit 1; }
  # The private session bus starts only the services we allow: the desktop's portals, activated by
  # any toolkit that asks, would take names the tests stand in for and mount into the runtime folder.
  # A test that wants a portal starts it itself.
  KIV_SESSION_BUS_DIR=$(mktemp -d /tmp/kiv-session-bus-XXXXXX)
  export KIV_SESSION_BUS_DIR
  mkdir -p "$KIV_SESSION_BUS_DIR/services"
  for service in /usr/share/dbus-1/services/*.service; do
    case "$(basename "$service")" in
      org.freedesktop.portal.*|org.freedesktop.impl.portal.*) ;;
      *) [ -e "$service" ] && cp "$service" "$KIV_SESSION_BUS_DIR/services/" ;;
    esac
  done
  session_bus_config "$KIV_SESSION_BUS_DIR/services" > "$KIV_SESSION_BUS_DIR/session.conf"
  dbus-run-session --config-file="$KIV_SESSION_BUS_DIR/session.conf" -- "$0" "$@"
  status=$?
  rm -rf "$KIV_SESSION_BUS_DIR"
  exit "$status"
fi

timeout_s=${KIV_SERVICES_TIMEOUT:-120}
# The test desktop is X11; the Wayland compositors below are reached only by the tests that ask.
unset WAYLAND_DISPLAY XDG_SESSION_TYPE
runtime=$(mktemp -d /tmp/kiv-services-XXXXXX)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime"
pids=()
cleanup_dirs=("$runtime")
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "${cleanup_dirs[@]}"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {  # service, reason, [log]
  echo "with-test-services: $1 $2" >&2
  if [ -n "${3:-}" ] && [ -s "$3" ]; then
    echo "--- end of the $1 log ($3) ---" >&2
    tail -n 20 "$3" >&2
  fi
  exit 1
}

# wait_for SERVICE PID LOG COMMAND...: polls COMMAND until it succeeds; fails when the service's
# process PID has ended or the deadline has passed.
wait_for() {
  local service=$1 pid=$2 log=$3
  shift 3
  local deadline=$((SECONDS + timeout_s))
  until "$@" >/dev/null 2>&1; do
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      fail "$service" "exited before it answered" "$log"
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      fail "$service" "did not answer within ${timeout_s} s" "$log"
    fi
    sleep 0.1
  done
}

need() { command -v "$1" >/dev/null || fail "$2" "cannot start: $1 is missing (tools/setup-debian.sh installs it)"; }
need Xvfb "X server"
need xdpyinfo "X server"
need gdbus "D-Bus"
need dbus-daemon "system bus"
need pulseaudio "sound server"
need pactl "sound server"
need sway "Wayland compositor (sway)"
need swaymsg "Wayland compositor (sway)"
[ -x /usr/libexec/xdg-desktop-portal ] || fail "desktop portal" "cannot start: /usr/libexec/xdg-desktop-portal is missing (xdg-desktop-portal)"
[ -x /usr/libexec/at-spi-bus-launcher ] || fail "accessibility bus" "cannot start: /usr/libexec/at-spi-bus-launcher is missing (at-spi2-core)"

# Session bus (from dbus-run-session)
wait_for "session bus" "" "" gdbus call --session --dest org.freedesktop.DBus \
  --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.GetId

# Display. Xvfb writes its number to -displayfd once it accepts clients. Left to choose, it walks
# up from :0 and takes over any display whose lock names a process it cannot see, which is every
# live display of a container sharing /tmp; so it is given a number from a wide range that has no
# socket and no lock, and another one if it cannot take it. -noreset: by default the server
# starts over whenever its last client leaves, which can fall between two tests.
display_known() { grep -q '^[0-9][0-9]*$' "$runtime/display"; }
xvfb=
for _ in $(seq 20); do
  n=$((1000 + (RANDOM * 32768 + RANDOM) % 59000))
  { [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; } && continue
  : >"$runtime/display"
  Xvfb ":$n" -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$runtime/display" >"$runtime/xvfb.log" 2>&1 &
  candidate=$!
  deadline=$((SECONDS + timeout_s))
  until display_known || ! kill -0 "$candidate" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.1; done
  if display_known; then
    xvfb=$candidate
    pids+=("$xvfb")
    break
  fi
  kill "$candidate" 2>/dev/null
  wait "$candidate" 2>/dev/null
  [ "$SECONDS" -ge "$deadline" ] && fail "X server (Xvfb)" "did not answer within ${timeout_s} s" "$runtime/xvfb.log"
done
[ -n "$xvfb" ] || fail "X server (Xvfb)" "found no free display" "$runtime/xvfb.log"
export DISPLAY=":$(head -n 1 "$runtime/display")"
echo "with-test-services: X server on $DISPLAY" >&2
# Services the session bus starts on demand get this run's display and runtime folder, not the
# defaults every run on the machine shares (such as ~/.cache/at-spi/bus).
dbus-update-activation-environment DISPLAY XDG_RUNTIME_DIR \
  || fail "session bus" "did not take the activation environment"
wait_for "X server (Xvfb on $DISPLAY)" "$xvfb" "$runtime/xvfb.log" xdpyinfo

# Accessibility bus. Nothing may ask for org.a11y.Bus before this launcher owns the name: the
# session bus would start a second launcher, and the one that loses the name takes its bus away
# (and the X property naming it) while clients may already use it.
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$runtime/at-spi.log" 2>&1 &
pids+=($!)
atspi=$!
a11y_name_owned() {
  [ "$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.a11y.Bus)" = "(true,)" ]
}
wait_for "accessibility bus (at-spi-bus-launcher)" "$atspi" "$runtime/at-spi.log" a11y_name_owned
wait_for "accessibility bus (at-spi-bus-launcher)" "$atspi" "$runtime/at-spi.log" \
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
  --method org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<true>'
a11y_bus_answers() {
  local address
  address=$(gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress) || return 1
  address=${address#\(\'}
  address=${address%\',)}
  [ -n "$address" ] && gdbus call --address "$address" --dest org.freedesktop.DBus \
    --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.GetId
}
wait_for "accessibility bus (at-spi-bus-launcher)" "$atspi" "$runtime/at-spi.log" a11y_bus_answers

# A private system bus, empty until a test puts a mock service (NetworkManager) on it. libdbus
# reads the address once per process, so it is set before any test connects to a bus.
dbus-daemon --config-file=/usr/share/dbus-1/session.conf --nofork --nopidfile \
  --address="unix:path=$runtime/system_bus_socket" >"$runtime/system-bus.log" 2>&1 &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$runtime/system_bus_socket"
wait_for "private system bus" "$!" "$runtime/system-bus.log" gdbus call --address "$DBUS_SYSTEM_BUS_ADDRESS" \
  --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.GetId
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
pulse=$!
wait_for "sound server (PulseAudio)" "$pulse" "$runtime/pulse.log" pactl info
sound_devices_ready() {
  local sources sinks
  sources=$(pactl list short sources) || return 1
  sinks=$(pactl list short sinks) || return 1
  for name in mic mic16k mic44k micbt; do
    grep -q "^[0-9]*[[:space:]]$name[[:space:]]" <<<"$sources" || return 1
    [ -p "$runtime/$name.fifo" ] || return 1
  done
  grep -q "^[0-9]*[[:space:]]out[[:space:]]" <<<"$sinks"
}
wait_for "sound server pipe sources (mic, mic16k, mic44k, micbt) and sink" "$pulse" "$runtime/pulse.log" sound_devices_ready
defaults_set() {
  pactl set-default-source mic && pactl set-default-sink out \
    && [ "$(pactl get-default-source)" = mic ] && [ "$(pactl get-default-sink)" = out ]
}
wait_for "sound server defaults (source mic, sink out)" "$pulse" "$runtime/pulse.log" defaults_set
# Tests move XDG_RUNTIME_DIR into their own temp home; the server address must survive that.
export PULSE_SERVER="unix:$runtime/pulse/native"

# A headless wlroots compositor. It is not the session's display: clients reach it by setting
# WAYLAND_DISPLAY to KIV_TEST_SWAY_SOCKET (an absolute path, so a test's own XDG_RUNTIME_DIR does
# not matter). sway refuses to run as root, so under root it runs as nobody, in a runtime folder of
# its own; root clients can still open its socket.
sway_dir=$(mktemp -d /tmp/kiv-sway-XXXXXX)
cleanup_dirs+=("$sway_dir")
mkdir -p "$sway_dir/run"
chmod 755 "$sway_dir"
chmod 700 "$sway_dir/run"
cat > "$sway_dir/config" <<'SWAYCONF'
output HEADLESS-1 resolution 1280x800
xwayland disable
SWAYCONF
as_compositor_user=()
if [ "$(id -u)" = 0 ]; then
  chown 65534:65534 "$sway_dir/run"
  as_compositor_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
"${as_compositor_user[@]}" env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
  HOME="$sway_dir" XDG_RUNTIME_DIR="$sway_dir/run" \
  WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  sway -c "$sway_dir/config" >"$runtime/sway.log" 2>&1 &
sway=$!
pids+=("$sway")
sway_ready() {
  local socket
  socket=$(ls "$sway_dir/run"/wayland-* 2>/dev/null | grep -v '\.lock$' | head -n 1)
  [ -n "$socket" ] || return 1
  local ipc
  ipc=$(ls "$sway_dir/run"/sway-ipc.*.sock 2>/dev/null | head -n 1)
  [ -n "$ipc" ] && SWAYSOCK="$ipc" swaymsg -t get_outputs >/dev/null
}
wait_for "Wayland compositor (sway)" "$sway" "$runtime/sway.log" sway_ready
KIV_TEST_SWAY_SOCKET=$(ls "$sway_dir/run"/wayland-* | grep -v '\.lock$' | head -n 1)
KIV_TEST_SWAYSOCK=$(ls "$sway_dir/run"/sway-ipc.*.sock | head -n 1)
export KIV_TEST_SWAY_SOCKET KIV_TEST_SWAYSOCK

# The desktop-portal front end (xdg-desktop-portal) for the desktop "kiv-test", whose back ends are
# named by the .portal files in tests/portals and started by the tests that use them. It has a bus
# of its own (KIV_TEST_PORTAL_BUS): on the session bus it would take the portal's name from the
# tests that stand in for it. That bus starts nothing but the front end, with the same settings, so
# a front end a test stopped comes back when the next call asks for it.
KIV_TEST_PORTAL_DIR=$(cd "$(dirname "$0")/../tests/portals" && pwd) \
  || fail "desktop portal" "cannot start: tests/portals is missing"
KIV_TEST_PORTAL_DESKTOP=kiv-test
portal_bus_dir="$runtime/portal-bus"
mkdir -p "$portal_bus_dir/services"
KIV_TEST_PORTAL_BUS="unix:path=$portal_bus_dir/socket"
export KIV_TEST_PORTAL_DIR KIV_TEST_PORTAL_DESKTOP KIV_TEST_PORTAL_BUS
cat > "$portal_bus_dir/services/org.freedesktop.portal.Desktop.service" <<'SERVICE'
[D-BUS Service]
Name=org.freedesktop.portal.Desktop
Exec=/usr/libexec/xdg-desktop-portal
SERVICE
session_bus_config "$portal_bus_dir/services" "$KIV_TEST_PORTAL_BUS" > "$portal_bus_dir/bus.conf"
DBUS_SESSION_BUS_ADDRESS="$KIV_TEST_PORTAL_BUS" XDG_DESKTOP_PORTAL_DIR="$KIV_TEST_PORTAL_DIR" \
  XDG_CURRENT_DESKTOP="$KIV_TEST_PORTAL_DESKTOP" \
  dbus-daemon --config-file="$portal_bus_dir/bus.conf" --nofork --nopidfile >"$runtime/portal-bus.log" 2>&1 &
portal_bus=$!
pids+=("$portal_bus")
wait_for "portal bus" "$portal_bus" "$runtime/portal-bus.log" gdbus call --address "$KIV_TEST_PORTAL_BUS" \
  --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.GetId
# Asking the front end for its version has the bus start it.
portal_offers_shortcuts() {
  gdbus call --address "$KIV_TEST_PORTAL_BUS" --dest org.freedesktop.portal.Desktop \
    --object-path /org/freedesktop/portal/desktop \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.portal.GlobalShortcuts version
}
wait_for "desktop portal (xdg-desktop-portal on the portal bus)" "$portal_bus" "$runtime/portal-bus.log" \
  portal_offers_shortcuts

# A headless GNOME compositor (mutter), which like a real GNOME offers neither data-control nor a
# virtual keyboard but serves its own remote-desktop API (org.gnome.Mutter.RemoteDesktop) on the
# session bus, and runs XWayland, whose clipboard it shares with its Wayland clients. It runs as
# root too, in a runtime folder and home of its own; clients reach it by setting WAYLAND_DISPLAY to
# KIV_TEST_MUTTER_SOCKET (an absolute path), X11 clients by setting DISPLAY and XAUTHORITY to
# KIV_TEST_MUTTER_X11_DISPLAY and KIV_TEST_MUTTER_XAUTHORITY.
need mutter "Wayland compositor (mutter)"
need Xwayland "XWayland (xwayland)"
mutter_dir=$(mktemp -d /tmp/kiv-mutter-XXXXXX)
cleanup_dirs+=("$mutter_dir")
mkdir -p "$mutter_dir/run"
chmod 700 "$mutter_dir/run"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$mutter_dir" XDG_RUNTIME_DIR="$mutter_dir/run" \
  XDG_CONFIG_HOME="$mutter_dir/config" GSETTINGS_BACKEND=memory \
  mutter --headless --wayland --virtual-monitor 1280x800 >"$runtime/mutter.log" 2>&1 &
mutter=$!
pids+=("$mutter")
mutter_ready() {
  ls "$mutter_dir/run"/wayland-* 2>/dev/null | grep -qv '\.lock$' || return 1
  gdbus introspect --session --dest org.gnome.Mutter.RemoteDesktop --object-path /org/gnome/Mutter/RemoteDesktop
}
wait_for "Wayland compositor (mutter)" "$mutter" "$runtime/mutter.log" mutter_ready
KIV_TEST_MUTTER_SOCKET=$(ls "$mutter_dir/run"/wayland-* | grep -v '\.lock$' | head -n 1)
export KIV_TEST_MUTTER_SOCKET
# Mutter names its XWayland display in its log and keeps the display's key beside its socket.
mutter_x11_known() {
  KIV_TEST_MUTTER_X11_DISPLAY=$(grep -o 'Using public X11 display :[0-9]*' "$runtime/mutter.log" | grep -o ':[0-9]*$')
  KIV_TEST_MUTTER_XAUTHORITY=$(ls "$mutter_dir/run"/.mutter-Xwaylandauth.* 2>/dev/null | head -n 1)
  [ -n "$KIV_TEST_MUTTER_X11_DISPLAY" ] && [ -n "$KIV_TEST_MUTTER_XAUTHORITY" ] \
    && DISPLAY="$KIV_TEST_MUTTER_X11_DISPLAY" XAUTHORITY="$KIV_TEST_MUTTER_XAUTHORITY" xdpyinfo
}
wait_for "XWayland of the Wayland compositor (mutter)" "$mutter" "$runtime/mutter.log" mutter_x11_known
mutter_x11_known >/dev/null 2>&1
export KIV_TEST_MUTTER_X11_DISPLAY KIV_TEST_MUTTER_XAUTHORITY

"$@"
