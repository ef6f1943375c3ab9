#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need
# (`setup.sh fuzz` also those of the fuzz build).
# Idempotent: asks apt only for what is missing, and updates the package lists
# at most once per run.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build make pkg-config
  # lock-contract check (make check-locks)
  clang-16
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-pytest
  # libraries
  libasio-dev libabsl-dev libfmt-dev libxxhash-dev libssl-dev liblzf-dev
  libre2-dev libstemmer-dev libicu-dev libcli11-dev libjemalloc-dev libmimalloc-dev liburing-dev
  nlohmann-json3-dev
  # run time: ps for memory figures, ss for the tests of the listener, nc
  # (netcat-openbsd) for the test that sends a kept log back to the server as
  # the server's warning tells operators to
  procps iproute2 netcat-openbsd
)

# Optional groups named on the command line (none by default):
#   fuzz   clang and its libFuzzer runtime, for `make fuzz`
#   bench  perf and strace, with which bench/throughput.sh counts system calls
for group in "$@"; do
  case "$group" in
    fuzz) PACKAGES+=(clang-16 libclang-rt-16-dev) ;;
    bench) PACKAGES+=(linux-perf strace) ;;
    *) echo "setup: unknown package group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
