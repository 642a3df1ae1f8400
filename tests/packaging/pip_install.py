#!/usr/bin/python3
"""Installs the package as a user would, offline, from a copy of the sources:

  python3 -m build --wheel --no-isolation   (the wheel holds the module, its
                                             stubs, py.typed and the version)
  pip install --no-build-isolation .        (into a fresh virtual environment
                                             with the system's site packages)

then imports it from that environment and checks its version against the
package metadata and the command's --version, segments the README's
example, and runs the README's tested shell blocks as written with the
environment activated (its python3 first on PATH), on the example as IN and
the command's labels of it as OUT.

Usage: pip_install.py WORK_DIR EDGESEG_COMMAND [CMAKE_ARGS]
CMAKE_ARGS reaches setup.py's CMake configuration (the build's compiler and
options).
"""
import os
import pathlib
import shutil
import subprocess
import sys
import zipfile

from readme_snippets import marked_blocks

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
PYTHON = "/usr/bin/python3"

CHECK = r'''
import importlib.metadata, importlib.resources, pathlib, sys, sysconfig
import numpy as np
import edgeseg
site = pathlib.Path(sysconfig.get_path("platlib")).resolve()
assert pathlib.Path(edgeseg.__file__).resolve().parent == site / "edgeseg", (edgeseg.__file__, site)
metadata = importlib.metadata.version("edgeseg")
assert edgeseg.__version__ == metadata == sys.argv[1], (edgeseg.__version__, metadata, sys.argv[1])
package = importlib.resources.files("edgeseg")
assert package.joinpath("py.typed").is_file() and package.joinpath("_edgeseg.pyi").is_file()
seg = edgeseg.segment(np.loadtxt(sys.argv[2], dtype=np.uint16))
assert (seg.region_count, seg.threshold) == (22, 43.0), (seg.region_count, seg.threshold)
print("edgeseg", edgeseg.__version__, "from", edgeseg.__file__, "segments the example into", seg.region_count, "regions")
'''

# What the README's shell blocks made of IN and OUT: the labels as a TIFF and
# the region table.
SHELL_CHECK = r'''
import csv
import numpy as np
import edgeseg
labels = np.loadtxt("OUT", dtype=np.uint32, ndmin=2)
assert (edgeseg.read_image("OUT.tif") == labels).all()
with open("OUT.csv", newline="") as file:
    rows = list(csv.reader(file))
assert rows[0] == [*edgeseg.REGION_COLUMNS, *edgeseg.EXTRA_REGION_COLUMNS] and len(rows) == labels.max() + 1, rows[:2]
print("the README's shell blocks wrote OUT.tif and OUT.csv of", len(rows) - 1, "regions")
'''


def run(command, **kwargs):
    shown = [part if "\n" not in str(part) else "'...'" for part in command]
    print("$", " ".join(str(part) for part in shown), flush=True)
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        sys.stdout.write(done.stdout + done.stderr)
        sys.exit(f"exit status {done.returncode}")
    return done.stdout


def main(work_dir, command, cmake_args=""):
    work = pathlib.Path(work_dir)
    shutil.rmtree(work, ignore_errors=True)
    source = work / "source"
    # A fresh copy: no build trees, so nothing of the suite's build is reused.
    shutil.copytree(SOURCE_DIR, source, symlinks=True, ignore=lambda directory, names: [
        name for name in names
        if name in {".git", "__pycache__", "dist"} or name.endswith(".egg-info")
        or (pathlib.Path(directory) == SOURCE_DIR and name == "build")])
    env = dict(os.environ, CMAKE_ARGS=cmake_args, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    version = run([command, "--version"]).split()[-1]

    run([PYTHON, "-m", "build", "--wheel", "--no-isolation"], cwd=source, env=env)
    wheel, = (source / "dist").glob("edgeseg-*.whl")
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        metadata = archive.read(f"edgeseg-{version}.dist-info/METADATA").decode()
    for expected in ("edgeseg/__init__.py", "edgeseg/batch.py", "edgeseg/py.typed", "edgeseg/_edgeseg.pyi"):
        if expected not in names:
            sys.exit(f"{wheel.name} lacks {expected}: {names}")
    if not any(name.startswith("edgeseg/_edgeseg.") and name.endswith(".so") for name in names):
        sys.exit(f"{wheel.name} lacks the compiled module: {names}")
    if f"\nVersion: {version}\n" not in metadata:
        sys.exit(f"{wheel.name} is not version {version}:\n{metadata}")
    print(wheel.name, "holds", len(names), "files")

    venv = work / "venv"
    run([PYTHON, "-m", "venv", "--system-site-packages", venv])
    run([venv / "bin" / "python", "-m", "pip", "install", "--no-build-isolation", "."], cwd=source, env=env)
    print(run([venv / "bin" / "python", "-c", CHECK, version, SOURCE_DIR / "examples" / "cells.txt"], cwd=work), end="")

    shell = work / "shell"
    shell.mkdir()
    shutil.copy(SOURCE_DIR / "examples" / "cells.txt", shell / "IN")
    run([os.path.abspath(command), "IN", "OUT"], cwd=shell)
    activated = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
    activated.update(VIRTUAL_ENV=str(venv), PATH=f"{venv / 'bin'}{os.pathsep}{os.environ['PATH']}")
    for code, _ in marked_blocks("sh"):
        run(["bash", "-e", "-c", code], cwd=shell, env=activated)
    print(run(["python3", "-c", SHELL_CHECK], cwd=shell, env=activated), end="")


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    main(*sys.argv[1:])
