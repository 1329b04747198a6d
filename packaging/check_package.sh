#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks it the way a user's machine
# would meet it: the files and their modes, the control data, lintian, systemd's view of
# the unit, and the packaged binary running.
#   check_package.sh BUILD VERSION_LINE [ARCH [EMULATOR...]]
# ARCH is the Debian architecture the package must declare; a cross build's binary runs
# through EMULATOR.
set -euo pipefail
build=$1
expected_version=$2  # what `--version` must print
arch=${3:-}
shift $(($# < 3 ? $# : 3))
emulator=("$@")

missing=()
for tool in cpack dpkg-deb lintian systemd-analyze; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIPPED: the package check needs ${missing[*]} (scripts/setup-deps.sh installs them)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  fail "cpack"
fi
debs=("$work"/out/quillaby_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  fail "expected one quillaby_*.deb, found: ${debs[*]}"
fi
deb=${debs[0]}
echo "built $(basename "$deb")"

# Regular files with mode and owner; directories are whatever dpkg needs.
expected="-rw-r----- root/root ./etc/default/quillaby
-rw-r--r-- root/root ./lib/systemd/system/quillaby.service
-rw-r--r-- root/root ./lib/udev/rules.d/60-quillaby-rtlsdr.rules
-rwxr-xr-x root/root ./usr/bin/quillaby-server
-rw-r--r-- root/root ./usr/share/doc/quillaby/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/quillaby/copyright"
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort -k3)
if [ "$actual" != "$expected" ]; then
  printf 'expected:\n%s\nactual:\n%s\n' "$expected" "$actual"
  fail "file list"
fi

dpkg-deb -e "$deb" "$work/control"
grep -qx '/etc/default/quillaby' "$work/control/conffiles" || fail "the environment file is not a conffile"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "maintainer script $script missing or not executable"
done
if [ -n "$arch" ]; then
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture is $(dpkg-deb -f "$deb" Architecture), not $arch"
  [[ "$(basename "$deb")" == *"_$arch.deb" ]] || fail "the package file is not named for $arch"
fi
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libusb-1.0-0 adduser libsqlite3-0 libsystemd0; do
  [[ ",$depends," == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done

description=$(dpkg-deb -f "$deb" Description)
for word in "SCM," "SCM+" "IDM," "NetIDM" "R900" "web page"; do
  [[ "$description" == *"$word"* ]] || fail "the description does not name $word: $description"
done

# Errors fail the check; warnings are printed for whoever reads the log.
lintian --fail-on error --tag-display-limit 0 "$deb" | tee "$work/lintian.log" || fail "lintian reported errors"

dpkg-deb -x "$deb" "$work/root"
# verify insists that ExecStart names an existing file, and --root would also hide the
# system's own targets; so the unpacked unit is checked with ExecStart pointing into the
# unpacked tree, every other line as shipped.
sed "s#/usr/bin/quillaby-server#$work/root/usr/bin/quillaby-server#" \
  "$work/root/lib/systemd/system/quillaby.service" >"$work/quillaby.service"
grep -q "^ExecStart=$work/root/usr/bin/quillaby-server " "$work/quillaby.service" || fail "ExecStart not found in the unit"
# It exits 0 after an unknown key or a bad value too ("ignoring"), so any word from it fails.
if ! systemd-analyze verify --man=no "$work/quillaby.service" >"$work/verify.log" 2>&1 ||
    [ -s "$work/verify.log" ]; then
  cat "$work/verify.log"
  fail "systemd-analyze verify"
fi
echo "systemd-analyze verify: no complaints"

# A daemon that faces the internet through the tunnel: systemd's own rating of the unit's
# sandbox (0 = fully confined, 10 = not at all) stays at 3.0 or below.
systemd-analyze security --offline=yes --no-pager "$work/quillaby.service" >"$work/security.log" 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for quillaby.service: \([0-9.]*\).*/\1/p' "$work/security.log")
[ -n "$exposure" ] || { cat "$work/security.log"; fail "no exposure level from systemd-analyze security"; }
if ! awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }'; then
  grep '✗' "$work/security.log"
  fail "exposure $exposure, above 3.0"
fi
echo "systemd-analyze security: exposure $exposure"

version=$("${emulator[@]}" "$work/root/usr/bin/quillaby-server" --version)
[ "$version" = "$expected_version" ] || fail "packaged binary printed '$version'"
echo "packaged binary: $version"
echo "package check passed"
