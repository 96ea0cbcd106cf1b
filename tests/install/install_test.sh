#!/usr/bin/env bash
# What a user gets from `cmake --install` and from the Debian package, checked as the
# user meets it: the files in place and no others, the programs running from there, the
# manual pages rendering without a warning.
#
#   install_test.sh CASE BUILD_DIR SOURCE_DIR VERSION
#
# CASE is one of:
#   prefix     cmake --install --prefix DIR: exactly the listed files; kestrel shows its
#              usage screen, help and version from there, nullmodem its help and
#              version; man renders the installed pages, apropos finds them by the
#              protocols; the copyright file is the licence
#   destdir    DESTDIR=ROOT with --prefix /opt/kestrel: everything under ROOT/opt/kestrel
#   manpages   the pages in the repository: no warning from man or groff, and the
#              version they name is the program's
#   notests    a build with BUILD_TESTING=OFF and no GoogleTest: it builds and installs
#   nogtest    a configure with the tests on and no GoogleTest: it fails, naming both ways
#              on (-DBUILD_TESTING=OFF, the package that holds GoogleTest)
#   package    cpack -G DEB: the package's fields, the same files as the install, no
#              lintian error, and a kestrel unpacked from it that moves a file to
#              another over the cable
set -euo pipefail

case_name=$1
build=$2
source=$3
version=$4

expected="$source/tests/install/installed_files"
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-install-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The files (and links) under DIR, relative to it, sorted.
files_under() {
  (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort)
}

# The expected list with PREFIX (relative, no leading slash) in front of each entry.
expected_under() {
  sed "s|^|$1/|" "$expected" | LC_ALL=C sort
}

same_list() {  # what, expected list, actual list
  if [ "$2" != "$3" ]; then
    diff <(echo "$2") <(echo "$3") >&2 || true
    fail "$1: the files differ from the expected ones (- expected, + found)"
  fi
}

# A manual page rendered by man as a user's terminal would, and by groff at its most
# watchful: not one warning from either.
check_page() {
  local page=$1 warnings
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
    fail "man could not render $page: $warnings"
  [ -z "$warnings" ] || fail "man warns about $page: $warnings"
  warnings=$(zcat -f "$page" | groff -ww -z -man 2>&1) || fail "groff could not read $page: $warnings"
  [ -z "$warnings" ] || fail "groff warns about $page: $warnings"
  LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null | grep -q '^NAME' ||
    fail "$page renders without a NAME section"
}

# The usage screen and exit code 1 of a kestrel run with no parameters.
check_usage() {
  local kestrel=$1 out rc=0
  out=$("$kestrel" </dev/null 2>&1) || rc=$?
  [ "$rc" -eq 1 ] || fail "$kestrel without parameters: exit $rc, expected 1"
  grep -q "KESTREL $version" <<<"$out" || fail "$kestrel: no banner with version $version in: $out"
  grep -q 'KESTREL needs this input:' <<<"$out" || fail "$kestrel: no usage screen in: $out"
}

case "$case_name" in
prefix)
  cmake --install "$build" --prefix "$work/usr" >/dev/null
  same_list "install --prefix" "$(expected_under usr)" "$(files_under "$work")"
  check_usage "$work/usr/bin/kestrel"
  "$work/usr/bin/nullmodem" --help | grep -q '^usage: nullmodem' || fail "installed nullmodem gives no help"
  "$work/usr/bin/kestrel" --help | grep -q 'man kestrel' || fail "installed kestrel --help does not succeed"
  "$work/usr/bin/kestrel" --version | grep -q "^kestrel $version " ||
    fail "installed kestrel --version: $("$work/usr/bin/kestrel" --version)"
  [ "$("$work/usr/bin/nullmodem" --version)" = "nullmodem (kestrel) $version" ] ||
    fail "installed nullmodem --version: $("$work/usr/bin/nullmodem" --version)"
  for page in kestrel nullmodem; do check_page "$work/usr/share/man/man1/$page.1.gz"; done
  # man finds them by name under the prefix, as it would under /usr/local, and apropos
  # by the protocols once the index is built.
  MANPATH="$work/usr/share/man" man -w kestrel | grep -q "^$work/usr/share/man/man1/kestrel.1" ||
    fail "man does not find kestrel(1) under the prefix"
  mandb -q "$work/usr/share/man" >/dev/null 2>&1 || true
  for protocol in xmodem ymodem zmodem; do
    MANPATH="$work/usr/share/man" apropos "$protocol" | grep -q '^kestrel (1)' ||
      fail "apropos $protocol does not find kestrel(1)"
  done
  cmp -s "$work/usr/share/doc/kestrel/copyright" "$source/LICENSE" || fail "the copyright file is not LICENSE"
  ;;
destdir)
  DESTDIR="$work/root" cmake --install "$build" --prefix /opt/kestrel >/dev/null
  same_list "install with DESTDIR" "$(expected_under opt/kestrel)" "$(files_under "$work/root")"
  check_usage "$work/root/opt/kestrel/bin/kestrel"
  ;;
notests)
  # With BUILD_TESTING=OFF and GoogleTest out of reach the programs build and install.
  cmake -S "$source" -B "$work/build" -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_BUILD_TYPE=Debug >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "configure failed"; }
  cmake --build "$work/build" -j2 >"$work/build.log" 2>&1 || { tail -20 "$work/build.log" >&2; fail "build failed"; }
  cmake --install "$work/build" --prefix "$work/usr" >/dev/null
  same_list "install without tests" "$(expected_under usr)" "$(files_under "$work/usr" | sed 's|^|usr/|')"
  check_usage "$work/usr/bin/kestrel"
  ;;
nogtest)
  # A fresh clone configured as the README says, on a machine without GoogleTest.
  rc=0
  cmake -S "$source" -B "$work/build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/configure.log" 2>&1 || rc=$?
  [ "$rc" -ne 0 ] || fail "configure without GoogleTest succeeded with the tests on"
  log=$(tr -s ' \n' ' ' <"$work/configure.log")
  for hint in "GoogleTest was not found" "-DBUILD_TESTING=OFF" "libgtest-dev"; do
    grep -qF -- "$hint" <<<"$log" || fail "configure without GoogleTest does not say \"$hint\": $log"
  done
  ;;
manpages)
  for page in kestrel nullmodem; do
    check_page "$source/docs/man/$page.1"
    grep -q "^\.TH [A-Z]* 1 \"[^\"]*\" \"kestrel $version\"" "$source/docs/man/$page.1" ||
      fail "$page.1 does not name version $version in its .TH line"
  done
  ;;
package)
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
  debs=("$work"/pkg/*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single package: ${debs[*]}"
  deb=${debs[0]}
  [ "$(basename "$deb")" = "kestrel_${version}_$(dpkg --print-architecture).deb" ] ||
    fail "package named $(basename "$deb")"
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = kestrel ] || fail "Package: $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
  [ "$(field Suggests)" = lrzsz ] || fail "Suggests: $(field Suggests)"
  grep -q '<.*@.*>' <<<"$(field Maintainer)" || fail "Maintainer: $(field Maintainer)"
  [ -n "$(field Description)" ] || fail "no Description"
  grep -q 'libc6' <<<"$(field Depends)" || fail "Depends: $(field Depends)"
  # The same files as the install, under /usr; directories aside.
  listed=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | LC_ALL=C sort)
  same_list "dpkg-deb --contents" "$(expected_under usr)" "$listed"
  # Debian's own checks of a package: not one error (scripts/lib/deps.sh installs lintian;
  # a machine without it skips this check alone and says so).
  if ! command -v lintian >/dev/null; then
    echo "skipped: lintian not installed"
  elif ! lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log" >&2
    fail "lintian finds errors"
  fi

  # Unpacked into a scratch root, the package's own programs move a file: a nullmodem
  # cable between two kestrels.
  root="$work/root"
  dpkg-deb -x "$deb" "$root"
  check_usage "$root/usr/bin/kestrel"
  mkdir "$work/send" "$work/recv"
  head -c 5000 /dev/urandom >"$work/send/data.bin"
  "$root/usr/bin/nullmodem" --exit-when-idle >"$work/cable.paths" 2>"$work/cable.err" &
  pids+=($!)
  for _ in $(seq 1 100); do
    [ "$(wc -l <"$work/cable.paths")" -ge 2 ] && break
    sleep 0.05
  done
  line_a=$(sed -n 1p "$work/cable.paths")
  line_b=$(sed -n 2p "$work/cable.paths")
  [ -n "$line_b" ] || fail "the packaged nullmodem did not start: $(cat "$work/cable.err")"
  (cd "$work/send" && KESTREL_COM1=$line_a exec "$root/usr/bin/kestrel" S1 data.bin \
    </dev/null >"$work/send.log" 2>&1) &
  sender=$!
  pids+=("$sender")
  sleep 1
  recv_rc=0
  (cd "$work/recv" && KESTREL_COM1=$line_b timeout 60 "$root/usr/bin/kestrel" R1 data.bin \
    </dev/null >"$work/recv.log" 2>&1) || recv_rc=$?
  send_rc=0
  wait "$sender" || send_rc=$?
  [ "$send_rc" -eq 0 ] && [ "$recv_rc" -eq 0 ] ||
    fail "packaged kestrel: send exit $send_rc, receive exit $recv_rc: $(cat "$work/send.log" "$work/recv.log")"
  # The receiver fills the last block out to 128 bytes with 0x1A.
  cmp -n 5000 "$work/send/data.bin" "$work/recv/data.bin" >/dev/null ||
    fail "the packaged kestrel's received file differs from the one sent"
  [ "$(stat -c %s "$work/recv/data.bin")" -eq 5120 ] || fail "received file of $(stat -c %s "$work/recv/data.bin") bytes"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo "ok: $case_name"
