"""What the package says and refuses: RunError's text and the run's
warnings (also in RunOutcome's repr), NUL bytes in paths, arrays beyond the
pixel limit or the memory, file names given to segment(), read_image() on
every format the command reads, label TIFF and .npy files, the region table
as CSV and what is not a table, write errors naming the path given, Ctrl-C
during segment() and run(), and what run()'s interrupt says of its files."""

import csv
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
import tifffile

import edgeseg
from conftest import SOURCE_DIR, read_labels, run_command_with_reason

EXAMPLES = SOURCE_DIR / "examples"
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(edgeseg.__file__)))


@pytest.fixture(scope="module")
def cells():
    return edgeseg.read_text_image(EXAMPLES / "cells.txt")


def test_run_error_text_holds_the_reason(command, tmp_path):
    ragged = tmp_path / "ragged.txt"
    ragged.write_bytes(b"1 2 3 4\n1 2 3\n")
    message, status, reason = run_command_with_reason(command, ragged, tmp_path / "c")
    with pytest.raises(edgeseg.RunError) as raised:
        edgeseg.run(ragged, tmp_path / "o")
    assert str(raised.value) == f"{message}: {reason}" and reason in str(raised.value)
    assert raised.value.status == status == -1


def test_run_warnings_reach_python(command, tmp_path):
    image = tmp_path / "clamped.txt"
    image.write_text("0 0 0 0 0\n" * 2 + "0 70000 0 0 0\n" + "0 0 0 0 0\n" * 2)
    done = subprocess.run([str(command), str(image), str(tmp_path / "c")], capture_output=True, text=True)
    expected = [line[len("edgeseg: warning: "):] for line in done.stderr.splitlines()]
    assert expected and "65535" in expected[0]
    with pytest.warns(UserWarning) as caught:
        outcome = edgeseg.run(image, tmp_path / "o")
    assert list(outcome.warnings) == expected == [str(w.message) for w in caught]


@pytest.mark.parametrize("warnings, shown", [
    ((), "()"),
    (("3 values above 65535 were stored as 65535",), "<1 warning: '3 values above 65535 were stored as 65535'>"),
    (("the last line has no line feed", "the text after the NUL byte"),
     "<2 warnings, the first: 'the last line has no line feed'>"),
], ids=["none", "one", "two"])
def test_run_outcome_repr_shows_the_warnings(warnings, shown):
    outcome = edgeseg.RunOutcome(43.0, 22, warnings)
    assert repr(outcome) == f"RunOutcome(threshold=43.0, region_count=22, warnings={shown})"
    assert outcome == (43.0, 22)


# name -> a call with a NUL byte in one of its paths
NUL_PATHS = {
    "run input": lambda d: edgeseg.run(str(EXAMPLES / "cells.txt") + "\0junk", d / "o"),
    "run output": lambda d: edgeseg.run(EXAMPLES / "cells.txt", str(d / "o") + "\0junk"),
    "read_image": lambda d: edgeseg.read_image(str(EXAMPLES / "cells.txt") + "\0junk"),
    "read_text_image": lambda d: edgeseg.read_text_image(str(EXAMPLES / "cells.txt") + "\0junk"),
    "write_text_image": lambda d: edgeseg.write_text_image(str(d / "o") + "\0junk", np.zeros((4, 4), np.uint8)),
    "write_labels": lambda d: edgeseg.write_labels(str(d / "o.tif") + "\0.npy", np.zeros((4, 4), np.uint8)),
    "write_region_table": lambda d: edgeseg.write_region_table(str(d / "o") + "\0", {}),
}


@pytest.mark.parametrize("call", NUL_PATHS.values(), ids=NUL_PATHS)
def test_nul_byte_in_a_path_is_refused_as_open_refuses_it(call, tmp_path):
    with pytest.raises(ValueError, match="embedded null byte"):
        call(tmp_path)
    assert os.listdir(tmp_path) == []


# name -> the shape of a constant array too large for this machine's memory
HUGE = {
    "100000 x 100000": (100000, 100000),
    # 6 bytes a pixel just over 2^64: counted wrapped, 720866 bytes.
    "bytes beyond 64 bits": (2147450883, 1431677609),
}


@pytest.mark.parametrize("shape", HUGE.values(), ids=HUGE)
def test_array_beyond_the_memory_is_refused_before_any_allocation(shape):
    start = time.perf_counter()
    with pytest.raises(MemoryError, match="needs"):
        edgeseg.segment(np.broadcast_to(np.uint16(7), shape))
    assert time.perf_counter() - start < 5  # no copy began


def test_segment_takes_images_beyond_the_commands_pixel_limit():
    # Just over the limit of the command's BMP previews, in a process allowed
    # 3 GiB of address space: refused for the memory it needs (4 GiB of
    # labels alone), not for its pixels.
    code = textwrap.dedent(f"""
        import resource, numpy as np, edgeseg
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        try:
            edgeseg.segment(np.broadcast_to(np.uint16(7), (4, {edgeseg._edgeseg.MOST_PIXELS // 4 + 1})))
        except MemoryError as error:
            print("MemoryError", error)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.startswith("MemoryError"), (done.stdout, done.stderr)


def test_memory_running_out_raises_memory_error():
    # Below the pixel limit, in a process allowed 3 GiB of address space.
    code = textwrap.dedent("""
        import resource, numpy as np, edgeseg
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        try:
            edgeseg.segment(np.broadcast_to(np.uint16(7), (30000, 30000)))
        except MemoryError as error:
            print("MemoryError", error)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=PACKAGE_ROOT))
    assert done.returncode == 0 and done.stdout.startswith("MemoryError"), (done.returncode, done.stderr)


@pytest.mark.parametrize("name", ["coins.png", b"coins.png", SOURCE_DIR / "coins.png"], ids=["str", "bytes", "Path"])
def test_segment_of_a_file_name_says_to_read_it_first(name):
    with pytest.raises(TypeError, match=r"read the file first.*edgeseg\.read_image"):
        edgeseg.segment(name)


def test_threads_is_keyword_only_and_gives_the_same_result(cells, tmp_path):
    one = edgeseg.segment(cells, threads=1)
    three = edgeseg.segment(cells, threads=3)
    np.testing.assert_array_equal(one.labels, three.labels)
    assert (one.threshold, one.region_count) == (three.threshold, three.region_count)
    with pytest.raises(TypeError):
        edgeseg.segment(cells, 2)
    # A count beyond the compiled core's 32 bits is refused with the range,
    # not with pybind's dump of the arguments; 65 runs as 64.
    for bad in (0, -1, 1.5, True, 2**31, 2**63):
        with pytest.raises(ValueError, match=r"^threads must be an integer from 1 to 2147483647 or None, not "):
            edgeseg.segment(cells, threads=bad)
        with pytest.raises(ValueError, match=r"^threads must be an integer from 1 to 2147483647 or None, not "):
            edgeseg.run(tmp_path / "in.txt", tmp_path / "out", threads=bad)
    assert not list(tmp_path.iterdir())
    most = edgeseg.segment(cells, threads=2**31 - 1)
    np.testing.assert_array_equal(most.labels, one.labels)


@pytest.mark.parametrize("name", ["cells.txt", "cells.tif", "cells.pgm"])
def test_read_image_reads_every_format_as_the_command(cells, name):
    image = edgeseg.read_image(EXAMPLES / name)
    assert image.dtype == np.uint16
    np.testing.assert_array_equal(image, cells)


def test_read_image_png_matches_the_commands_analysis(command, tmp_path):
    image = edgeseg.read_image(EXAMPLES / "coins.png")
    assert image.dtype == np.uint8 and image.ndim == 2
    assert run_command_with_reason(command, EXAMPLES / "coins.png", tmp_path / "c")[1] == 0
    np.testing.assert_array_equal(edgeseg.segment(image).labels, read_labels(tmp_path / "c"))


@pytest.mark.parametrize("name, content, error", [
    ("rgb.png", None, ValueError),
    ("missing.png", b"", FileNotFoundError),
], ids=["colour PNG refused", "missing file"])
def test_read_image_refusals(tmp_path, name, content, error):
    if content is None:
        from PIL import Image
        Image.new("RGB", (8, 8)).save(tmp_path / name)
        with pytest.raises(error, match="colour|RGB"):
            edgeseg.read_image(tmp_path / name)
    else:
        with pytest.raises(error):
            edgeseg.read_image(tmp_path / name)


# name -> (labels, file name, dtype read back)
LABEL_FILES = {
    "16-bit TIFF": (np.arange(48, dtype=np.uint32).reshape(6, 8) * 1365, "l.tif", np.uint16),
    "32-bit TIFF once a label passes 65535": (np.array([[0, 65535], [65536, 7]], np.uint32), "l.tiff", np.uint32),
    "TIFF from int64": (np.eye(5, dtype=np.int64) * 3, "l.TIF", np.uint16),
    "npy": (np.array([[0, 65535], [70000, 7]], np.uint32), "l.npy", np.uint32),
}


@pytest.mark.parametrize("labels, name, dtype", LABEL_FILES.values(), ids=LABEL_FILES)
def test_write_labels(tmp_path, labels, name, dtype):
    edgeseg.write_labels(tmp_path / name, labels)
    back = np.load(tmp_path / name) if name.endswith(".npy") else tifffile.imread(tmp_path / name)
    assert back.dtype == dtype
    np.testing.assert_array_equal(back, labels)
    assert os.listdir(tmp_path) == [name]  # no temporary file left


@pytest.mark.skipif(subprocess.run(["sh", "-c", "command -v strace"], capture_output=True).returncode != 0,
                    reason="needs strace to fail a system call")
def test_write_labels_tells_an_earlier_file_it_could_not_remove(tmp_path):
    # The earlier file's removal, once the new one is in place, made to fail:
    # the write succeeds, and a warning names where the earlier content stays.
    (tmp_path / "l.tif").write_bytes(b"earlier")
    script = textwrap.dedent(f"""
        import warnings, numpy as np, edgeseg
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            edgeseg.write_labels({str(tmp_path / "l.tif")!r}, np.eye(4, dtype=np.uint8))
        print("\\n".join(str(w.message) for w in caught))
    """)
    done = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-P", str(tmp_path),
                           "-e", "inject=unlinkat:error=EIO:when=1", sys.executable, "-c", script],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    left = [name for name in os.listdir(tmp_path) if name.startswith(".l.tif.")]
    assert len(left) == 1
    assert done.stdout == (f"the earlier content of '{tmp_path / 'l.tif'}' could not be removed and stays in "
                           f"'{tmp_path / left[0]}' (Input/output error)\n")
    assert (tmp_path / left[0]).read_bytes() == b"earlier"
    np.testing.assert_array_equal(tifffile.imread(tmp_path / "l.tif"), np.eye(4))


@pytest.mark.parametrize("name, labels, error", [
    ("l.png", np.zeros((2, 2), np.uint8), ValueError),
    ("l.tif", np.zeros((2, 2), np.float32), TypeError),
    ("l.npy", np.full((2, 2), -1), ValueError),
    ("l.tif", np.full((2, 2), 1 << 32), ValueError),
], ids=["unknown suffix", "floats", "negative", "above 32 bits"])
def test_write_labels_refusals(tmp_path, name, labels, error):
    with pytest.raises(error):
        edgeseg.write_labels(tmp_path / name, labels)
    assert os.listdir(tmp_path) == []


def test_region_table_as_csv(cells, tmp_path):
    seg = edgeseg.segment(cells)
    edgeseg.write_region_table(tmp_path / "regions.csv", seg)
    with open(tmp_path / "regions.csv", newline="") as file:
        rows = list(csv.reader(file))
    assert rows[0] == [*edgeseg.REGION_COLUMNS, *edgeseg.EXTRA_REGION_COLUMNS]
    assert len(rows) == seg.region_count + 1
    for k, column in enumerate(rows[0]):
        np.testing.assert_array_equal(np.array([float(row[k]) for row in rows[1:]]), seg.regions[column])


# name -> a call that writes the file name it is given through a hidden temporary file
REPLACED_FILES = {
    "write_region_table": lambda name, seg: edgeseg.write_region_table(name, seg),
    "write_labels .npy": lambda name, seg: edgeseg.write_labels(name + ".npy", seg.labels),
}


@pytest.mark.parametrize("where, error", [
    ("nodir/x", FileNotFoundError),
    ("folder", IsADirectoryError),
], ids=["in a missing folder", "over a folder"])
@pytest.mark.parametrize("write", REPLACED_FILES.values(), ids=REPLACED_FILES)
def test_write_errors_name_the_path_given(cells, tmp_path, monkeypatch, write, where, error):
    seg = edgeseg.segment(cells)
    monkeypatch.chdir(tmp_path)
    (tmp_path / "folder").mkdir()
    (tmp_path / "folder.npy").mkdir()
    with pytest.raises(error) as raised:
        write(where, seg)
    assert raised.value.filename in (where, where + ".npy") and raised.value.filename2 is None
    assert str(raised.value).endswith(f": {raised.value.filename!r}")
    assert sorted(os.listdir(tmp_path)) == ["folder", "folder.npy"]  # no temporary file left


@pytest.mark.parametrize("regions, error, match", [
    ("labels", TypeError, "takes a Segmentation or its regions.*not an array.*write_labels"),
    (7, TypeError, "takes a Segmentation or its regions.*not int"),
    ({"label": np.arange(3)}, ValueError, "no column 'area', 'bbox-0'"),
], ids=["label array", "number", "dict without every column"])
def test_region_table_refuses_what_is_not_one(cells, tmp_path, regions, error, match):
    seg = edgeseg.segment(cells)
    with pytest.raises(error, match=match):
        edgeseg.write_region_table(tmp_path / "x.csv", seg.labels if regions == "labels" else regions)
    assert os.listdir(tmp_path) == []


# The child segments (or runs the command on) a large noise image twice to
# time it (the faster call: a first touch of fresh memory can make one
# several times slower), says "ready", does it again and reports how that
# call ended.
INTERRUPTED = textwrap.dedent("""
    import os, sys, time, numpy as np, edgeseg
    what, side, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    image = np.random.default_rng(1).integers(0, 4096, size=(side, side), dtype=np.uint16)
    if what == "run":
        with open(os.path.join(folder, "in.pgm"), "wb") as file:
            file.write(b"P5\\n%d %d\\n4095\\n" % (side, side) + image.astype(">u2").tobytes())
    work = {"segment": lambda: edgeseg.segment(image),
            "run": lambda: edgeseg.run(os.path.join(folder, "in.pgm"), os.path.join(folder, "out", "o"))}[what]
    times = []
    for _ in range(2):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    print(min(times), flush=True)
    print("ready", flush=True)
    try:
        work()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
""")


@pytest.mark.parametrize("what, share", [("segment", 0.1), ("segment", 0.4), ("run", 0.15), ("run", 0.45)])
def test_ctrl_c_interrupts_soon_and_leaves_no_temporary_file(tmp_path, what, share):
    (tmp_path / "out").mkdir()
    # Interrupted before the call would have finished, but not by much at
    # this size: after the interrupt the threads are joined and the closed
    # temporary files' pages freed (tens of ms), and a loaded machine (a
    # parallel test run) stretches that and the calls' own times. So an
    # attempt that ends late, or whose call finished before the interrupt
    # came, is tried again: a call that does not stop when interrupted is
    # late every time.
    for _ in range(3):
        child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, what, "8192", str(tmp_path)],
                                 stdout=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=PACKAGE_ROOT))
        try:
            whole = float(child.stdout.readline())
            assert child.stdout.readline() == "ready\n"
            delay = share * whole
            time.sleep(delay)
            child.send_signal(signal.SIGINT)
            sent = time.perf_counter()
            ended = child.stdout.readline().strip()
            waited = time.perf_counter() - sent
        finally:
            child.wait(timeout=120)
        print(f"{what}: the whole call took {whole:.2f} s; {ended} {waited:.3f} s after SIGINT")
        # A call that finished first may see the signal as it exits.
        assert ended == "finished" or (ended == "interrupted" and child.returncode == 0)
        assert [name for name in os.listdir(tmp_path / "out") if name.startswith(".")] == []
        if ended == "interrupted" and waited < 0.8 * (whole - delay):
            break
    else:
        pytest.fail(f"no call of three was interrupted in time; the last {ended} {waited:.3f} s after SIGINT "
                    f"of {whole - delay:.3f} s left")


# The child runs the command on a large noise image, then tries again and
# again with its four files in place, and interrupts each try: in "delay"
# tries after a share of the call's time, in "commit" tries as soon as the
# region file's name holds a new file (the commit has begun). Each try
# prints its mode, what the interrupt said (committed True or False,
# "outside" for an interrupt raised without it, "finished" when the call
# returned first) and how many of the four names hold a new file.
COMMITTED = textwrap.dedent("""
    import os, signal, sys, threading, time, numpy as np, edgeseg
    side, folder, tries = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    image = np.random.default_rng(2).integers(0, 4096, size=(side, side), dtype=np.uint16)
    source = os.path.join(folder, "in.pgm")
    with open(source, "wb") as file:
        file.write(b"P5\\n%d %d\\n4095\\n" % (side, side) + image.astype(">u2").tobytes())
    out = os.path.join(folder, "out", "o")
    names = [out + suffix for suffix in ("", "_In.bmp", "_Reg.bmp", "_Grad.bmp")]
    times = []
    for _ in range(2):
        start = time.perf_counter()
        edgeseg.run(source, out)
        times.append(time.perf_counter() - start)
    whole = min(times)
    for k in range(2 * tries):
        mode = ("delay", "commit")[k % 2]
        before = [os.stat(name).st_ino for name in names]
        stop = threading.Event()
        def interrupt():
            if mode == "delay":
                stop.wait(whole * (0.1 + 0.8 * (k // 2) / tries))
            else:
                while not stop.is_set() and os.stat(out).st_ino == before[0]:
                    time.sleep(0.0002)
            if not stop.is_set():
                os.kill(os.getpid(), signal.SIGINT)
        watcher = threading.Thread(target=interrupt)
        said = "finished"
        try:
            watcher.start()
            try:
                edgeseg.run(source, out)
            except KeyboardInterrupt as interruption:
                said = str(getattr(interruption, "committed", "outside"))
            stop.set()
            watcher.join()
            time.sleep(0.01)
        except KeyboardInterrupt:
            pass  # came once the call had returned
        changed = sum(os.stat(name).st_ino != inode for name, inode in zip(names, before))
        print(mode, said, changed, flush=True)
""")


def test_interrupted_run_says_whether_its_files_were_put_in_place(tmp_path):
    (tmp_path / "out").mkdir()
    done = subprocess.run([sys.executable, "-c", COMMITTED, "4096", str(tmp_path), "6"], capture_output=True,
                          text=True, timeout=300, env=dict(os.environ, PYTHONPATH=PACKAGE_ROOT))
    assert done.returncode == 0, done.stderr
    tries = [tuple(line.split()) for line in done.stdout.splitlines()]
    print(tries)
    assert len(tries) == 12
    # The set is replaced whole or not at all, as the interrupt says.
    for mode, said, changed in tries:
        assert (said, changed) in {("False", "0"), ("True", "4"), ("outside", "4"), ("finished", "4")}, tries
    # Interrupts early in the call stop it; those at the commit find it done.
    assert ("delay", "False", "0") in tries and ("commit", "True", "4") in tries, tries
    assert [name for name in os.listdir(tmp_path / "out") if name.startswith(".")] == []
