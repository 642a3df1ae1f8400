"""Shared fixtures: where the sources and the built command are, the inputs
both the command and the package are run on, and an independent reading of
the command's outputs."""

import os
import pathlib
import subprocess

import numpy as np
import pytest
from PIL import Image

SOURCE_DIR = pathlib.Path(os.environ.get("EDGESEG_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
COMMAND = pathlib.Path(os.environ.get("EDGESEG_BINARY", SOURCE_DIR / "build" / "release" / "edgeseg"))

# The committed inputs: the golden cases and the README's example.
COMMITTED_INPUTS = sorted(SOURCE_DIR.glob("tests/golden/*/input.txt")) + [SOURCE_DIR / "examples" / "cells.txt"]


def committed_id(path):
    return path.parent.name if path.name == "input.txt" else path.stem


@pytest.fixture(scope="session")
def command():
    if not COMMAND.is_file():
        pytest.fail(f"the edgeseg command is not built at {COMMAND} (set EDGESEG_BINARY)")
    return COMMAND


def run_command(command, input_path, output_name):
    """Runs the command; returns (stdout text, status as -1/-2/0)."""
    return run_command_with_reason(command, input_path, output_name)[:2]


def run_command_with_reason(command, input_path, output_name):
    """Runs the command; returns (stdout text, status as -1/-2/0, the reason
    it gives on standard error without the "edgeseg: " prefix, or "")."""
    done = subprocess.run([str(command), str(input_path), str(output_name)], capture_output=True, timeout=120)
    status = done.returncode - 256 if done.returncode > 127 else done.returncode
    reasons = [line[len("edgeseg: "):] for line in done.stderr.decode().splitlines()
               if line.startswith("edgeseg: ") and not line.startswith("edgeseg: warning: ")]
    return done.stdout.decode(), status, reasons[-1] if reasons else ""


def command_warnings(command, input_path, output_name):
    """Runs the command; returns its status as -1/-2/0 and the warnings it
    gives on standard error, without the "edgeseg: warning: " prefix."""
    done = subprocess.run([str(command), str(input_path), str(output_name)], capture_output=True, timeout=120)
    status = done.returncode - 256 if done.returncode > 127 else done.returncode
    prefix = "edgeseg: warning: "
    return status, [line[len(prefix):] for line in done.stderr.decode().splitlines() if line.startswith(prefix)]


def read_labels(path):
    """The command's region file, parsed without the package."""
    rows = [line.split(b" ") for line in pathlib.Path(path).read_bytes().split(b"\n")[:-1]]
    return np.array(rows, dtype=np.uint32)


def read_bmp_rgb(path):
    """A 32-bit BMP preview as an RGB uint8 array, decoded by Pillow."""
    with Image.open(path) as picture:
        return np.asarray(picture.convert("RGB"))
