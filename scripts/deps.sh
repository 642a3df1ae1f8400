#!/usr/bin/env bash
# Installs, through apt-get, whatever the build and the tests need and this
# machine lacks. Does nothing when everything is there. Arguments: the
# presets to be built (the aarch64 ones need the cross tools).
set -euo pipefail

need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v make >/dev/null 2>&1 || need+=(make)
command -v g++ >/dev/null 2>&1 || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# The image file readers: libtiff, libspng and libdeflate, found through pkg-config.
command -v pkg-config >/dev/null 2>&1 || need+=(pkg-config)
pkg-config --exists libtiff-4 2>/dev/null || need+=(libtiff-dev)
pkg-config --exists spng 2>/dev/null || need+=(libspng-dev)
pkg-config --exists libdeflate 2>/dev/null || need+=(libdeflate-dev)
# ISA-L inflates PNG image data in bands where Debian has it (amd64; the
# build goes without it elsewhere).
if [ "$(dpkg --print-architecture 2>/dev/null)" = amd64 ]; then
  pkg-config --exists libisal 2>/dev/null || need+=(libisal-dev)
fi
# The fault tests hold and fail the program's system calls with strace.
command -v strace >/dev/null 2>&1 || need+=(strace)
# The tests write PNG files with zlib.
[ -f /usr/include/zlib.h ] || need+=(zlib1g-dev)
# The preview tests decode our BMP files with an independent decoder (Pillow).
[ -x /usr/bin/python3 ] || need+=(python3)
/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1 || need+=(python3-pil)
# The Python package (python/): headers and pybind11 to build it; numpy to
# run it; pytest, scipy, pandas and tifffile for its tests, mypy for the
# test of its annotations; Dask for its batches; matplotlib and tifffile for
# the README's examples; setuptools, wheel, build and venv (ensurepip) for
# the test that builds a wheel and installs it with pip; scikit-image for
# the comparison of the region table with its regionprops_table; zarr (and
# Pillow, above) for edgeseg.large.
/usr/bin/python3 -c 'import os, sys, sysconfig
sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' >/dev/null 2>&1 ||
  need+=(python3-dev)
for pair in pybind11:python3-pybind11 numpy:python3-numpy scipy:python3-scipy pytest:python3-pytest \
            pandas:python3-pandas dask:python3-dask distributed:python3-distributed \
            matplotlib:python3-matplotlib setuptools:python3-setuptools wheel:python3-wheel \
            build:python3-build ensurepip:python3-venv tifffile:python3-tifffile mypy:python3-mypy \
            skimage:python3-skimage zarr:python3-zarr; do
  /usr/bin/python3 -c "import ${pair%%:*}" >/dev/null 2>&1 || need+=("${pair#*:}")
done
# The batch's QC report is checked in a headless browser.
command -v chromium >/dev/null 2>&1 || need+=(chromium)
# The layout check of the C++ files (scripts/check_format.sh).
command -v clang-format >/dev/null 2>&1 || need+=(clang-format)
# The label TIFF is opened by ImageJ's reader (its test skips without it).
[ -f /usr/share/java/ij.jar ] || need+=(imagej)
# clang: the fuzz targets, and the clang preset (named as an argument).
for preset in "$@"; do
  [ "$preset" = clang ] && { command -v clang++ >/dev/null 2>&1 || need+=(clang); }
done
if [ "${EDGESEG_FUZZ_DEPS:-0}" = 1 ]; then
  command -v clang++ >/dev/null 2>&1 || need+=(clang)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
fi

# The AArch64 cross-build (presets aarch64*, named as arguments): Debian's
# cross compiler, the arm64 multiarch libraries to link and run against, and
# qemu-user to run the programs. The tests start qemu-aarch64 themselves, so
# no binfmt registration is needed.
foreign=()
for preset in "$@"; do
  case $preset in
    aarch64*)
      dpkg --print-foreign-architectures | grep -qx arm64 || foreign+=(arm64)
      for pkg in g++-aarch64-linux-gnu qemu-user libc6:arm64 libstdc++6:arm64 libgtest-dev:arm64 \
                 libtiff-dev:arm64 libspng-dev:arm64 libdeflate-dev:arm64 zlib1g-dev:arm64; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || need+=("$pkg")
      done
      break
      ;;
  esac
done

if [ ${#foreign[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo dpkg --add-architecture arm64
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
