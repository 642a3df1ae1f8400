"""Builds the package edgeseg: the pure-Python modules of python/edgeseg and
the extension edgeseg._edgeseg, which CMake builds as the target _edgeseg of
this project, with the same compiler options as the command (the results are
bit-identical to the command's). pyproject.toml holds the rest.

The version is the one of the project() line of CMakeLists.txt, which the
command (--version), the C++ library (CMake package, pkg-config) and the
extension (edgeseg.__version__) also give.

Environment: CMAKE names the cmake program (default: cmake on PATH);
CMAKE_ARGS adds options to the CMake configuration, e.g.
CMAKE_ARGS="-DEDGESEG_PORTABLE=ON".
"""
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"^project\(\s*edgeseg\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)\b", text, re.MULTILINE)
    if not match:
        raise RuntimeError("CMakeLists.txt holds no project(edgeseg VERSION ...) line")
    return match.group(1)


class CMakeExtension(Extension):
    """An extension whose sources CMake knows."""

    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    """Configures the project in the build_temp directory (kept, so that a
    second build is incremental), builds the extension's target only and
    copies the module where setuptools packs it."""

    def build_extension(self, ext):
        cmake = os.environ.get("CMAKE") or shutil.which("cmake")
        if not cmake:
            raise RuntimeError("building edgeseg needs cmake 3.25 or later (Debian: apt-get install cmake)")
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = [cmake, "-S", str(ROOT), "-B", str(build_dir),
                     "-DCMAKE_BUILD_TYPE=Release", "-DEDGESEG_TESTS=OFF", "-DEDGESEG_PYTHON=ON",
                     f"-DPython3_EXECUTABLE={sys.executable}"]
        try:
            import pybind11
            configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass  # CMake looks for pybind11's CMake package itself
        configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        jobs = self.parallel or os.cpu_count() or 1
        subprocess.run([cmake, "--build", str(build_dir), "--target", ext.target, "-j", str(jobs)], check=True)

        name = pathlib.Path(self.get_ext_filename(ext.name)).name
        built = build_dir / "python" / "edgeseg" / name
        if not built.is_file():
            raise RuntimeError(f"CMake built no {built}")
        destination = pathlib.Path(self.get_ext_fullpath(ext.name))
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, destination)


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("edgeseg._edgeseg", target="_edgeseg")],
    cmdclass={"build_ext": CMakeBuild},
)
