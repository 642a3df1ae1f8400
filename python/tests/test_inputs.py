"""Inputs as they come and the warnings they give: float, palette, grey and
alpha, colour and tifffile-stack files through the command, read_image()
and run() alike; the threshold warning from segment() in the command's
words; every warning an EdgesegWarning; a failed run() printing nothing."""

import os
import tempfile
import warnings

import numpy as np
import pytest
import tifffile
from PIL import Image

import edgeseg
from conftest import SOURCE_DIR, command_warnings, run_command_with_reason

GREY = (np.add.outer(np.arange(24) // 6, np.arange(32) // 8) % 2 * 150 + 50).astype(np.uint8)
GREY[5:9, 10:14] = 17  # a value no 2-colour pattern has
ALPHA = np.full_like(GREY, 200)
ALPHA_WARNING = "the {} image is greyscale with alpha; the alpha (transparency) is ignored and the grey samples are read"
CONVERT = "only greyscale is read: convert it to a greyscale PNG or TIFF first, for example with ImageMagick: convert '"


def float_image(dtype, nan):
    image = GREY.astype(dtype) / 4 - 20  # exact in both types: -15.75 to 30
    if nan:
        image[0, 0] = np.nan
    return image


def write_palette(path, palette):
    picture = Image.fromarray(np.searchsorted(np.unique(GREY), GREY).astype(np.uint8), "P")
    picture.putpalette(palette)
    picture.save(path)


# name -> (file name, writer, samples read or None, warnings, fragments of the reason)
INPUTS = {
    "float32 TIFF": ("f32.tif", lambda p: tifffile.imwrite(p, float_image(np.float32, False)), None, [],
                     ["the TIFF samples are 32-bit floating point (values -15.75 to 30); ",
                      "numpy.round((a - (-15.75)) / (30 - (-15.75)) * 4095).astype('uint16')",
                      "tifffile.imread('{path}')", "Image > Type > 16-bit"]),
    "float64 TIFF with NaN": ("f64.tif", lambda p: tifffile.imwrite(p, float_image(np.float64, True)), None, [],
                              ["the TIFF samples are 64-bit floating point (values -15.75 to 30, NaN too); ",
                               "a = numpy.nan_to_num(a, nan=-15.75, posinf=30, neginf=-15.75); "]),
    "float32 TIFF of NaN only": ("nan.tif", lambda p: tifffile.imwrite(p, np.full((8, 8), np.nan, np.float32)), None,
                                 [], ["32-bit floating point (no finite value read); ",
                                      "numpy.zeros(a.shape, 'uint16')"]),
    "grey palette PNG": ("pal.png", lambda p: write_palette(p, [v for g in np.unique(GREY) for v in (g, g, g)]),
                         GREY, [], None),
    "colour palette PNG": ("colpal.png", lambda p: write_palette(p, [17, 17, 17, 50, 60, 70, 200, 200, 200]), None,
                           [], ["the PNG image is a palette image with colours (not only grey); " + CONVERT]),
    "grey and alpha PNG": ("ga.png", lambda p: Image.fromarray(np.dstack([GREY, ALPHA]), "LA").save(p), GREY,
                           [ALPHA_WARNING.format("PNG")], None),
    "grey and alpha TIFF": ("ga.tif", lambda p: tifffile.imwrite(p, np.dstack([GREY, ALPHA]), photometric="minisblack",
                                                                 extrasamples=["unassalpha"]),
                            GREY, [ALPHA_WARNING.format("TIFF")], None),
    "16-bit grey and alpha TIFF, planes": (
        "ga16.tif", lambda p: tifffile.imwrite(p, np.stack([GREY.astype(np.uint16) * 16, ALPHA]),
                                               photometric="minisblack", planarconfig="separate",
                                               extrasamples=["unassalpha"]),
        GREY.astype(np.uint16) * 16, [ALPHA_WARNING.format("TIFF")], None),
    "RGB PNG": ("rgb.png", lambda p: Image.fromarray(np.dstack([GREY] * 3)).save(p), None, [],
                ["the PNG image is colour (RGB); " + CONVERT + "{path}' -colorspace Gray '"]),
    "RGB TIFF": ("rgb.tif", lambda p: tifffile.imwrite(p, np.dstack([GREY] * 3)), None, [],
                 ["the TIFF image is colour (RGB, 3 samples per pixel)", "if it is colour, convert it to a greyscale PNG or TIFF first"]),
    "3 pages written by tifffile": ("stack.tif", lambda p: tifffile.imwrite(p, np.stack([GREY] * 3)), None, [],
                                    ["if it is a stack of 3 images (tifffile.imwrite stores a (3, height, width) "
                                     "array as one RGB image), write it as 3 pages with tifffile.imwrite(",
                                     "photometric='minisblack'"]),
    "8-bit PNG of the full range": ("full.png", lambda p: Image.fromarray(np.arange(256, dtype=np.uint8).reshape(
        16, 16)).save(p), np.arange(256, dtype=np.uint8).reshape(16, 16), None, None),
}


@pytest.mark.filterwarnings("ignore:.*stored as RGB:DeprecationWarning")
@pytest.mark.parametrize("name, write, samples, told, reason", INPUTS.values(), ids=INPUTS)
def test_inputs_through_the_command_read_image_and_run(command, tmp_path, name, write, samples, told, reason):
    path = tmp_path / name
    write(path)
    message, status, said = run_command_with_reason(command, path, tmp_path / "c")
    _, command_told = command_warnings(command, path, tmp_path / "c")
    if samples is None:
        assert (message, status) == ("Wrong input file format", -1)
        for fragment in reason:
            assert fragment.format(path=path) in said, (fragment, said)
        with pytest.raises(ValueError) as raised:
            edgeseg.read_image(path)
        assert str(raised.value) == said
        with pytest.raises(edgeseg.RunError) as failed:
            edgeseg.run(path, tmp_path / "o")
        assert failed.value.reason == said
        return
    assert status == 0
    if told is not None:  # None: the threshold may warn; the reading does not
        assert command_told[:len(told)] == told
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        image = edgeseg.read_image(path)
    assert [str(w.message) for w in caught] == (told or [])
    assert all(w.category is edgeseg.EdgesegWarning for w in caught)
    # The file's own sample type: uint8 for 8-bit files.
    assert image.dtype == samples.dtype
    np.testing.assert_array_equal(image, samples)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        outcome = edgeseg.run(path, tmp_path / "o")
    assert list(outcome.warnings) == command_told == [str(w.message) for w in caught]


def page(seed):
    """A page as a scanner gives it at its native 8 bits: dark margins, a
    bright enclosed page of the full range's upper part, a few dark strokes.
    The page is one region over most of the image."""
    rng = np.random.default_rng(seed)
    image = np.zeros((64, 96), np.uint8)
    image[4:-4, 4:-4] = 230 + rng.integers(0, 26, (56, 88))
    for _ in range(10):
        row, column = rng.integers(8, 48), rng.integers(8, 84)
        image[row:row + 8, column:column + 2] = rng.integers(0, 30)
    return image


QUESTION = "are the samples at their native bit depth?"


# name -> (image, whether the warning asks about rescaled samples)
THRESHOLD_WARNINGS = {
    "native 8-bit page": (page(1), False),
    "the page stretched to 12 bits": (page(1).astype(np.uint16) * 16, True),
}


@pytest.mark.parametrize("image, rescaled", THRESHOLD_WARNINGS.values(), ids=THRESHOLD_WARNINGS)
def test_segment_warns_of_a_degenerate_threshold_as_the_command(command, tmp_path, image, rescaled):
    path = tmp_path / "page.png"
    Image.fromarray(image).save(path)
    status, told = command_warnings(command, path, tmp_path / "c")
    assert status == 0 and len(told) == 1 and "one region covers" in told[0]
    assert (QUESTION in told[0]) == rescaled
    with pytest.warns(edgeseg.EdgesegWarning) as caught:
        seg = edgeseg.segment(image)
    assert [str(w.message) for w in caught] == told
    assert caught[0].filename == __file__
    # The same image from the file warns the same.
    with pytest.warns(edgeseg.EdgesegWarning) as again:
        edgeseg.segment(edgeseg.read_image(path))
    assert [str(w.message) for w in again] == told
    assert seg.region_count >= 1


def test_segment_of_an_ordinary_image_is_silent():
    image = edgeseg.read_text_image(SOURCE_DIR / "examples" / "cells.txt")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert edgeseg.segment(image).region_count == 22


def test_edgeseg_warning_is_a_user_warning():
    assert issubclass(edgeseg.EdgesegWarning, UserWarning)
    assert "EdgesegWarning" in edgeseg.__all__


# name -> file content refused by the run
FAILED_RUNS = {
    "exponent form": b"1.000000000000000000e+02 2.0e+00\n",
    "ragged": b"1 2 3 4\n1 2 3\n",
    "too small": b"1 2\n3 4\n",
}


@pytest.mark.parametrize("content", FAILED_RUNS.values(), ids=FAILED_RUNS)
def test_a_failed_run_prints_nothing(tmp_path, content):
    path = tmp_path / "in.txt"
    path.write_bytes(content)
    saved = [os.dup(1), os.dup(2)]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        os.dup2(out.fileno(), 1)
        os.dup2(err.fileno(), 2)
        try:
            with pytest.raises(edgeseg.RunError) as raised:
                edgeseg.run(path, tmp_path / "o")
        finally:
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            os.close(saved[0])
            os.close(saved[1])
        out.seek(0)
        err.seek(0)
        assert (out.read(), err.read()) == (b"", b"")
    assert raised.value.reason
