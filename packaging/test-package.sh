#!/usr/bin/env bash
# Builds the Debian package from an existing build, installs it with dpkg into a throw-away root,
# checks what it holds, runs the installed kiv (--version, a headless start and quit, then a start
# on the test desktop's sway, which has no XWayland), removes the package again and checks that
# nothing of it is left.
#   tools/with-test-services.sh packaging/test-package.sh BUILD-FOLDER SOURCE-FOLDER
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d)
kiv_pid=""
cleanup() {
  [ -n "$kiv_pid" ] && kill -KILL "$kiv_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# stop_kiv LOG WHAT: SIGTERM must end the running kiv cleanly.
stop_kiv() {
  kill -TERM "$kiv_pid"
  local status=0
  wait "$kiv_pid" || status=$?
  kiv_pid=""
  [ "$status" -eq 0 ] || { cat "$1"; fail "$2 exited with $status after SIGTERM"; }
}

# dpkg changes owners as it installs; without root privileges fakeroot pretends they were.
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v fakeroot >/dev/null || fail "fakeroot is missing: run tools/setup-debian.sh"
  as_root=(fakeroot)
fi

# --- the package, from the build as it is
(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one package, found: ${debs[*]}"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$(basename "$deb")" = "kiv_${version}_${arch}.deb" ] || fail "package file name $(basename "$deb")"
[ "$arch" = "$(dpkg --print-architecture)" ] || fail "architecture $arch"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libqt6widgets6 libqt6dbus6 libicu72 libpulse0 libatspi2.0-0 qt6-wayland; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib: $depends"
done

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/kiv ./usr/bin/kiv-transcribe \
  ./usr/share/kiv/resources/common-words-20k.txt ./usr/share/kiv/resources/sounds/activation.aif \
  ./usr/share/applications/com.kiv.Kiv.desktop ./usr/share/metainfo/com.kiv.Kiv.metainfo.xml \
  ./usr/share/icons/hicolor/scalable/apps/com.kiv.Kiv.svg ./usr/share/icons/hicolor/16x16/apps/com.kiv.Kiv.png \
  ./usr/share/icons/hicolor/48x48/apps/com.kiv.Kiv.png ./usr/share/icons/hicolor/512x512/apps/com.kiv.Kiv.png; do
  grep -qxF "$f" <<<"$contents" || fail "the package lacks $f"
done
# Nothing for developers (tools, tests, benchmarks) goes in.
extra=$(grep -E '^\./usr/bin/' <<<"$contents" | grep -vxE '\./usr/bin/(kiv|kiv-transcribe)?' || true)
[ -z "$extra" ] || fail "unexpected programs: $extra"

# --- install into a throw-away root
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
# Dependencies are the host's: the throw-away root has only this package in its database.
"${as_root[@]}" dpkg --root="$root" --log=/dev/null --force-depends --force-not-root -i "$deb" >"$work/dpkg.log" 2>&1 \
  || { cat "$work/dpkg.log"; fail "dpkg -i"; }
kiv="$root/usr/bin/kiv"
[ -x "$kiv" ] || fail "no installed kiv"

"$source/packaging/validate-metadata.sh" "$root/usr/share/applications/com.kiv.Kiv.desktop" \
  "$root/usr/share/metainfo/com.kiv.Kiv.metainfo.xml" >/dev/null || fail "validators"

# The installed programs carry no path of the source or build tree.
for program in "$kiv" "$root/usr/bin/kiv-transcribe"; do
  if grep -qaF -e "$source/" -e "$build/" "$program"; then
    fail "$program names a source or build path"
  fi
done

# --- run it: no display, fresh home and XDG folders
home="$work/home"
mkdir -p "$home" "$work/runtime"
chmod 700 "$work/runtime"
clean_env=(env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8 XDG_RUNTIME_DIR="$work/runtime"
  XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
  XDG_STATE_HOME="$home/.local/state")
out=$("${clean_env[@]}" "$kiv" --version) || fail "kiv --version exited with $?"
[ "$out" = "kiv (Kiv) $version" ] || fail "kiv --version said: $out"
# Read whole: grep -q would stop reading early, and pipefail would count kiv's broken pipe.
help=$("${clean_env[@]}" "$kiv" --help) || fail "kiv --help exited with $?"
grep -q '^Usage: kiv' <<<"$help" || fail "kiv --help said: $help"

# A headless start: it comes up (its speech engine settles, with no model and model hosts that
# refuse at once), then quits when asked, as at the end of a session.
"${clean_env[@]}" QT_QPA_PLATFORM=offscreen KIV_MODEL_HOST=http://127.0.0.1:9 KIV_HF_ENDPOINT=http://127.0.0.1:9 \
  "$kiv" >"$work/kiv.log" 2>&1 &
kiv_pid=$!
started=""
for _ in $(seq 1 300); do
  if grep -qE '^\[KIV\] (ready to dictate|speech engine after start-up)' "$work/kiv.log" 2>/dev/null; then
    started=yes
    break
  fi
  kill -0 "$kiv_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$started" ] || { cat "$work/kiv.log"; fail "the installed kiv did not start"; }
stop_kiv "$work/kiv.log" "kiv"
grep -q "asked to quit" "$work/kiv.log" || { cat "$work/kiv.log"; fail "kiv did not quit through its event loop"; }

# A Wayland session without XWayland: Kiv's windows are Wayland windows, through the Qt plugin the
# package depends on. A fresh profile opens the welcome guide, which must reach the compositor.
[ -n "${KIV_TEST_SWAY_SOCKET:-}" ] && [ -n "${KIV_TEST_SWAYSOCK:-}" ] \
  || fail "no test sway: run this under tools/with-test-services.sh"
rm -rf "$home" && mkdir -p "$home"
"${clean_env[@]}" WAYLAND_DISPLAY="$KIV_TEST_SWAY_SOCKET" XDG_SESSION_TYPE=wayland \
  KIV_MODEL_HOST=http://127.0.0.1:9 KIV_HF_ENDPOINT=http://127.0.0.1:9 "$kiv" >"$work/kiv-sway.log" 2>&1 &
kiv_pid=$!
window=""
for _ in $(seq 1 300); do
  kill -0 "$kiv_pid" 2>/dev/null || break
  if SWAYSOCK="$KIV_TEST_SWAYSOCK" swaymsg -r -t get_tree 2>/dev/null | grep -Eq "\"pid\": ?$kiv_pid[,}]"; then
    window=yes
    break
  fi
  sleep 0.1
done
grep -q "Could not find the Qt platform plugin" "$work/kiv-sway.log" && { cat "$work/kiv-sway.log"; fail "no Qt platform plugin for Wayland"; }
grep -q "Wayland session without XWayland: Kiv's windows are Wayland windows" "$work/kiv-sway.log" \
  || { cat "$work/kiv-sway.log"; fail "kiv did not take sway for a Wayland session without XWayland"; }
[ -n "$window" ] || { cat "$work/kiv-sway.log"; fail "the installed kiv showed no window on sway"; }
stop_kiv "$work/kiv-sway.log" "kiv on sway"

# --- remove it: nothing of the package may stay
"${as_root[@]}" dpkg --root="$root" --log=/dev/null --force-depends --force-not-root --purge kiv >"$work/dpkg.log" 2>&1 \
  || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
left=$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' -not -path './var/lib/dpkg' \
  -not -path './var/lib/dpkg/*')
[ -z "$left" ] || fail "left behind after removal: $left"
dpkg-query --admindir="$root/var/lib/dpkg" -W kiv >/dev/null 2>&1 && fail "kiv is still known to dpkg"
echo "kiv_${version}_${arch}.deb: installed, started (headless and on sway), quit and removed cleanly"
