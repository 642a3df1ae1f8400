"""--scale MIN:MAX and read_image(scale=): floating-point TIFF samples mapped
onto 0..4095 by floor((v - MIN) / (MAX - MIN) * 4095 + 0.5), held to 0..4095,
NaN 0; exact values at the ends, at the halves, beyond the range and at the
non-finite values, for every layout the reader takes; integer inputs read as
stored with a warning; bad values of the option refused before any file."""

import os
import subprocess
import warnings

import numpy as np
import pytest
import tifffile

import edgeseg
from conftest import SOURCE_DIR, read_labels

INF = np.inf
NAN = np.nan

# name -> (MIN, MAX, [(sample, the value it becomes)])
MAPS = {
    "0:4095, the halves round up": (0.0, 4095.0, [
        (0.0, 0), (4095.0, 4095), (0.49, 0), (0.5, 1), (1.5, 2), (2.5, 3), (2047.5, 2048), (4094.5, 4095),
        (-0.5, 0), (-1e30, 0), (4096.0, 4095), (1e30, 4095), (NAN, 0), (INF, 4095), (-INF, 0)]),
    "-1:3, midpoint and quarters": (-1.0, 3.0, [
        (-1.0, 0), (3.0, 4095), (1.0, 2048), (0.0, 1024), (2.0, 3071), (-1.25, 0), (3.25, 4095),
        (NAN, 0), (INF, 4095), (-INF, 0)]),
    "0:1": (0.0, 1.0, [(0.0, 0), (1.0, 4095), (0.5, 2048), (0.25, 1024), (0.75, 3071), (2.0, 4095), (-2.0, 0)]),
}

# name -> tifffile.imwrite keywords: strips, several, tiles with partial ones,
# deflate, big-endian.
LAYOUTS = {
    "one strip": {},
    "strips of 3 rows": {"rowsperstrip": 3},
    "tiles of 16 x 16": {"tile": (16, 16)},
    "deflate": {"compression": "zlib", "rowsperstrip": 5},
    "big-endian": {"byteorder": ">"},
}


def picture(samples, dtype):
    """A 20 x 24 image of the samples in turn, row after row."""
    values = np.resize(np.array(samples, dtype=np.float64), 20 * 24).reshape(20, 24)
    return values.astype(dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS)
@pytest.mark.parametrize("low, high, cases", MAPS.values(), ids=MAPS)
def test_scaled_samples(tmp_path, low, high, cases, layout, dtype):
    samples = [v for v, _ in cases]
    expected = picture([e for _, e in cases], np.float64).astype(np.uint16)
    image = picture(samples, dtype)
    # Every sample of the table is exact in float32 too (1e30 aside, which
    # stays far beyond the range).
    tifffile.imwrite(tmp_path / "f.tif", image, **layout)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        read = edgeseg.read_image(tmp_path / "f.tif", scale=(low, high))
    assert read.dtype == np.uint16
    assert np.array_equal(read, expected), np.argwhere(read != expected)[:5]


def run(command, *args):
    done = subprocess.run([str(command), *map(str, args)], capture_output=True, timeout=120)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def test_command_and_run_segment_the_scaled_image(command, tmp_path):
    cells = np.loadtxt(SOURCE_DIR / "examples" / "cells.txt", dtype=np.uint16)
    floats = cells.astype(np.float32) / 4095 * 2 - 0.5  # back onto 0..4095 by --scale -0.5:1.5
    tifffile.imwrite(tmp_path / "f.tif", floats)
    status, out, err = run(command, "--scale", "-0.5:1.5", tmp_path / "f.tif", tmp_path / "out")
    assert (status, out, err) == (0, "", "")
    image = edgeseg.read_image(tmp_path / "f.tif", scale=(-0.5, 1.5))
    assert np.abs(image.astype(np.int32) - cells).max() <= 1
    assert np.array_equal(read_labels(tmp_path / "out"), edgeseg.segment(image).labels)
    outcome = edgeseg.run(tmp_path / "f.tif", tmp_path / "py", scale=(-0.5, 1.5), previews="none")
    assert (tmp_path / "py").read_bytes() == (tmp_path / "out").read_bytes()
    assert outcome.region_count == edgeseg.segment(image).region_count

    # Without the option the file is refused, and the reason names it.
    status, out, err = run(command, tmp_path / "f.tif", tmp_path / "refused")
    assert (status, out) == (255, "Wrong input file format")
    assert "--scale MIN:MAX" in err and not (tmp_path / "refused").exists()


@pytest.mark.parametrize("name", ["coins.png", "cells.txt"])
def test_integer_input_with_scale_is_read_as_stored_with_a_warning(command, tmp_path, name):
    path = SOURCE_DIR / "examples" / name
    with pytest.warns(edgeseg.EdgesegWarning, match="--scale was not used") as told:
        read = edgeseg.read_image(path, scale=(0, 1))
    assert len(told) == 1
    assert np.array_equal(read, edgeseg.read_image(path)) and read.dtype == edgeseg.read_image(path).dtype
    status, out, err = run(command, "--scale", "0:1", path, tmp_path / "out")
    assert (status, out) == (0, "")
    assert "edgeseg: warning: --scale was not used" in err
    assert run(command, path, tmp_path / "plain")[0] == 0
    assert (tmp_path / "out").read_bytes() == (tmp_path / "plain").read_bytes()


# value -> what the reason says
BAD_SCALES = {
    "1:1": "does not have MIN below MAX",
    "2:1": "does not have MIN below MAX",
    "1": "is not MIN:MAX",
    "0:": "is not MIN:MAX",
    ":1": "is not MIN:MAX",
    "0:inf": "is not MIN:MAX",
    "nan:1": "is not MIN:MAX",
    "0:1:2": "is not MIN:MAX",
    "a:b": "is not MIN:MAX",
}


@pytest.mark.parametrize("value, reason", BAD_SCALES.items(), ids=BAD_SCALES)
def test_bad_scale_is_refused_before_any_file(command, tmp_path, value, reason):
    status, out, err = run(command, "--scale", value, SOURCE_DIR / "examples" / "cells.txt", tmp_path / "out")
    assert (status, out) == (255, "Wrong parameters")
    assert reason in err
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("scale, error", [((1, 1), ValueError), ((0, float("nan")), ValueError),
                                          ((2, 1), ValueError), ((0,), TypeError), ("01", TypeError),
                                          ((0, "1"), TypeError), (1.0, TypeError)])
def test_python_scale_is_checked(tmp_path, scale, error):
    with pytest.raises(error, match="scale"):
        edgeseg.read_image(SOURCE_DIR / "examples" / "cells.txt", scale=scale)
    with pytest.raises(error, match="scale"):
        edgeseg.run(SOURCE_DIR / "examples" / "cells.txt", tmp_path / "out", scale=scale)
    assert os.listdir(tmp_path) == []
