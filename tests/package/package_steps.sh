# shellcheck shell=bash
# The steps that the package tests which install a package share
# (test_package.sh, test_plant_package.sh): the set-up and its clean-up, the
# package's build, its files, its settings file against the README's table,
# the install, systemd's verdict on the unit and what a purge leaves. Source
# it after tests/check.sh; the functions read these variables of the test:
#
#   root        the source tree
#   build_dir   the build directory that cpack packs
#   test_name   what the set-up messages begin with ("package test")
#   package     the Debian package; its service user and group: user
#   traces      the file names that the package may leave (a find -name
#               pattern: "*korvel*")
#   unit unit_file env_file binary   the installed unit's name, and the
#               installed paths of the unit, the settings file and the binary

# fail_setup MESSAGE...: the test cannot run here: "TEST_NAME: MESSAGE" on
# standard error, and exit 1.
fail_setup() {
  echo "$test_name: $*" >&2
  exit 1
}

package_status() {
  dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || echo not-installed
}

# Files whose name matches $traces, outside the build trees.
snapshot() {
  find /etc /usr /var/lib /run -name "$traces" 2>/dev/null | sort
}

# --- Set-up and clean-up -------------------------------------------------------

# require_clean_machine: fails the set-up unless the test runs as root (it
# installs a package) and the package is not installed.
require_clean_machine() {
  [[ $(id -u) -eq 0 ]] || fail_setup "needs root (it installs a package): sudo $0"
  [[ $(package_status) == not-installed ]] ||
    fail_setup "$package is installed on this machine ($(package_status)); remove it first"
}

# note_account: notes whether the service user and group are still to be
# made (created_user, created_group), so that remove_created_account removes
# only what the package made.
note_account() {
  created_user=false
  created_group=false
  getent passwd "$user" >/dev/null || created_user=true
  getent group "$user" >/dev/null || created_group=true
}

# purge_package: purges the package when dpkg knows it (for the clean-up).
purge_package() {
  if [[ $(package_status) != not-installed ]]; then
    dpkg --purge "$package" >/dev/null 2>&1 || true
  fi
}

# remove_created_account: removes the service user and group that the
# package made during the test (note_account).
remove_created_account() {
  if $created_user && getent passwd "$user" >/dev/null; then
    userdel "$user" >/dev/null 2>&1 || true
  fi
  if $created_group && getent group "$user" >/dev/null; then
    groupdel "$user" >/dev/null 2>&1 || true
  fi
}

# --- Build and the package itself ----------------------------------------------

# build_package: builds the Release tree in $build_dir (without the tests;
# JOBS parallel jobs, default nproc), packs it with cpack and sets deb to the
# package's file.
build_package() {
  "$root/scripts/setup"
  cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DKORVEL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" >/dev/null
  rm -f "$build_dir"/"$package"_*.deb
  (cd "$build_dir" && cpack -G DEB >/dev/null)
  local debs=("$build_dir"/"$package"_*.deb)
  [[ -f ${debs[0]} ]] || fail_setup "cpack made no $package package in $build_dir"
  deb=${debs[0]}
  echo "$test_name: $deb"
}

# read_package: sets depends to the package's Depends field and contents to
# its files' paths, one a line.
read_package() {
  depends=$(dpkg-deb -f "$deb" Depends)
  contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\.||')
}

# check_ships PATH...: a check per path that the package holds it.
check_ships() {
  local path
  for path in "$@"; do
    check "ships $path" grep -qx "$path" <<<"$contents"
  done
}

check_settings_conffile() {
  check "marks $env_file as a conffile" \
    grep -qx "$env_file" <(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
}

# --- The settings file against the README ---------------------------------------

# read_settings SECTION FILE PAGE: sets readme_table to the settings table of
# the section SECTION (a sed address range: '/^## Settings/,/^##/') of the
# documentation page PAGE (docs/configuration.md)
# and env_example to the settings of FILE (commented out or not), each one
# "NAME<tab>VALUE" a line; readme_names and env_names to their sorted names.
read_settings() {
  readme_table=$(sed -n "$1p" "$root/$3" |
    sed -n 's/^| `\([A-Z_0-9]*\)` | \(.*\) | .* |$/\1\t\2/p')
  env_example=$(sed -n 's/^#\{0,1\}\([A-Z_0-9]*\)=\(.*\)$/\1\t\2/p' "$2")
  readme_names=$(cut -f1 <<<"$readme_table" | sort)
  env_names=$(cut -f1 <<<"$env_example" | sort)
}

# check_documented_defaults EXPECTED: checks that env_example gives each
# setting of readme_table (read_settings) the value that the command
# `EXPECTED NAME DEFAULT` prints for the README's default (backticks and
# escaped bars taken out); a value in double quotes counts without them.
check_documented_defaults() {
  local expected_of=$1 name readme_default expected actual
  local wrong_defaults=()
  while IFS=$'\t' read -r name readme_default; do
    expected=$("$expected_of" "$name" "$(sed -e 's/`//g' -e 's/\\|/|/g' <<<"$readme_default")")
    actual=$(awk -F'\t' -v n="$name" '$1 == n {print $2}' <<<"$env_example")
    actual=${actual#\"}
    actual=${actual%\"}
    [[ $actual == "$expected" ]] || wrong_defaults+=("$name=$actual (expected $expected)")
  done <<<"$readme_table"
  check "example settings show the documented defaults" test ${#wrong_defaults[@]} -eq 0
  ((${#wrong_defaults[@]} == 0)) || printf '     %s\n' "${wrong_defaults[@]}"
}

# --- Install, remove, purge ----------------------------------------------------

# check_install: notes the files before (before), installs the package with
# dpkg -i and checks that the binary runs with all its libraries.
check_install() {
  before=$(snapshot)
  check "dpkg -i installs the package" dpkg -i "$deb"
  check "binary is executable" test -x "$binary"
  check "binary finds all its libraries" libraries_found
}
libraries_found() { ! ldd "$binary" | grep -q 'not found'; }

check_settings_private() {
  check "settings installed, readable by root only" \
    test "$(stat -c '%a %U' "$env_file")" = "600 root"
}

# check_unit_verified: systemd-analyze verify accepts the installed unit
# without a remark on it (its output shown when it has any).
check_unit_verified() {
  local verify_output verify_ok
  verify_output=$(systemd-analyze verify "$unit_file" 2>&1) && verify_ok=true || verify_ok=false
  check "systemd-analyze verify accepts the installed unit" $verify_ok
  check "systemd-analyze verify has no remark on the unit" no_remark_in "$unit" "$verify_output"
  [[ -z $verify_output ]] || printf '     %s\n' "$verify_output"
}
no_remark_in() { ! grep -q "$1" <<<"$2"; }

# check_nothing_left DESCRIPTION [KEPT]: no file of $traces is there that was
# not before check_install, apart from those under the path KEPT.
check_nothing_left() {
  local left
  if (($# > 1)); then
    left=$(comm -13 <(echo "$before") <(snapshot) | grep -v "^$2" || true)
  else
    left=$(comm -13 <(echo "$before") <(snapshot) || true)
  fi
  check "$1" test -z "$left"
  # One path a line, as the listing of what is left.
  # shellcheck disable=SC2086
  [[ -z $left ]] || printf '     left: %s\n' $left
}
