# Debian packages the build, the tests and the demo need; installed only when missing.
install_deps() {
  local need=()
  command -v cmake >/dev/null || need+=(cmake)
  command -v g++ >/dev/null || need+=(g++)
  command -v make >/dev/null || need+=(make)
  command -v clang-format >/dev/null || need+=(clang-format)
  command -v git >/dev/null || need+=(git)
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  command -v sx >/dev/null || need+=(lrzsz)
  command -v tmux >/dev/null || need+=(tmux)
  # the terminal test of the README's minicom set-up
  command -v minicom >/dev/null || need+=(minicom)
  command -v cmp >/dev/null || need+=(diffutils)
  # the telnet and COM port line tests: a terminal server in front of a pty
  [ -x /usr/sbin/ser2net ] || command -v ser2net >/dev/null || need+=(ser2net)
  # the install and package tests: manual pages rendered and checked, a Debian package
  # built (dpkg-shlibdeps finds its dependencies), checked by lintian and unpacked
  command -v man >/dev/null || need+=(man-db)
  command -v groff >/dev/null || need+=(groff-base)
  command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
  command -v lintian >/dev/null || need+=(lintian)
  command -v gzip >/dev/null || need+=(gzip)
  # clang and its libFuzzer runtime, for the short fuzz run (skipped without them)
  command -v clang++ >/dev/null || need+=(clang)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
    need+=(libclang-rt-14-dev)
  if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
  fi
}
