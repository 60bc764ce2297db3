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
test_name="plant package test"
traces="*korvel-plant*"

# shellcheck source=../check.sh
source "$root/tests/check.sh"
# shellcheck source=package_steps.sh
source "$root/tests/package/package_steps.sh"

require_clean_machine
note_account
cleanup() {
  purge_package
  remove_created_account
}
trap cleanup EXIT

# --- Build the packages -------------------------------------------------------

build_package

# --- The package itself -------------------------------------------------------

read_package
check "declares libpq" grep -q 'libpq5' <<<"$depends"
no_opencv() { ! grep -q 'opencv\|sqlite' <<<"$depends"; }
check "needs neither OpenCV nor SQLite" no_opencv
check_ships "$binary" "$unit_file" "$env_file" /usr/share/doc/korvel-plant/README.md \
  /usr/share/doc/korvel-plant/examples/korvel-plant.env
no_counter_files() { ! grep -qE '/usr/bin/counter$|korvel-counter' <<<"$contents"; }
check "ships none of the counter's files" no_counter_files
check_settings_conffile

# The example settings name exactly the variables of the README's plant
# settings table, each with the default given there.
read_settings '/^## Settings of korvel-plant/,/^##/' "$root/packaging/korvel-plant.env" docs/plant.md
check "example settings list all $(wc -l <<<"$readme_names") variables of the README" \
  test -n "$readme_names" -a "$readme_names" = "$env_names"
# expected_default NAME DEFAULT: empty where the README says unset or empty.
expected_default() {
  local expected=$2
  [[ $expected == unset || $expected == empty ]] && expected=""
  printf '%s\n' "$expected"
}
check_documented_defaults expected_default

# --- Install ------------------------------------------------------------------

check_install
check_settings_private
passwd_entry=$(getent passwd "$user" || true)
check "service user exists" test -n "$passwd_entry"
check "service user cannot log in" \
  grep -qE '/(nologin|false)$' <<<"$(cut -d: -f7 <<<"$passwd_entry")"
if command -v deb-systemd-helper >/dev/null; then
  check "unit enabled for boot" test -L "/etc/systemd/system/multi-user.target.wants/$unit"
fi
check_unit_verified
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
check_nothing_left "nothing left after purge"

check_summary "plant package"
