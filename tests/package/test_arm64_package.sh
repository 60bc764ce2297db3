#!/usr/bin/env bash
# The board's Debian package: builds it with CPack from the ARM64 cross build
# (scripts/cross-build package) and checks it with dpkg-deb, since it cannot
# be installed on this machine: architecture, an AArch64 binary, the unit and
# the settings file, dependencies on the arm64 library packages that the
# binary links, and a first start of the packaged binary under qemu-user in
# the arm64 root.
#
#   tests/package/test_arm64_package.sh [BUILD_DIR]    (default: build-arm64)
#
# Needs no root beyond what scripts/cross-build needs to make the arm64 root.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
export BUILD_DIR=${1:-$root/build-arm64}
package=korvel-counter

# shellcheck source=../check.sh
source "$root/tests/check.sh"

# --- Build the package -----------------------------------------------------------

mkdir -p "$BUILD_DIR"
log=$BUILD_DIR/package-arm64.log
if ! "$root/scripts/cross-build" package >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "arm64 package test: the cross build or cpack failed; see $log" >&2
  exit 1
fi
deb=$(tail -n 1 "$log")
[[ -f $deb ]] || {
  echo "arm64 package test: cpack made no package in $BUILD_DIR" >&2
  exit 1
}
sysroot=$("$root/scripts/cross-build" sysroot | tail -n 1)
package_db=$(dirname "$sysroot")/dpkg
echo "arm64 package test: $deb"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/tree"
dpkg-deb -e "$deb" "$work/control"

# --- Control fields ----------------------------------------------------------------

check "architecture is arm64" test "$(dpkg-deb -f "$deb" Architecture)" = arm64
check "package name and version" \
  test "$(dpkg-deb -f "$deb" Package) $(dpkg-deb -f "$deb" Version)" = \
  "$package $(sed -n 's/^project(korvel_counter VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
depends=$(dpkg-deb -f "$deb" Depends)
# The package names in Depends, one a line (alternatives count as named).
depends_names=$(tr ',|' '\n\n' <<<"$depends" | sed -e 's/(.*//' -e 's/[[:space:]]//g' -e '/^$/d')
check "declares SQLite 3.24 or later" grep -qF 'libsqlite3-0 (>= 3.24)' <<<"$depends"
check "declares adduser or passwd for the service user" grep -qF 'adduser | passwd' <<<"$depends"

# --- The binary ------------------------------------------------------------------

binary=$work/tree/usr/bin/counter
elf_header=$(aarch64-linux-gnu-readelf -h "$binary" 2>&1 || true)
check "ships /usr/bin/counter, executable" test -x "$binary"
check "binary is a 64-bit ELF" grep -q 'Class:.*ELF64' <<<"$elf_header"
check "binary is for AArch64" grep -q 'Machine:.*AArch64' <<<"$elf_header"
check "binary is stripped" test -z "$(aarch64-linux-gnu-readelf -S "$binary" | grep -F .symtab)"

# Every shared library the binary links, found in the arm64 root, belongs to
# an arm64 package there that the Depends field names.
needed=$(aarch64-linux-gnu-readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
check "binary links shared libraries" test -n "$needed"
undeclared=()
for soname in $needed; do
  path=""
  for dir in lib/aarch64-linux-gnu usr/lib/aarch64-linux-gnu; do
    [[ -e $sysroot/$dir/$soname ]] && path=$sysroot/$dir/$soname && break
  done
  if [[ -z $path ]]; then
    undeclared+=("$soname: not in the arm64 root")
    continue
  fi
  owner=$(DPKG_ADMINDIR=$package_db dpkg-query --search "$path" 2>/dev/null | head -n 1 | cut -d: -f1)
  owner_arch=$(DPKG_ADMINDIR=$package_db dpkg-query -W -f='${Architecture}' "$owner:arm64" 2>/dev/null ||
    true)
  if [[ -z $owner || $owner_arch != arm64 ]]; then
    undeclared+=("$soname: no arm64 package owns $path")
  elif ! grep -qxF "$owner" <<<"$depends_names"; then
    undeclared+=("$soname: its package $owner is not in Depends")
  fi
done
check "Depends names the arm64 package of each linked library ($(wc -w <<<"$needed") libraries)" \
  test ${#undeclared[@]} -eq 0
((${#undeclared[@]} == 0)) || printf '     %s\n' "${undeclared[@]}"
for library in libopencv-core406 libopencv-imgproc406 libopencv-imgcodecs406 libopencv-videoio406 \
  libopencv-dnn406 libstdc++6 libc6; do
  check "Depends names $library" grep -qxF "$library" <<<"$depends_names"
done

# --- Unit, settings, documents ----------------------------------------------------

unit=$work/tree/usr/lib/systemd/system/korvel-counter.service
env_file=$work/tree/etc/default/korvel-counter
check "ships the systemd unit" test -f "$unit"
check "unit starts /usr/bin/counter" grep -qx 'ExecStart=/usr/bin/counter' "$unit"
check "unit reads /etc/default/korvel-counter" grep -q '^EnvironmentFile=-\{0,1\}/etc/default/korvel-counter$' "$unit"
check "ships the settings file, readable by root only" \
  test "$(dpkg-deb -c "$deb" | awk '$6 == "./etc/default/korvel-counter" {print $1, $2}')" = \
  "-rw------- root/root"
check "settings file is the one of the source tree" cmp "$env_file" "$root/packaging/korvel-counter.env"
check "marks the settings as a conffile" grep -qx /etc/default/korvel-counter "$work/control/conffiles"
for script in postinst prerm postrm; do
  check "maintainer script $script is the source tree's" \
    cmp "$work/control/$script" "$root/packaging/debian/$script"
done
check "ships the README" test -f "$work/tree/usr/share/doc/korvel-counter/README.md"

# --- A first start of the packaged binary under qemu-user ----------------------------

# As in the amd64 package test: no model, so the service opens its database,
# fails to load the detector and ends with status 1.
state=$work/state
mkdir -p "$state"
set +e
smoke_err=$(cd "$state" && env -i PATH=/usr/bin:/bin OUTPUT_DIR="$state" \
  LIVE_STREAM_FRAME_PATH="$state/live_frame.jpg" MODEL_PATH=/nonexistent/model.rknn \
  SOURCE=/nonexistent/video.mp4 MAX_RECONNECT_ATTEMPTS=1 \
  timeout 120 qemu-aarch64-static -L "$sysroot" "$binary" 2>&1 >/dev/null)
smoke_status=$?
set -e
check "first start under qemu-user without a model ends with status 1" test "$smoke_status" -eq 1
check "first start names the missing model" grep -q "Failed to init YOLO detector" <<<"$smoke_err"
check "first start creates its database" test -s "$state/korvel_counter.db"
[[ $smoke_status -eq 1 ]] || printf '     %s\n' "$smoke_err"

check_summary arm64-package
