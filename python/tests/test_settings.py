"""A threshold and a size limit of the user's: segment(), run(), the batch
and the command take the same ones, give today's results when they are not
given, and refuse a bad value with its reason before any work."""

import filecmp
import subprocess

import numpy as np
import pytest

import edgeseg
import edgeseg.batch
from conftest import SOURCE_DIR

CELLS = SOURCE_DIR / "examples" / "cells.txt"
SUFFIXES = ("", "_In.bmp", "_Reg.bmp", "_Grad.bmp")


@pytest.fixture(scope="module")
def cells():
    return edgeseg.read_text_image(CELLS)


def squares():
    """A bright square (a step of 2900) and a faint one (a step of 100) on a
    flat ground: the gradient at a square's corner is its step."""
    image = np.full((32, 48), 100, np.uint16)
    image[6:22, 4:20] = 3000
    image[6:22, 26:42] = 200
    return image


# (name, options, regions expected in squares())
SQUARES = [
    # The histogram's threshold lands on the faint square's corners.
    ("automatic", {}, 1),
    ("every step an edge", {"threshold": 0}, 2),
    ("below the faint corners", {"threshold": 99.5}, 2),
    ("at the faint corners (edges are strictly above)", {"threshold": 100}, 1),
    ("numpy float32", {"threshold": np.float32(2899)}, 1),
    ("above every gradient", {"threshold": 5000.0}, 0),
    # Each square's region is 196 pixels (its 16 x 16 shrunk by one pixel).
    ("both kept at size limit 0", {"threshold": 0, "min_size": 0}, 2),
    ("kept at 195", {"threshold": 0, "min_size": np.int64(195)}, 2),
    ("dropped at 196", {"threshold": 0, "min_size": 196}, 0),
]


@pytest.mark.parametrize("options, regions", [c[1:] for c in SQUARES], ids=[c[0] for c in SQUARES])
def test_threshold_and_size_limit_select_regions(options, regions):
    seg = edgeseg.segment(squares(), **options)
    assert seg.region_count == regions
    if "threshold" in options:
        assert seg.threshold == float(options["threshold"])


def test_defaults_given_explicitly_change_nothing(cells):
    plain = edgeseg.segment(cells)
    assert (plain.threshold, plain.region_count) == (43.0, 22)
    for options in ({"threshold": plain.threshold}, {"min_size": 10}, {"threshold": 43, "min_size": 10}):
        seg = edgeseg.segment(cells, **options)
        np.testing.assert_array_equal(seg.labels, plain.labels)
        assert (seg.threshold, seg.region_count) == (plain.threshold, plain.region_count)


def test_strided_view_gives_the_labels_of_its_copy(cells):
    view = cells[10:180, 5:300]
    assert not view.flags.c_contiguous
    for options in ({}, {"threshold": 30, "min_size": 0}):
        seg = edgeseg.segment(view, **options)
        copy = edgeseg.segment(np.ascontiguousarray(view), **options)
        np.testing.assert_array_equal(seg.labels, copy.labels)
        assert (seg.threshold, seg.region_count) == (copy.threshold, copy.region_count)
        assert seg.region_count > 3


# (name, options, exception, words of the message)
BAD = [
    ("negative threshold", {"threshold": -1}, ValueError, "threshold must be a finite gradient value.*not -1"),
    ("NaN threshold", {"threshold": float("nan")}, ValueError, "not nan"),
    ("infinite threshold", {"threshold": float("inf")}, ValueError, "not inf"),
    ("beyond float32", {"threshold": 1e39}, ValueError, "not 1e\\+39"),
    ("text threshold", {"threshold": "30"}, TypeError, "threshold must be a number or None, not str"),
    ("bool threshold", {"threshold": True}, TypeError, "not bool"),
    ("negative min_size", {"min_size": -1}, ValueError, "min_size must be an integer from 0 to 4294967295, not -1"),
    ("min_size beyond 32 bits", {"min_size": 2**32}, ValueError, "not 4294967296"),
    ("float min_size", {"min_size": 10.0}, TypeError, "min_size must be an integer, not float"),
]


@pytest.mark.parametrize("options, exception, words", [c[1:] for c in BAD], ids=[c[0] for c in BAD])
def test_bad_values_are_refused_everywhere_before_any_work(options, exception, words, tmp_path):
    with pytest.raises(exception, match=words):
        edgeseg.segment(squares(), **options)
    # The input is missing: a check made after opening it would say so instead.
    with pytest.raises(exception, match=words):
        edgeseg.run(tmp_path / "missing.txt", tmp_path / "out", **options)
    with pytest.raises(exception, match=words):
        edgeseg.batch.segment_files([tmp_path / "missing.txt"], tmp_path / "batch", progress=False, **options)
    assert not (tmp_path / "batch").exists()


def run_command(command, *args):
    done = subprocess.run([str(command), *map(str, args)], capture_output=True, timeout=120)
    return done.stdout.decode(), done.returncode, done.stderr.decode()


def test_run_and_the_command_take_the_same_settings(command, tmp_path):
    outcome = edgeseg.run(CELLS, tmp_path / "run", threshold=30.5, min_size=600)
    assert (outcome.threshold, outcome.region_count) == (30.5, 21)  # the region of 568 pixels dropped
    assert run_command(command, "--threshold", "30.5", "--min-size=600", CELLS, tmp_path / "cmd") == ("", 0, "")
    for suffix in SUFFIXES:
        assert filecmp.cmp(tmp_path / f"run{suffix}", tmp_path / f"cmd{suffix}", shallow=False), suffix
    # The automatic threshold given, and the default limit: today's bytes.
    assert run_command(command, CELLS, tmp_path / "plain") == ("", 0, "")
    assert run_command(command, "--threshold=43", "--min-size", "10", "--", CELLS, tmp_path / "given") == ("", 0, "")
    for suffix in SUFFIXES:
        assert filecmp.cmp(tmp_path / f"plain{suffix}", tmp_path / f"given{suffix}", shallow=False), suffix
    # ... which the settings given first do change.
    assert not filecmp.cmp(tmp_path / "run", tmp_path / "plain", shallow=False)


# (name, arguments before INPUT OUTPUT, the reason on standard error after
# "Wrong parameters" on standard output)
USAGE_ERRORS = [
    ("unknown option", ["--thresold", "30"], "unknown option '--thresold' (edgeseg --help lists the options; -- ends them)"),
    ("not a number", ["--threshold", "abc"], "--threshold 'abc' is not a number (a gradient value such as 30 or 12.5)"),
    ("trailing text", ["--threshold=30x"], "--threshold '30x' is not a number (a gradient value such as 30 or 12.5)"),
    ("negative", ["--threshold", "-3"], "--threshold '-3' is negative; a gradient is 0 or above"),
    ("not finite", ["--threshold", "nan"], "--threshold 'nan' is not a finite number"),
    ("too large for float", ["--threshold", "1e39"], "--threshold '1e39' is not a finite number"),
    ("empty", ["--threshold="], "--threshold '' is not a number (a gradient value such as 30 or 12.5)"),
    ("fractional size", ["--min-size", "2.5"], "--min-size '2.5' is not a whole number of pixels from 0 to 4294967295"),
    ("signed size", ["--min-size", "+5"], "--min-size '+5' is not a whole number of pixels from 0 to 4294967295"),
    ("size beyond 32 bits", ["--min-size", "4294967296"],
     "--min-size '4294967296' is not a whole number of pixels from 0 to 4294967295"),
]


@pytest.mark.parametrize("options, reason", [c[1:] for c in USAGE_ERRORS], ids=[c[0] for c in USAGE_ERRORS])
def test_command_refuses_a_bad_option_with_its_reason(options, reason, command, tmp_path):
    assert run_command(command, *options, CELLS, tmp_path / "out") == ("Wrong parameters", 255, f"edgeseg: {reason}\n")
    assert list(tmp_path.iterdir()) == []


def test_command_options_and_operands(command, tmp_path):
    too_few = ("To few parameters", 255,
               "edgeseg: an input image and an output name are needed (edgeseg --help tells more)\n")
    # An option that takes the place of OUTPUT leaves too few operands.
    assert run_command(command, "--threshold", "30", CELLS) == too_few
    assert run_command(command, "--min-size") == too_few
    assert run_command(command, "--threshold", "30", "--min-size") == ("Wrong parameters", 255, "edgeseg: --min-size needs a value\n")
    # After --, and after INPUT, an argument starting with -- is an operand.
    assert run_command(command, "--", "--in", tmp_path / "out")[:2] == ("Input file does not exists", 255)
    stdout, status, stderr = run_command(command, CELLS, tmp_path / "out", "--threshold", "30")
    assert (stdout, status) == ("", 0)
    assert stderr == "edgeseg: warning: 2 arguments after INPUT and OUTPUT were ignored\n"
    assert edgeseg.read_text_image(tmp_path / "out").max() == 22


def test_batch_takes_the_settings(command, tmp_path):
    done = subprocess.run(["/usr/bin/python3", "-m", "edgeseg.batch", "-o", tmp_path / "out", "--threshold", "30.5",
                           "--min-size", "600", CELLS], capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert run_command(command, "--threshold", "30.5", "--min-size", "600", CELLS, tmp_path / "cmd")[1] == 0
    for suffix in SUFFIXES:
        assert filecmp.cmp(tmp_path / "out" / f"cells.txt{suffix}", tmp_path / f"cmd{suffix}", shallow=False), suffix
    table = edgeseg.batch.segment_files([CELLS], tmp_path / "again", progress=False, threshold=30.5, min_size=600)
    assert table["threshold"] == [30.5]
    refused = subprocess.run(["/usr/bin/python3", "-m", "edgeseg.batch", "-o", tmp_path / "bad", "--min-size", "-1",
                              CELLS], capture_output=True, timeout=300)
    assert (refused.returncode, refused.stdout) == (2, b"")
    assert refused.stderr.decode() == "edgeseg.batch: min_size must be an integer from 0 to 4294967295, not -1\n"
    assert not (tmp_path / "bad").exists()
