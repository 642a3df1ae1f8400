"""The package gives the command's results bit for bit: labels, previews,
threshold and files, on the committed inputs and on generated ones that take
the analysis's other paths; and run() fails as the command does."""

import filecmp

import numpy as np
import pytest

import edgeseg
from conftest import COMMITTED_INPUTS, committed_id, read_bmp_rgb, read_labels, run_command, run_command_with_reason

SUFFIXES = ("", "_In.bmp", "_Reg.bmp", "_Grad.bmp")


def generated_images():
    rng = np.random.default_rng(15)
    yy, xx = np.mgrid[0:90, 0:130]
    discs = np.zeros((90, 130), np.int64) + 600
    for k in range(40):  # more regions than the palette's 16 colours
        cy, cx = 6 + (k // 8) * 18, 8 + (k % 8) * 16
        discs[(yy - cy) ** 2 + (xx - cx) ** 2 <= 25] = 3000
    return {
        # every interior gradient sample >= 1: bin 0 is empty
        "noise": rng.integers(0, 4096, size=(40, 50)),
        # 40 discs, values above the preview's 4095 in one corner
        "discs": np.where((yy < 10) & (xx < 10), 9000, discs + rng.integers(0, 8, size=discs.shape)),
        "smallest": np.array([[0, 0, 0, 0], [0, 4095, 4095, 0], [0, 4095, 4095, 0], [0, 0, 0, 0]]),
    }


def reference_threshold(image):
    """The threshold recomputed with numpy from the gradient's histogram."""
    pixels = image.astype(np.int64)
    d1 = pixels[:-1, :-1] - pixels[1:, 1:]
    d2 = pixels[:-1, 1:] - pixels[1:, :-1]
    gradient = np.sqrt((d1 * d1 + d2 * d2).astype(np.float64)).astype(np.float32)
    interior = gradient[1:-1, 1:-1]
    hist = np.bincount(np.minimum(np.floor(interior), 4095).astype(np.int64).ravel(), minlength=4096)
    peak = int(np.argmax(hist))
    below = [b for b in range(peak, 4096) if hist[b] < hist[0]]
    start = below[0] if below else min(peak + 1, 4095)
    rises = [b for b in range(start, 4096) if hist[b] > hist[b - 1]]
    return float(rises[0] if rises else start), hist, gradient


def input_cases(tmp_path_factory):
    cases = [(committed_id(p), p) for p in COMMITTED_INPUTS]
    folder = tmp_path_factory.mktemp("generated")
    for name, image in generated_images().items():
        path = folder / f"{name}.txt"
        edgeseg.write_text_image(path, image)
        cases.append((name, path))
    return cases


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    return dict(input_cases(tmp_path_factory))


CASE_NAMES = [committed_id(p) for p in COMMITTED_INPUTS] + list(generated_images())


@pytest.mark.parametrize("name", CASE_NAMES)
def test_results_are_the_commands(name, cases, command, tmp_path):
    source = cases[name]
    out, status = run_command(command, source, tmp_path / "out")
    assert (out, status) == ("", 0)

    image = edgeseg.read_text_image(source)
    seg = edgeseg.segment(image)
    np.testing.assert_array_equal(seg.labels, read_labels(tmp_path / "out"))
    assert seg.region_count == seg.labels.max()

    shown = edgeseg.previews(image, seg)
    for picture, suffix in zip(shown, SUFFIXES[1:]):
        np.testing.assert_array_equal(picture, read_bmp_rgb(tmp_path / f"out{suffix}"), err_msg=suffix)

    threshold, hist, gradient = reference_threshold(image)
    assert seg.threshold == threshold
    np.testing.assert_array_equal(seg.stats.histogram, hist)
    assert seg.stats.sample_count == hist.sum()
    assert seg.stats.min == min(gradient[0, 0], gradient[1:-1, 1:-1].min())
    assert seg.stats.max == max(gradient[0, 0], gradient[1:-1, 1:-1].max())

    # The same files from run() and from write_text_image, byte for byte.
    outcome = edgeseg.run(source, tmp_path / "py")
    assert outcome == (threshold, seg.region_count)
    for suffix in SUFFIXES:
        assert filecmp.cmp(tmp_path / f"out{suffix}", tmp_path / f"py{suffix}", shallow=False), suffix
    edgeseg.write_text_image(tmp_path / "labels", seg.labels)
    assert (tmp_path / "labels").read_bytes() == (tmp_path / "out").read_bytes()


# (name, input file text or None for a missing file, output in a missing directory)
FAILURES = [
    ("missing input", None, False),
    ("directory input", "<dir>", False),
    ("empty file", b"", False),
    ("no line feed", b"1 2 3 4", False),
    ("ragged lines", b"1 2 3 4\n1 2 3\n1 2 3 4\n1 2 3 4\n", False),
    ("3 x 3 image", b"1 2 3\n4 5 6\n7 8 9\n", False),
    ("number above 2147483647", b"1 2 3 4\n1 2 3 4\n1 2147483648 3 4\n1 2 3 4\n", False),
    ("output directory missing", b"0 0 0 0 0\n0 9 9 9 0\n0 9 9 9 0\n0 9 9 9 0\n0 0 0 0 0\n", True),
]


@pytest.mark.parametrize("name, text, missing_dir", FAILURES, ids=[f[0] for f in FAILURES])
def test_run_fails_as_the_command_does(name, text, missing_dir, command, tmp_path):
    source = tmp_path / "input.txt"
    if text == "<dir>":
        source.mkdir()
    elif text is not None:
        source.write_bytes(text)
    output = tmp_path / ("nowhere/out" if missing_dir else "out")
    message, status, reason = run_command_with_reason(command, source, output)
    assert status in (-1, -2) and message and reason

    with pytest.raises(edgeseg.RunError) as raised:
        edgeseg.run(source, output)
    assert (raised.value.message, raised.value.status, raised.value.reason) == (message, status, reason)
    assert str(raised.value) == f"{message}: {reason}"
