#!/usr/bin/env bash
# The Debian package under a real systemd: a clean Debian 12 root made with debootstrap (once,
# then kept in the build folder), systemd booted as PID 1 of that root in PID and mount
# namespaces of its own, the package installed with dpkg, and the service driven through
# systemctl with the fake dongle standing in for libusb. The unit runs as shipped, every
# restriction on; drop-ins add only the fake dongle and a shorter watchdog.
#   check_systemd.sh BUILD_DIR FAKE_LIBUSB IQGEN
# QUILLABY_DEBIAN_MIRROR overrides the mirror debootstrap uses.
set -euo pipefail
build=$(cd "$1" && pwd)
fakeLibusb=$2
iqgen=$3
mirror=${QUILLABY_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=$build/systemd-root
root=$cache/run
# What the test machine's drop-in shortens, so that a watchdog restart takes seconds, not
# half a minute; everything else keeps the shipped values.
watchdogSec=10
restartSec=5

skip() {
  echo "SKIPPED: $*"
  exit 77
}
started=$SECONDS
phase() { printf '[%4d s] %s\n' $((SECONDS - started)) "$*"; }

[ "$(id -u)" -eq 0 ] || skip "booting systemd in a root of its own needs root (debootstrap, unshare, chroot)"
missing=()
for tool in debootstrap unshare nsenter chroot cpack dpkg-deb; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[ ${#missing[@]} -eq 0 ] || skip "needs ${missing[*]} (scripts/setup-deps.sh installs them)"
unshare -pfm --mount-proc true 2>/dev/null || skip "unshare of PID and mount namespaces is not permitted here"

work=$(mktemp -d)
spid=""
upid=""
shutdown_root() {
  if [ -n "$upid" ]; then
    # Killing PID 1 of the namespace ends every process in it, and the mounts with them.
    [ -n "$spid" ] && kill -KILL "$spid" 2>/dev/null
    # Before systemd is known, ending unshare ends its child (--kill-child).
    kill -KILL "$upid" 2>/dev/null
    wait "$upid" 2>/dev/null || true
    upid=""
    spid=""
    rm -f "$cache/run.pid"
  fi
}
trap 'shutdown_root; rm -rf "$work"' EXIT

# Runs a command inside the booted root, as root, with a plain environment.
sc() { nsenter -t "$spid" -m -p -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SYSTEMD_COLORS=0 "$@"; }
prop() { sc systemctl show quillaby.service -p "$1" --value; }
dump() {
  if [ -n "$spid" ]; then
    echo "--- systemctl status"
    sc systemctl status --no-pager -l quillaby.service 2>&1 | tail -n 20 || true
    echo "--- journal of the service"
    sc journalctl --no-pager -u quillaby.service 2>&1 | tail -n 60 || true
  fi
}
fail() {
  echo "FAILED: $*"
  dump
  exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# --- The package, as a user would install it.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "cpack"
fi
debs=("$work"/out/quillaby_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one quillaby_*.deb, found: ${debs[*]}"
deb=${debs[0]}
phase "built $(basename "$deb")"

# --- The Debian 12 root: made once with the package's dependencies and systemd, kept
# unbooted as a pristine copy, and copied afresh for every run.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/[(|].*//; s/[[:space:]]//g' | sed '/^$/d' | LC_ALL=C sort -u | paste -sd, -)
include="systemd,$depends"
stamp="bookworm $mirror $include"
if [ ! -f "$cache/pristine.stamp" ] || [ "$(cat "$cache/pristine.stamp")" != "$stamp" ]; then
  phase "making the Debian 12 root with debootstrap (once per build folder)"
  rm -rf "$cache/pristine" "$cache/pristine.tmp" "$cache/pristine.stamp"
  mkdir -p "$cache"
  if ! debootstrap --variant=minbase --include="$include" bookworm "$cache/pristine.tmp" "$mirror" \
      >"$cache/debootstrap.log" 2>&1; then
    tail -n 20 "$cache/debootstrap.log"
    if grep -q "Failed getting release file\|Failed getting release signature file" "$cache/debootstrap.log"; then
      rm -rf "$cache/pristine.tmp"
      skip "the Debian mirror $mirror cannot be reached to make the root"
    fi
    fail "debootstrap (log in $cache/debootstrap.log)"
  fi
  rm -f "$cache"/pristine.tmp/var/cache/apt/archives/*.deb
  mv "$cache/pristine.tmp" "$cache/pristine"
  echo "$stamp" >"$cache/pristine.stamp"
  phase "root made"
fi

# A run that was killed may have left its systemd behind, still using the old copy.
if [ -f "$cache/run.pid" ]; then
  old=$(cat "$cache/run.pid")
  if [ "$(readlink "/proc/$old/root" 2>/dev/null)" = "$root" ]; then
    kill -KILL "$old" 2>/dev/null || true
    for _ in $(seq 50); do [ -e "/proc/$old" ] || break; sleep 0.1; done
  fi
  rm -f "$cache/run.pid"
fi
rm -rf "$root"
cp -a "$cache/pristine" "$root"
phase "fresh copy of the root"

# --- The fake dongle inside the root: the fake libusb and a recording of four meters.
mkdir -p "$root/opt/quillaby-test/lib"
cp "$(readlink -f "$fakeLibusb")" "$root/opt/quillaby-test/lib/libusb-1.0.so.0"
"$iqgen" -m SCM:50000000:7:123456 -m SCM+:2147483648:7:4294967295 \
  -m IDM:4294967295:0x12:2147483649 -m R900:1234567890:42:987654 \
  --snr 25 --seed 8 -o "$root/opt/quillaby-test/meters.cu8" --manifest "$work/manifest" ||
  fail "quillaby-iqgen"
meters=(50000000 2147483648 4294967295 1234567890)
cp "$deb" "$root/root/quillaby.deb"

# A port nobody listens on here, for the API; another for the weather services that must
# not be reached from a test.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    ss -Htln "sport = :$p" | grep -q . || { echo "$p"; return; }
  done
}
port=$(free_port)
closed=$(free_port)

dropins=$root/etc/systemd/system/quillaby.service.d
mkdir -p "$dropins"
cat >"$dropins/test-dongle.conf" <<EOF
# The fake dongle in place of libusb, paced like a real one.
[Service]
Environment=LD_LIBRARY_PATH=/opt/quillaby-test/lib
Environment=QUILLABY_FAKE_USB_IQ=/opt/quillaby-test/meters.cu8 QUILLABY_FAKE_USB_RATE=realtime
Environment="QUILLABY_OPTIONS=--port $port"
Environment=QUILLABY_GEOIP_URL=http://127.0.0.1:$closed QUILLABY_NOAA_URL=http://127.0.0.1:$closed
Environment=QUILLABY_OPEN_METEO_URL=http://127.0.0.1:$closed QUILLABY_OPEN_METEO_ARCHIVE_URL=http://127.0.0.1:$closed
EOF
cat >"$dropins/test-timing.conf" <<EOF
# Shorter than shipped so that the watchdog test takes seconds; the server pings at half
# of whatever systemd asks for. No core file of the aborted process in the data folder.
[Service]
WatchdogSec=$watchdogSec
LimitCORE=0
EOF

# --- Boot. The root is bind-mounted onto itself first: systemd sets up the mount namespace
# of a service (PrivateTmp, ProtectSystem and the like) only when its root is a mount point,
# and fails with 226/NAMESPACE in a plain chroot.
unshare -pfm --mount-proc --kill-child=SIGKILL \
  sh -c 'mount --bind "$1" "$1" && exec chroot "$1" env -i container=other /lib/systemd/systemd --system' \
  boot "$root" </dev/null >"$work/boot.log" 2>&1 &
upid=$!
forked() { grep -q . "/proc/$upid/task/$upid/children"; }
wait_for 20 forked || fail "systemd did not start"
spid=$(cat "/proc/$upid/task/$upid/children")
spid=${spid%% *}
echo "$spid" >"$cache/run.pid"
chrooted() { [ "$(readlink "/proc/$spid/root")" = "$root" ]; }
listening() { sc test -S /run/systemd/private; }
wait_for 20 chrooted || fail "systemd did not start in the root"
wait_for 60 listening || fail "systemd does not listen on its private socket"
state=$(timeout 120 nsenter -t "$spid" -m -p -r -w systemctl is-system-running --wait 2>&1) || true
case "$state" in
  running | degraded) ;;
  *)
    tail -n 30 "$work/boot.log"
    fail "systemd did not finish booting: $state"
    ;;
esac
phase "systemd booted ($state)"

# --- Install: the user and the unit are there, enabled but not started.
sc dpkg -i /root/quillaby.deb >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  fail "dpkg -i"
}
if grep -i "warn" "$work/install.log"; then
  fail "installing printed a warning"
fi
sc id -nG quillaby | tr ' ' '\n' | grep -qx plugdev || fail "the quillaby user is not in plugdev"
[ "$(sc systemctl is-enabled quillaby.service)" = enabled ] || fail "the service is not enabled after install"
[ "$(prop ActiveState)" = inactive ] || fail "installing started the service"
phase "package installed"

# --- Start: systemctl start returns once the server has sent READY=1.
[ "$(prop Type)" = notify ] || fail "the unit is not Type=notify"
sc timeout 90 systemctl start quillaby.service || fail "systemctl start"
[ "$(prop ActiveState)/$(prop SubState)" = active/running ] || fail "not active after start"
status="radio: listening on 912.6 MHz"
[ "$(prop StatusText)" = "$status" ] || fail "status text '$(prop StatusText)', expected '$status'"
status_text=$(sc systemctl status --no-pager quillaby.service)
grep -qF "Status: \"$status\"" <<<"$status_text" || fail "systemctl status shows no status line"
# The restrictions are in force on the running server, not only written in the unit.
procStatus=$(sc cat "/proc/$(prop MainPID)/status")
for want in "Seccomp:	2" "NoNewPrivs:	1" "CapBnd:	0000000000000000" "CapEff:	0000000000000000"; do
  grep -qF "$want" <<<"$procStatus" || fail "the server runs without '$want': $procStatus"
done
[ "$(sc findmnt -n -o OPTIONS -N "$(prop MainPID)" -T /usr | cut -d, -f1)" = ro ] ||
  fail "/usr is writable for the server"
phase "active through READY, status \"$status\", filtered, no capabilities, read-only system"

http_get() (
  exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$1" >&3
  cat <&3
)
# The readings the database holds for a meter, through the API.
stored() {
  local body
  body=$(http_get "/api/meters/$1/readings?limit=1000" 2>/dev/null) || { echo 0; return; }
  grep -o '"consumption"' <<<"$body" | wc -l
}
stored_beyond() { [ "$(stored "$1")" -gt "$2" ]; }
active() { [ "$(prop ActiveState)" = active ]; }
restarted_beyond() { [ "$(prop NRestarts)" -gt "$1" ]; }
journal_since() { sc journalctl --no-pager -u quillaby.service --since "@$1" "${@:2}"; }
# Every meter of the recording has at least $1 stored readings.
all_stored() {
  local m
  for m in "${meters[@]}"; do [ "$(stored "$m")" -ge "$1" ] || return 1; done
}
http_get /health | head -n 1 | grep -q " 200 " || fail "/health does not answer 200"
wait_for 60 all_stored 1 || fail "the meters were not stored: $(for m in "${meters[@]}"; do printf '%s:%s ' "$m" "$(stored "$m")"; done)"
phase "readings of SCM, SCM+, IDM and R900 stored"

# --- Unplug: the fake dongle fails its stream after about 3 s; the server ends with exit
# code 1 and systemd starts it again after RestartSec, streaming again.
cat >"$dropins/test-unplug.conf" <<'EOF'
[Service]
Environment=QUILLABY_FAKE_USB_FAULT=nodevice:1000
EOF
sc systemctl daemon-reload
before=$(stored 50000000)
since=$(date +%s)
sc systemctl restart quillaby.service || fail "restart with the unplugging dongle"
restarts=$(prop NRestarts)
wait_for 60 restarted_beyond "$restarts" || fail "no restart after the unplug"
wait_for 30 active || fail "not active again after the unplug"
# One run before the unplug, one after the restart.
wait_for 30 stored_beyond 50000000 $((before + 1)) || fail "no readings after the restart"
journal=$(journal_since "$since" -o short-monotonic)
exited=$(grep -m1 "Main process exited, code=exited, status=1/FAILURE" <<<"$journal") ||
  fail "the unplug did not end the process with exit code 1"
scheduled=$(grep -m1 "Scheduled restart job" <<<"$journal") || fail "systemd scheduled no restart"
mono() { sed 's/^\[ *\([0-9.]*\)\].*/\1/' <<<"$1"; }
gap=$(awk -v a="$(mono "$exited")" -v b="$(mono "$scheduled")" 'BEGIN { printf "%.1f", b - a }')
awk -v g="$gap" -v r=$restartSec 'BEGIN { exit !(g >= r - 0.1) }' || fail "restarted $gap s after the exit, before RestartSec=$restartSec"
rm "$dropins/test-unplug.conf"
sc systemctl daemon-reload
sc systemctl restart quillaby.service || fail "restart with the dongle plugged in again"
phase "unplug: exit 1, restarted $gap s later, streaming again"

# --- Wedge: a stopped process sends no watchdog pings; systemd aborts it and starts it anew.
pid=$(prop MainPID)
restarts=$(prop NRestarts)
before=$(stored 50000000)
since=$(date +%s)
t0=$SECONDS
sc systemctl kill --kill-whom=main --signal=SIGSTOP quillaby.service
wait_for 120 restarted_beyond "$restarts" || fail "no restart after the process stopped"
wait_for 30 active || fail "not active again after the watchdog restart"
[ "$(prop MainPID)" != "$pid" ] || fail "the stopped process is still the main process"
took=$((SECONDS - t0))
# Read whole before searching: grep -q stops at the first match, and under pipefail the
# journal's SIGPIPE on its remaining lines would count as a failure.
journal=$(journal_since "$since")
grep -q "Watchdog timeout" <<<"$journal" || fail "the restart was not the watchdog's"
wait_for 30 stored_beyond 50000000 "$before" || fail "no readings after the watchdog restart"
phase "wedge: watchdog (WatchdogSec=$watchdogSec) restarted it after ${took} s, streaming again"

# --- Stop: the server's own shutdown, exit 0.
since=$(date +%s)
t0=$(date +%s.%N)
sc systemctl stop quillaby.service || fail "systemctl stop"
took=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
[ "$(prop Result)" = success ] || fail "stop result $(prop Result)"
[ "$(prop ExecMainCode)/$(prop ExecMainStatus)" = 1/0 ] ||
  fail "the server did not exit 0 (code $(prop ExecMainCode), status $(prop ExecMainStatus))"
if journal_since "$since" | grep "Shutdown did not finish"; then
  fail "the shutdown overran its bound"
fi
phase "stop: ${took} s, result success, exit 0"

# --- Remove keeps the data; purge removes it and leaves nothing of the package behind.
sc timeout 90 systemctl start quillaby.service || fail "start before removal"
sc dpkg -r quillaby >"$work/remove.log" 2>&1 || {
  cat "$work/remove.log"
  fail "dpkg -r"
}
[ "$(prop ActiveState)" = inactive ] || fail "removing the package left the service running"
[ ! -e "$root/lib/systemd/system/quillaby.service" ] || fail "the unit is left after dpkg -r"
enabled=$(sc systemctl is-enabled quillaby.service 2>&1 || true)
[ "$enabled" != enabled ] || fail "the unit is still enabled after dpkg -r"
[ -s "$root/var/lib/quillaby/quillaby.db" ] || fail "dpkg -r removed the database"
rm -r "$dropins"
sc dpkg -P quillaby >"$work/purge.log" 2>&1 || {
  cat "$work/purge.log"
  fail "dpkg -P"
}
sc systemctl daemon-reload
[ "$(prop LoadState)" = not-found ] || fail "after purge the unit is $(prop LoadState)"
[ ! -e "$root/var/lib/quillaby" ] || fail "dpkg -P left /var/lib/quillaby"
left=$(cd "$root" && find . -xdev -name '*quillaby*' ! -path './opt/quillaby-test*' ! -path ./root/quillaby.deb)
[ -z "$left" ] || fail "dpkg -P left: $left"
phase "dpkg -r kept the data, dpkg -P removed it and every file of the package"

shutdown_root
rm -rf "$root"
phase "systemd test passed"
