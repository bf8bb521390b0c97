#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: does nothing (not even apt-get update) when all are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git python3
  libgtest-dev libgmock-dev libbenchmark-dev libisal-dev
  ffmpeg libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  libx264-dev libvpx-dev libwebm-dev libyuv-dev
  libssl-dev libevent-dev libopus-dev libjsoncpp-dev
  libthrift-dev thrift-compiler libboost-dev libcjson-dev
  zlib1g-dev libminizip-dev unzip
  clang libclang-rt-14-dev
  espeak-ng
  libspeexdsp-dev
  libaubio-dev
  # FFmpeg's alimiter filter, the reference of the audio processing module's benchmark.
  libavfilter-dev
  # The linker the build takes when present (CMakeLists.txt): it links the programs in far less CPU time.
  lld
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
