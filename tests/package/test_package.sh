#!/usr/bin/env bash
# Package test: builds the Debian package with CPack, installs it with dpkg,
# checks what a technician relies on (binary, unit, settings, service user,
# state directory, systemd's verdict on the unit, a first start as the
# service user), then removes and purges it and checks what is left.
#
#   sudo tests/package/test_package.sh [BUILD_DIR]    (default: build-package)
#
# Needs root. Safe on a developer machine: it refuses to run while the
# package is installed or its state directory holds data, never starts the
# service through systemd, and on every way out removes the package and the
# user, group and directory that it created itself.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${1:-$root/build-package}
package=korvel-counter
user=korvel-counter
state_dir=/var/lib/korvel-counter
unit=korvel-counter.service
unit_file=/usr/lib/systemd/system/$unit
template_file=/usr/lib/systemd/system/korvel-counter@.service
env_file=/etc/default/korvel-counter
binary=/usr/bin/counter
test_name="package test"
traces="*korvel*"

# shellcheck source=../check.sh
source "$root/tests/check.sh"
# shellcheck source=package_steps.sh
source "$root/tests/package/package_steps.sh"

# --- Preconditions -------------------------------------------------------------

require_clean_machine
if [[ -d $state_dir && -n $(ls -A "$state_dir") ]]; then
  fail_setup "$state_dir holds data; move it away first"
fi

note_account
created_state_dir=false
[[ -d $state_dir ]] || created_state_dir=true

cleanup() {
  purge_package
  if $created_state_dir; then
    rm -rf "$state_dir"
  fi
  remove_created_account
}
trap cleanup EXIT

# Tools: systemd-analyze (package systemd) and dpkg-shlibdeps (dpkg-dev).
missing=()
command -v systemd-analyze >/dev/null || missing+=(systemd)
command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
if ((${#missing[@]})); then
  echo "package test: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- Build the package --------------------------------------------------------

build_package

# --- The package itself -------------------------------------------------------

read_package
check "declares the OpenCV runtime" grep -q 'libopencv-videoio' <<<"$depends"
check "declares OpenCV's DNN module (the ONNX runner)" grep -q 'libopencv-dnn' <<<"$depends"
check "declares SQLite 3.24 or later" grep -qF 'libsqlite3-0 (>= 3.24)' <<<"$depends"
check_ships "$binary" "$unit_file" "$template_file" "$env_file" \
  /usr/share/doc/korvel-counter/README.md /usr/share/doc/korvel-counter/examples/korvel-counter.env \
  /usr/share/doc/korvel-counter/examples/robust-tracking.env
check_settings_conffile

# The example settings name exactly the variables of the README's
# configuration table, each with the default given there (the unit's own
# values for the two paths that it moves).
read_settings '1,$' "$root/packaging/korvel-counter.env" docs/configuration.md
check "example settings list all $(wc -l <<<"$readme_names") variables of the README" \
  test "$readme_names" = "$env_names"
check "example settings list each variable once" test -z "$(uniq -d <<<"$env_names")"
# The recommended set for a real camera's picture sets only documented variables.
robust_names=$(sed -n 's/^\([A-Z_][A-Z0-9_]*\)=.*/\1/p' "$root/packaging/robust-tracking.env" | sort)
check "robust-tracking.env sets only variables of the configuration table" \
  test -z "$(comm -23 <(echo "$robust_names") <(sort <<<"$readme_names"))"
# expected_default NAME DEFAULT: the unit's own values for the two paths
# that it moves; empty where the README says unset or a path under OUTPUT_DIR.
expected_default() {
  local expected=$2
  case $1 in
    OUTPUT_DIR) expected=/var/lib/korvel-counter ;;
    LIVE_STREAM_FRAME_PATH) expected=/run/korvel-counter/live_frame.jpg ;;
  esac
  [[ $expected == unset || $expected == \$OUTPUT_DIR/* ]] && expected=""
  printf '%s\n' "$expected"
}
check_documented_defaults expected_default

# --- Install ------------------------------------------------------------------

check_install
check "unit installed" test -f "$unit_file"
check_settings_private
check "settings registered as a conffile" \
  grep -q "$env_file" <(dpkg-query -W -f='${Conffiles}' "$package")

passwd_entry=$(getent passwd "$user" || true)
sys_uid_max=$(awk '$1 == "SYS_UID_MAX" {print $2}' /etc/login.defs)
check "service user exists" test -n "$passwd_entry"
check "service user is a system user (uid <= ${sys_uid_max:-999})" \
  test "$(cut -d: -f3 <<<"$passwd_entry")" -le "${sys_uid_max:-999}"
check "service user cannot log in" \
  grep -qE '/(nologin|false)$' <<<"$(cut -d: -f7 <<<"$passwd_entry")"
check "service user's home is the state directory" \
  test "$(cut -d: -f6 <<<"$passwd_entry")" = "$state_dir"
check "service group exists" getent group "$user"
check "state directory belongs to the service user, mode 750" \
  test "$(stat -c '%U:%G %a' "$state_dir")" = "$user:$user 750"
if command -v deb-systemd-helper >/dev/null; then
  check "unit enabled for boot" test -L "/etc/systemd/system/multi-user.target.wants/$unit"
fi

check_unit_verified

# The template unit: one instance per camera, each with its own settings
# file, state directory, live-frame directory and camera name.
instance=korvel-counter@line1.service
verify_output=$(systemd-analyze verify "/usr/lib/systemd/system/$instance" 2>&1) &&
  verify_ok=true || verify_ok=false
check "systemd-analyze verify accepts an instance of the template unit" $verify_ok
no_instance_remark() { ! grep -q "korvel-counter@" <<<"$verify_output"; }
check "systemd-analyze verify has no remark on the instance" no_instance_remark
[[ -z $verify_output ]] || printf '     %s\n' "$verify_output"
instance_settings() {
  grep -qx 'EnvironmentFile=/etc/korvel-counter/%i.env' "$template_file" &&
    grep -qx 'StateDirectory=korvel-counter/%i' "$template_file" &&
    grep -qx 'Environment=OUTPUT_DIR=/var/lib/korvel-counter/%i' "$template_file" &&
    grep -qx 'RuntimeDirectory=korvel-counter-%i' "$template_file" &&
    grep -qx 'Environment=LIVE_STREAM_FRAME_PATH=/run/korvel-counter-%i/live_frame.jpg' \
      "$template_file" &&
    grep -qx 'Environment="CAMERA_NAME=%I"' "$template_file" &&
    grep -qx "ExecStart=$binary" "$template_file"
}
check "template unit gives each instance its own settings, data, live frame and name" \
  instance_settings
# The template follows the single unit's service settings line by line,
# apart from the per-instance paths and names.
same_service_settings() {
  diff <(grep -vE '^(#|$|Description=|StateDirectory=|WorkingDirectory=|RuntimeDirectory=|Environment|SyslogIdentifier=)' "$unit_file") \
    <(grep -vE '^(#|$|Description=|StateDirectory=|WorkingDirectory=|RuntimeDirectory=|Environment|SyslogIdentifier=)' "$template_file")
}
check "template unit has the single unit's other settings" same_service_settings

# A first start as the service user, in the unit's environment, with no model:
# the batch store opens its database in the state directory, the detector
# fails, and the service ends with status 1 (systemd then restarts it).
set +e
smoke_err=$(cd "$state_dir" && runuser -u "$user" -- env -i PATH=/usr/bin:/bin \
  OUTPUT_DIR="$state_dir" LIVE_STREAM_FRAME_PATH=/run/korvel-counter/live_frame.jpg \
  MODEL_PATH=/nonexistent/model.rknn SOURCE=/nonexistent/video.mp4 MAX_RECONNECT_ATTEMPTS=1 \
  timeout 60 "$binary" 2>&1 >/dev/null)
smoke_status=$?
set -e
check "first start without a model ends with status 1" test "$smoke_status" -eq 1
check "first start names the missing model" grep -q "Failed to init YOLO detector" <<<"$smoke_err"
check "service user creates its database in the state directory" \
  test "$(stat -c %U "$state_dir/korvel_counter.db" 2>/dev/null)" = "$user"

# --- Remove, then purge -------------------------------------------------------

check "dpkg --remove removes the package" dpkg --remove "$package"
check "binary removed" test ! -e "$binary"
check "unit removed" test ! -e "$unit_file"
check "template unit removed" test ! -e "$template_file"
check "settings kept on remove" test -f "$env_file"
check "data kept on remove" test -f "$state_dir/korvel_counter.db"

check "dpkg --purge purges the package" dpkg --purge "$package"
check "package unknown to dpkg" test "$(package_status)" = not-installed
check "settings deleted on purge" test ! -e "$env_file"
check "no unit link left" \
  test -z "$(find /etc/systemd/system -name "$unit" 2>/dev/null)"
check "no enablement state left" \
  test -z "$(find /var/lib/systemd -name "$unit*" 2>/dev/null)"
check "database kept on purge" test -f "$state_dir/korvel_counter.db"
check "service user kept on purge" getent passwd "$user"
check_nothing_left "nothing else left after purge" "$state_dir"

# --- Install over a kept user and data, reinstall, purge without data ----------

check "dpkg -i installs again over the kept user and data" dpkg -i "$deb"
check "kept database untouched" test "$(stat -c %U "$state_dir/korvel_counter.db")" = "$user"
check "dpkg -i reinstalls the same version" dpkg -i "$deb"
rm -f "$state_dir"/korvel_counter.db*
check "dpkg --purge of an installed package" dpkg --purge "$package"
check "empty state directory deleted on purge" test ! -e "$state_dir"
check_nothing_left "nothing left after purge without data"

check_summary package
