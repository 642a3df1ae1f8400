"""read_text_image and write_text_image: the round trip, the format's reading
rules, every failure as an exception that gives the reason, and the command's
refusals and warnings given by read_image and read_text_image word for word."""

import os
import warnings

import numpy as np
import pytest

import edgeseg
from conftest import command_warnings, run_command_with_reason


def test_round_trip(tmp_path):
    rng = np.random.default_rng(3)
    image = rng.integers(0, 65536, size=(17, 23)).astype(np.uint16)
    edgeseg.write_text_image(tmp_path / "a.txt", image)
    back = edgeseg.read_text_image(str(tmp_path / "a.txt"))
    assert back.dtype == np.uint16
    np.testing.assert_array_equal(back, image)
    # One space between values, a line feed after every row.
    text = (tmp_path / "a.txt").read_text()
    assert text == "".join(" ".join(str(v) for v in row) + "\n" for row in image)


def test_reading_rules(tmp_path):
    # Any non-digit separates; carriage returns and text after the last line
    # feed are ignored; values above 65535 read as 65535.
    path = tmp_path / "rules.txt"
    path.write_bytes(b"1,-2 3.5\r\n70000\t0007 x9 y8\r\n4 5 6 7 trailing")
    with pytest.warns(UserWarning):
        image = edgeseg.read_text_image(path)
    np.testing.assert_array_equal(image, [[1, 2, 3, 5], [65535, 7, 9, 8]])


def test_write_takes_labels_beyond_16_bits(tmp_path):
    values = np.array([[0, 4294967295], [65536, 7]], np.uint64)
    edgeseg.write_text_image(tmp_path / "l.txt", values)
    assert (tmp_path / "l.txt").read_text() == "0 4294967295\n65536 7\n"


# (name, file bytes or a marker, exception, words the message must hold)
UNREADABLE = [
    ("missing", None, FileNotFoundError, "No such file"),
    ("directory", "<dir>", OSError, "not a regular file"),
    ("fifo", "<fifo>", OSError, "not a regular file"),
    ("empty", b"", ValueError, "is empty"),
    ("no line feed", b"1 2 3", ValueError, "has no line feed"),
    ("blank lines", b"\n\n\n", ValueError, "lines hold no values"),
    ("ragged", b"1 2 3\n4 5\n", ValueError, "the same number of values"),
    ("number above 2147483647", b"1 2\n3 2147483648\n", ValueError, "above 2147483647"),
    ("exponent form", b"1.000000000000000000e+02 2.000000000000000000e+00\n", ValueError, "exponent form"),
]


@pytest.mark.parametrize("name, content, exception, words", UNREADABLE, ids=[u[0] for u in UNREADABLE])
def test_read_failures_say_why(name, content, exception, words, tmp_path):
    path = tmp_path / "input.txt"
    if content == "<dir>":
        path.mkdir()
    elif content == "<fifo>":
        os.mkfifo(path)
    elif content is not None:
        path.write_bytes(content)
    with pytest.raises(exception, match=words) as raised:
        edgeseg.read_text_image(path)
    assert str(path) in str(raised.value)


# (name, path below tmp_path, array, exception, words)
UNWRITABLE = [
    ("missing directory", "nowhere/out.txt", np.zeros((2, 2), np.uint8), FileNotFoundError, "cannot create"),
    ("float", "out.txt", np.zeros((2, 2)), TypeError, "float64"),
    ("negative", "out.txt", np.array([[1, -1]]), ValueError, "negative value -1 at row 0, column 1"),
    ("above 32 bits", "out.txt", np.array([[2 ** 32]]), ValueError, "4294967296"),
    ("empty", "out.txt", np.zeros((0, 3), np.uint8), ValueError, "at least 1 x 1"),
    ("1-D", "out.txt", np.zeros(3, np.uint8), ValueError, "2 dimensions"),
]


@pytest.mark.parametrize("name, where, array, exception, words", UNWRITABLE, ids=[u[0] for u in UNWRITABLE])
def test_write_failures_say_why(name, where, array, exception, words, tmp_path):
    with pytest.raises(exception, match=words):
        edgeseg.write_text_image(tmp_path / where, array)
    # Nothing is created for an array that is refused.
    assert not (tmp_path / "out.txt").exists()


# Text files the command does not read, by name: read_image and
# read_text_image raise ValueError with the command's reason (refused as
# "Wrong input file format", or the failed reading of "Execution error").
REFUSED_TEXT = {
    "exponent form": b"1.000000000000000000e+02 2.000000000000000000e+00\n3.0e+00 4.0e+00\n",
    "exponent form after white space": b"  -1.5E-03 2.5E+00\n",
    "ragged": b"1 2 3 4\n1 2 3\n1 2 3 4\n1 2 3 4\n",
    "no line feed": b"1 2 3 4",
    "number above 2147483647": b"1 2 3 4\n1 2 3 4\n1 2147483648 3 4\n1 2 3 4\n",
}


@pytest.mark.parametrize("content", REFUSED_TEXT.values(), ids=REFUSED_TEXT.keys())
@pytest.mark.parametrize("read", [edgeseg.read_image, edgeseg.read_text_image], ids=["read_image", "read_text_image"])
def test_read_refuses_with_the_commands_reason(read, content, command, tmp_path):
    path = tmp_path / "in.txt"
    path.write_bytes(content)
    _, status, reason = run_command_with_reason(command, path, tmp_path / "out")
    assert status in (-1, -2) and reason.startswith(f"'{path}'")
    with pytest.raises(ValueError) as raised:
        read(path)
    assert str(raised.value) == reason


SQUARE = b"0 0 0 0 0\n0 9 9 9 0\n0 9 9 9 0\n0 9 9 9 0\n0 0 0 0 0\n"

# Inputs the command reads with warnings, by name: the file's bytes, and the
# warnings expected (which the command must give too).
WARNED_TEXT = {
    "last line without its line feed": (SQUARE + b"1 2", ["the last line has no line feed and was ignored (2 values)"]),
    "values clamped and after a minus sign or a point": (
        b"0 -0 0 .0 0\n0 65535 65535 65535 0\n0 65535 70000 65535 0\n0 65535 65535 65535 0\n0 0 0 0 0\n",
        ["1 value above 65535 was stored as 65535, the first at line 3, value 3",
         '2 values right after a minus sign or a decimal point, read as separators ("-12" as 12, "3.5" as 3 and 5),'
         " the first at line 1, value 2"]),
    "text after a NUL byte": (SQUARE + b"1 2\0 3 4\n", [
        "the line cut short by the NUL byte at offset 53 was ignored (2 values)",
        "the text after the NUL byte at offset 53 was ignored (2 values)"]),
}


@pytest.mark.parametrize("content, expected", WARNED_TEXT.values(), ids=WARNED_TEXT.keys())
@pytest.mark.parametrize("read", [edgeseg.read_image, edgeseg.read_text_image], ids=["read_image", "read_text_image"])
def test_read_warns_as_the_command(read, content, expected, command, tmp_path):
    path = tmp_path / "in.txt"
    path.write_bytes(content)
    assert command_warnings(command, path, tmp_path / "out") == (0, expected)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        image = read(path)
    assert [str(w.message) for w in caught] == expected
    assert all(w.category is edgeseg.EdgesegWarning and w.filename == __file__ for w in caught)
    assert image.shape == (5, 5)


def test_read_image_warns_of_a_tiffs_later_pages_as_the_command(command, tmp_path):
    from PIL import Image
    pages = [Image.fromarray((np.arange(36).reshape(6, 6) * k).astype(np.uint8)) for k in (7, 3)]
    path = tmp_path / "two.tif"
    pages[0].save(path, save_all=True, append_images=pages[1:])
    status, told = command_warnings(command, path, tmp_path / "out")
    assert status == 0 and len(told) == 1 and "page" in told[0]
    with pytest.warns(UserWarning) as caught:
        image = edgeseg.read_image(path)
    assert [str(w.message) for w in caught] == told
    np.testing.assert_array_equal(image, np.arange(36).reshape(6, 6) * 7)
