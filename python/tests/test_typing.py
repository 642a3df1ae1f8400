"""The package is typed for its users: mypy --strict passes on a script that
uses every public name (typed_usage.py) and on the package itself, the script
runs, and every public function is annotated and documented with numpydoc
sections."""

import inspect
import os
import pathlib
import subprocess
import sys

import pytest

import edgeseg
import edgeseg.batch
from conftest import SOURCE_DIR

PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
USAGE = pathlib.Path(__file__).with_name("typed_usage.py")
# The directory holding the package under test: the built one's modules and
# stubs beside its compiled module.
PACKAGE_ROOT = pathlib.Path(edgeseg.__file__).parent.parent

PUBLIC_FUNCTIONS = [getattr(edgeseg, name) for name in edgeseg.__all__
                    if inspect.isfunction(getattr(edgeseg, name))] + [
    edgeseg.batch.image_kind, edgeseg.batch.output_names, edgeseg.batch.segment_files, edgeseg.batch.format_table,
    edgeseg.batch.main]
PUBLIC_CLASSES = [getattr(edgeseg, name) for name in edgeseg.__all__ if inspect.isclass(getattr(edgeseg, name))] + [
    edgeseg.batch.BatchInterrupted, edgeseg.batch.SchedulerLost]


def has_mypy():
    return subprocess.run([PYTHON, "-c", "import mypy"], capture_output=True).returncode == 0


# name -> the arguments of mypy --strict beyond the cache directory
MYPY_RUNS = {
    "a user's script": [str(USAGE)],
    # The package claims Python 3.9 and later.
    "the package on 3.9": ["--python-version", "3.9", "-p", "edgeseg"],
}


@pytest.mark.skipif(not has_mypy(), reason="mypy is not installed (bash scripts/deps.sh installs python3-mypy)")
@pytest.mark.parametrize("arguments", MYPY_RUNS.values(), ids=MYPY_RUNS.keys())
def test_mypy_strict_passes(arguments, tmp_path):
    done = subprocess.run([PYTHON, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
                           str(tmp_path / "cache"), *arguments],
                          capture_output=True, text=True, cwd=tmp_path, timeout=600,
                          env={**os.environ, "MYPYPATH": str(PACKAGE_ROOT)})
    assert (done.returncode, done.stdout + done.stderr) == (0, "")


def test_the_users_script_runs(tmp_path):
    done = subprocess.run([sys.executable, str(USAGE), str(SOURCE_DIR / "examples" / "cells.txt"), str(tmp_path)],
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONPATH": str(PACKAGE_ROOT)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("1 done, 0 failed\n")


@pytest.mark.parametrize("function", PUBLIC_FUNCTIONS, ids=lambda f: f.__qualname__)
def test_public_function_is_annotated_and_documented(function):
    signature = inspect.signature(function)
    unannotated = [name for name, parameter in signature.parameters.items()
                   if parameter.annotation is inspect.Parameter.empty]
    assert unannotated == [] and signature.return_annotation is not inspect.Signature.empty
    sections = ["Parameters", "Raises", "Examples"]
    if signature.return_annotation != "None":
        sections.append("Returns")
    doc = "\n" + inspect.getdoc(function) + "\n"
    assert [s for s in sections if f"\n{s}\n{'-' * len(s)}\n" not in doc] == []


@pytest.mark.parametrize("cls", PUBLIC_CLASSES, ids=lambda c: c.__qualname__)
def test_public_class_documents_its_attributes(cls):
    doc = inspect.getdoc(cls)
    assert "\nAttributes\n----------\n" in doc
    documented = {name.strip() for line in doc.split("----------\n", 1)[1].splitlines()
                  if line and not line.startswith(" ") for name in line.split(":")[0].split(",")}
    fields = set(getattr(cls, "__dataclass_fields__", {})) | set(getattr(cls, "__annotations__", {}))
    assert fields <= documented
