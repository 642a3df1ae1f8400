"""read_text_image and write_text_image: the round trip, the format's reading
rules, and every failure as an exception that gives the reason."""

import os

import numpy as np
import pytest

import edgeseg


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
    np.testing.assert_array_equal(edgeseg.read_text_image(path), [[1, 2, 3, 5], [65535, 7, 9, 8]])


def test_write_takes_labels_beyond_16_bits(tmp_path):
    values = np.array([[0, 4294967295], [65536, 7]], np.uint64)
    edgeseg.write_text_image(tmp_path / "l.txt", values)
    assert (tmp_path / "l.txt").read_text() == "0 4294967295\n65536 7\n"


# (name, file bytes or a marker, exception, words the message must hold)
UNREADABLE = [
    ("missing", None, FileNotFoundError, "No such file"),
    ("directory", "<dir>", OSError, "not a regular file"),
    ("fifo", "<fifo>", OSError, "not a regular file"),
    ("empty", b"", ValueError, "no line feed or no values"),
    ("no line feed", b"1 2 3", ValueError, "no line feed or no values"),
    ("blank lines", b"\n\n\n", ValueError, "no line feed or no values"),
    ("ragged", b"1 2 3\n4 5\n", ValueError, "different numbers of values"),
    ("number above 2147483647", b"1 2\n3 2147483648\n", ValueError, "above 2147483647"),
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
