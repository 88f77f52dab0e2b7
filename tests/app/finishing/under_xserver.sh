#!/bin/sh
# Runs a window test on a real X server of its own: Xvfb (1280 x 1000, or
# the size in TV_XSCREEN, such as 1600x1000; the display number chosen by
# Xvfb), the openbox window manager, a private HOME and runtime folder, no
# session bus. Exit 77 (skipped) when a tool is missing.
#   [TV_XSCREEN=<width>x<height>] under_xserver.sh <test program> [arguments...]
for tool in Xvfb openbox xdotool xprop; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool missing: scripts/install-deps.sh installs it; skipped"
        exit 77
    fi
done
screen=${TV_XSCREEN:-1280x1000}
case $screen in
    [1-9]*x[1-9]*) ;;
    *)
        echo "TV_XSCREEN must be <width>x<height>, not '$screen'"
        exit 1
        ;;
esac
work=$(mktemp -d) || exit 1
mkdir -p "$work/home/config" "$work/runtime"
chmod 700 "$work/runtime"
Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
wm=
cleanup() {
    [ -n "$wm" ] && kill "$wm" 2>/dev/null
    kill "$xvfb" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
i=0
while [ ! -s "$work/display" ] && [ $i -lt 150 ]; do sleep 0.1; i=$((i + 1)); done
if [ ! -s "$work/display" ]; then
    echo "Xvfb gave no display number"
    cat "$work/xvfb.log"
    exit 1
fi
DISPLAY=":$(tr -d '\n' <"$work/display")"
export DISPLAY
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_RUNTIME_DIR="$work/runtime"
export QT_QPA_PLATFORM=xcb
unset DBUS_SESSION_BUS_ADDRESS
# The test starts once the window manager has announced itself on the root
# window: a window shown before would be framed and moved under the test's
# feet. On a loaded machine that may take long, or openbox may end before
# it does and is started again; the test does not run without it.
announced() {
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"
}
attempt=0
while ! announced && [ $attempt -lt 3 ]; do
    if [ -n "$wm" ]; then
        kill "$wm" 2>/dev/null
        wait "$wm" 2>/dev/null
    fi
    openbox >>"$work/openbox.log" 2>&1 &
    wm=$!
    i=0
    while ! announced && kill -0 "$wm" 2>/dev/null && [ $i -lt 900 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    attempt=$((attempt + 1))
done
if ! announced; then
    echo "openbox did not come up"
    cat "$work/openbox.log"
    exit 1
fi
"$@"
