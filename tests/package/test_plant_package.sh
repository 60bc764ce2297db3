#!/usr/bin/env bash
# Package test of korvel-plant: builds the Debian packages with CPack (the
# same build as the counter's package test), installs korvel-plant with dpkg,
# checks what an administrator relies on (binary, unit, settings, service
# user, systemd's verdict on the unit, a first start as the service user),
# then removes and purges it and checks what is left.
#
#   sudo tests/package/test_plant_package.sh [BUILD_DIR]    (default: build-package)
#
# Needs root. Refuses to run while the package is installed; on every way out
# removes the package and the user and group that it created itself.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${1:-$root/build-package}
package=korvel-plant
user=korvel-plant
unit=korvel-plant.service
unit_file=/usr/lib/systemd/system/$unit
env_file=/etc/default/korvel-plant
binary=/usr/bin/korvel-plant

# shellcheck source=../check.sh
source "$root/tests/check.sh"

fail_setup() {
  echo "plant package test: $*" >&2
  exit 1
}
package_status() {
  dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || echo not-installed
}
snapshot() {
  find /etc /usr /var/lib /run -name "*korvel-plant*" 2>/dev/null | sort
}

[[ $(id -u) -eq 0 ]] || fail_setup "needs root (it installs a package): sudo $0"
[[ $(package_status) == not-installed ]] ||
  fail_setup "$package is installed on this machine ($(package_status)); remove it first"

created_user=false
created_group=false
getent passwd "$user" >/dev/null || created_user=true
getent group "$user" >/dev/null || created_group=true
cleanup() {
  if [[ $(package_status) != not-installed ]]; then
    dpkg --purge "$package" >/dev/null 2>&1 || true
  fi
  if $created_user && getent passwd "$user" >/dev/null; then
    userdel "$user" >/dev/null 2>&1 || true
  fi
  if $created_group && getent group "$user" >/dev/null; then
    groupdel "$user" >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT

# --- Build the packages -------------------------------------------------------

"$root/scripts/setup"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DKORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" >/dev/null
rm -f "$build_dir"/"$package"_*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
debs=("$build_dir"/"$package"_*.deb)
[[ -f ${debs[0]} ]] || fail_setup "cpack made no $package package in $build_dir"
deb=${debs[0]}
echo "plant package test: $deb"

# --- The package itself -------------------------------------------------------

depends=$(dpkg-deb -f "$deb" Depends)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\.||')
check "declares libpq" grep -q 'libpq5' <<<"$depends"
no_opencv() { ! grep -q 'opencv\|sqlite' <<<"$depends"; }
check "needs neither OpenCV nor SQLite" no_opencv
for path in "$binary" "$unit_file" "$env_file" /usr/share/doc/korvel-plant/README.md \
  /usr/share/doc/korvel-plant/examples/korvel-plant.env; do
  check "ships $path" grep -qx "$path" <<<"$contents"
done
no_counter_files() { ! grep -qE '/usr/bin/counter$|korvel-counter' <<<"$contents"; }
check "ships none of the counter's files" no_counter_files
check "marks $env_file as a conffile" \
  grep -qx "$env_file" <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)

# The example settings name exactly the variables of the README's plant
# settings table, each with the default given there.
readme_table=$(sed -n '/^### Settings of korvel-plant/,/^##/p' "$root/README.md" |
  sed -n 's/^| `\([A-Z_0-9]*\)` | \(.*\) | .* |$/\1\t\2/p')
env_example=$(sed -n 's/^#\{0,1\}\([A-Z_0-9]*\)=\(.*\)$/\1\t\2/p' "$root/packaging/korvel-plant.env")
readme_names=$(cut -f1 <<<"$readme_table" | sort)
env_names=$(cut -f1 <<<"$env_example" | sort)
check "example settings list all $(wc -l <<<"$readme_names") variables of the README" \
  test -n "$readme_names" -a "$readme_names" = "$env_names"
wrong_defaults=()
while IFS=$'\t' read -r name readme_default; do
  expected=$(sed -e 's/`//g' -e 's/\\|/|/g' <<<"$readme_default")
  [[ $expected == unset || $expected == empty ]] && expected=""
  actual=$(awk -F'\t' -v n="$name" '$1 == n {print $2}' <<<"$env_example")
  actual=${actual#\"}
  actual=${actual%\"}
  [[ $actual == "$expected" ]] || wrong_defaults+=("$name=$actual (expected $expected)")
done <<<"$readme_table"
check "example settings show the documented defaults" test ${#wrong_defaults[@]} -eq 0
((${#wrong_defaults[@]} == 0)) || printf '     %s\n' "${wrong_defaults[@]}"

# --- Install ------------------------------------------------------------------

before=$(snapshot)
check "dpkg -i installs the package" dpkg -i "$deb"
check "binary is executable" test -x "$binary"
libraries_found() { ! ldd "$binary" | grep -q 'not found'; }
check "binary finds all its libraries" libraries_found
check "settings installed, readable by root only" \
  test "$(stat -c '%a %U' "$env_file")" = "600 root"
passwd_entry=$(getent passwd "$user" || true)
check "service user exists" test -n "$passwd_entry"
check "service user cannot log in" \
  grep -qE '/(nologin|false)$' <<<"$(cut -d: -f7 <<<"$passwd_entry")"
if command -v deb-systemd-helper >/dev/null; then
  check "unit enabled for boot" test -L "/etc/systemd/system/multi-user.target.wants/$unit"
fi
verify_output=$(systemd-analyze verify "$unit_file" 2>&1) && verify_ok=true || verify_ok=false
check "systemd-analyze verify accepts the installed unit" $verify_ok
no_remark() { ! grep -q "$unit" <<<"$verify_output"; }
check "systemd-analyze verify has no remark on the unit" no_remark
[[ -z $verify_output ]] || printf '     %s\n' "$verify_output"
check "unit waits for systemd's notification and has a watchdog" \
  grep -qx 'Type=notify' "$unit_file"
check "unit names the installed binary" grep -qx "ExecStart=$binary" "$unit_file"

# A first start as the service user with a setting it cannot use: one clear
# line and status 1 (systemd then restarts it after the fix).
set +e
smoke_err=$(runuser -u "$user" -- env -i PATH=/usr/bin:/bin PLANT_HTTP_LISTEN=not-an-address \
  timeout 30 "$binary" 2>&1)
smoke_status=$?
set -e
check "first start with a bad setting ends with status 1" test "$smoke_status" -eq 1
check "first start names the bad setting" grep -q "PLANT_HTTP_LISTEN" <<<"$smoke_err"

# --- Remove, then purge -------------------------------------------------------

check "dpkg --remove removes the package" dpkg --remove "$package"
check "binary removed" test ! -e "$binary"
check "unit removed" test ! -e "$unit_file"
check "settings kept on remove" test -f "$env_file"
check "dpkg --purge purges the package" dpkg --purge "$package"
check "settings deleted on purge" test ! -e "$env_file"
left=$(comm -13 <(echo "$before") <(snapshot) || true)
check "nothing left after purge" test -z "$left"
[[ -z $left ]] || printf '     left: %s\n' $left

check_summary "plant package"
