#!/usr/bin/env bash
# Installs, through apt-get, whatever the build and the tests need and this
# machine lacks. Does nothing when everything is there.
set -euo pipefail

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v make >/dev/null 2>&1 || need+=(make)
command -v g++ >/dev/null 2>&1 || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# The image file readers: libtiff and libspng, found through pkg-config.
command -v pkg-config >/dev/null 2>&1 || need+=(pkg-config)
pkg-config --exists libtiff-4 2>/dev/null || need+=(libtiff-dev)
pkg-config --exists spng 2>/dev/null || need+=(libspng-dev)
# The tests write PNG files with zlib.
[ -f /usr/include/zlib.h ] || need+=(zlib1g-dev)
# The preview tests decode our BMP files with an independent decoder (Pillow).
[ -x /usr/bin/python3 ] || need+=(python3)
/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1 || need+=(python3-pil)
# The Python package (python/): headers and pybind11 to build it; numpy to
# run it; pytest, scipy and pandas for its tests; Dask for its batches;
# matplotlib for the README's example; setuptools, wheel, build and venv
# (ensurepip) for the test that builds a wheel and installs it with pip.
/usr/bin/python3 -c 'import os, sys, sysconfig
sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' >/dev/null 2>&1 ||
  need+=(python3-dev)
for pair in pybind11:python3-pybind11 numpy:python3-numpy scipy:python3-scipy pytest:python3-pytest \
            pandas:python3-pandas dask:python3-dask distributed:python3-distributed \
            matplotlib:python3-matplotlib setuptools:python3-setuptools wheel:python3-wheel \
            build:python3-build ensurepip:python3-venv; do
  /usr/bin/python3 -c "import ${pair%%:*}" >/dev/null 2>&1 || need+=("${pair#*:}")
done
if [ "${EDGESEG_FUZZ_DEPS:-0}" = 1 ]; then
  command -v clang++ >/dev/null 2>&1 || need+=(clang)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
fi

if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
