"""Batches on a real Dask cluster (a LocalCluster of 2 worker processes) and
on threads of the calling process: outputs byte-identical to the command's,
failed files reported while the others are done, workers that die during a
batch, batches that would lose a file refused before any work, label TIFFs
and region tables, set-up errors, the command line, and batches stopped
early: by Ctrl-C on threads, by the death of the scheduler."""

import contextlib
import csv
import filecmp
import io
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import cloudpickle
import dask
import distributed
import numpy as np
import pytest
import tifffile

import edgeseg
import edgeseg.batch
from conftest import COMMITTED_INPUTS, committed_id, run_command, run_command_with_reason

# The worker plugins below travel to the workers by value: this test module
# is not importable there.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

SUFFIXES = ("", "_In.bmp", "_Reg.bmp", "_Grad.bmp")


@pytest.fixture(scope="module")
def client():
    # One task at a time per worker, so that a dying worker takes down only
    # the task it runs, and a task is given up after its second lost worker.
    with dask.config.set({"distributed.scheduler.allowed-failures": 1,
                          "distributed.scheduler.worker-saturation": 1.0}):
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=":0")
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


@pytest.fixture
def inputs(tmp_path):
    """The committed inputs under distinct file names, a ragged file, an
    image too small for the analysis, and a missing file."""
    folder = tmp_path / "in"
    folder.mkdir()
    paths = []
    for source in COMMITTED_INPUTS:
        target = folder / f"{committed_id(source)}.txt"
        shutil.copyfile(source, target)
        paths.append(target)
    (folder / "ragged.txt").write_bytes(b"1 2 3 4\n1 2 3\n")
    (folder / "tiny.txt").write_bytes(b"1 2 3\n4 5 6\n7 8 9\n")
    return paths + [folder / "ragged.txt", folder / "tiny.txt", folder / "missing.txt"]


def expected_outcomes(command, paths, folder):
    """What the command prints and writes for each input, run one by one."""
    folder.mkdir()
    outcomes = {}
    for path in paths:
        message, _status, reason = run_command_with_reason(command, path, folder / path.name)
        outcomes[path.name] = f"{message}: {reason}" if message else ""
    return outcomes


def assert_table_matches(table, paths, expected, out_dir, command_dir):
    assert table["path"] == [str(p) for p in paths]
    assert all(len(column) == len(paths) for column in table.values())
    for i, path in enumerate(paths):
        message = expected[path.name]
        assert table["message"][i] == message, path.name
        assert table["status"][i] == ("failed" if message else "done"), path.name
        if message:
            assert table["threshold"][i] is None and table["region_count"][i] is None
            continue
        seg = edgeseg.segment(edgeseg.read_text_image(path))
        assert (table["threshold"][i], table["region_count"][i]) == (seg.threshold, seg.region_count)
        assert table["seconds"][i] >= 0
        for suffix in SUFFIXES:
            name = path.name + suffix
            assert filecmp.cmp(out_dir / name, command_dir / name, shallow=False), name


def test_batch_gives_the_commands_files_and_reports_failures(client, inputs, command, tmp_path):
    expected = expected_outcomes(command, inputs, tmp_path / "command")
    assert sum(1 for m in expected.values() if m) == 3  # the ragged, tiny and missing files fail
    table = edgeseg.batch.segment_files(inputs, tmp_path / "out", client=client, progress=False)
    assert_table_matches(table, inputs, expected, tmp_path / "out", tmp_path / "command")


def test_duplicate_file_names_are_refused_before_any_work(client, tmp_path):
    for folder in ("a", "b"):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "same.txt").write_text("0 0 0 0\n" * 4)
    with pytest.raises(ValueError, match="same stem") as raised:
        edgeseg.batch.segment_files([tmp_path / "a/same.txt", tmp_path / "b/same.txt"], tmp_path / "out",
                                    client=client, progress=False)
    assert "a/same.txt" in str(raised.value) and "b/same.txt" in str(raised.value)
    assert not (tmp_path / "out").exists()


PNG_HEAD = b"\x89PNG\r\n\x1a\n" + bytes(24)
IMAGE = "0 0 0 0 0 0\n" * 3 + "0 0 9 9 0 0\n" * 3


# Each case: the files in the folder, the inputs, the output directory (all
# relative to the folder), the labels format, and what the refusal names.
REFUSED_BATCHES = {
    "text output replaces its input": ({"a.txt": IMAGE, "b.png": PNG_HEAD}, ["a.txt"], ".", "text",
                                       "would replace the input"),
    "tiff output replaces its input": ({"a.tif": b"II*\0" + bytes(8)}, ["a.tif"], ".", "tiff",
                                       "would replace the input"),
    "two inputs share a stem": ({"a.txt": IMAGE, "a.png": PNG_HEAD}, ["a.txt", "a.png"], "out", "text",
                                "same stem"),
    "labels over a PNG": ({"in/a.txt": IMAGE, "out/a.txt": PNG_HEAD}, ["in/a.txt"], "out", "text",
                          "replace a PNG image"),
    "labels over a TIFF": ({"in/a.txt": IMAGE, "out/a.tif": b"MM\0*" + bytes(8)}, ["in/a.txt"], "out", "tiff",
                           "replace a TIFF image"),
    "labels over a PGM": ({"in/a.txt": IMAGE, "out/a.txt": b"P5\n4 4\n255\n" + bytes(16)}, ["in/a.txt"], "out",
                          "text", "replace a PGM/PPM image"),
    "preview over a JPEG": ({"in/a.txt": IMAGE, "out/a.txt_Reg.bmp": b"\xff\xd8\xff\xe0" + bytes(8)}, ["in/a.txt"],
                            "out", "text", "replace a JPEG image"),
    "labels over a BMP": ({"in/a.txt": IMAGE, "out/a.txt": b"BM" + bytes(60)}, ["in/a.txt"], "out", "text",
                          "replace a BMP image"),
    "preview over a GIF": ({"in/a.txt": IMAGE, "out/a.txt_Reg.bmp": b"GIF89a" + bytes(8)}, ["in/a.txt"], "out",
                           "text", "replace a GIF image"),
    "labels over a WebP": ({"in/a.txt": IMAGE, "out/a.txt": b"RIFF" + bytes(4) + b"WEBPVP8 " + bytes(8)},
                           ["in/a.txt"], "out", "text", "replace a WebP image"),
    "labels over a NumPy array": ({"in/a.txt": IMAGE, "out/a.tif": b"\x93NUMPY\x01\x00" + bytes(8)}, ["in/a.txt"],
                                  "out", "tiff", "replace a NPY image"),
}


@pytest.mark.parametrize("files, inputs, out_dir, labels, reason", REFUSED_BATCHES.values(), ids=REFUSED_BATCHES)
def test_batch_that_would_lose_a_file_is_refused_before_any_work(tmp_path, files, inputs, out_dir, labels, reason):
    for name, content in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(content.encode() if isinstance(content, str) else content)
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    with pytest.raises(ValueError, match=reason):
        edgeseg.batch.segment_files([tmp_path / i for i in inputs], tmp_path / out_dir, labels=labels,
                                    progress=False)
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before
    done = run_cli("-o", out_dir, "--labels", labels, *inputs, cwd=tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("edgeseg.batch: ") and reason in done.stderr and done.stderr.count("\n") == 1
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before


# Each case: a file's first bytes and the kind image_kind gives it, which is
# how the command tells its input's format.
IMAGE_KINDS = {
    "text image": (b"1 2 3 4\n" * 4, None),
    "empty file": (b"", None),
    "unknown bytes": (b"\x00\x01\x02\x03" * 4, None),
    "binary PGM": (b"P5\n4 4\n255\n" + bytes(16), "PGM/PPM"),
    "plain PGM after a comment": (b"P2#made by hand\n4 4\n9\n", "PGM/PPM"),
    "PGM then a vertical tab": (b"P5\v4 4 255\n", "PGM/PPM"),
    "PPM": (b"P6 4 4 255\n", "PGM/PPM"),
    "PBM": (b"P4\n4 4\n", "PGM/PPM"),
    "PAM": (b"P7\nWIDTH 4\n", "PGM/PPM"),
    "P then a digit, not netpbm": (b"P54 4 255\n", None),
    "P8, no netpbm kind": (b"P8 4 4\n", None),
    "PNG": (PNG_HEAD, "PNG"),
    "PNG signature cut short": (b"\x89PNG\r\n", None),
    "TIFF little-endian": (b"II*\0" + bytes(8), "TIFF"),
    "TIFF big-endian": (b"MM\0*" + bytes(8), "TIFF"),
    "BigTIFF little-endian": (b"II+\0\x08\0\0\0" + bytes(8), "TIFF"),
    "BigTIFF big-endian": (b"MM\0+\0\x08\0\0" + bytes(8), "TIFF"),
    "BMP": (b"BM\x36\0\0\0\0\0\0\0\x36\0", "BMP"),
    "BM without a BMP header": (b"BMW 1 2 3\n" * 4, None),
    "JPEG": (b"\xff\xd8\xff\xe0" + bytes(8), "JPEG"),
    "GIF87a": (b"GIF87a" + bytes(8), "GIF"),
    "WebP": (b"RIFF" + bytes(4) + b"WEBPVP8 ", "WebP"),
    "RIFF of another kind": (b"RIFF" + bytes(4) + b"WAVEfmt ", None),
    "NumPy array": (b"\x93NUMPY\x01\x00" + bytes(8), "NPY"),
}


@pytest.mark.parametrize("head, kind", IMAGE_KINDS.values(), ids=IMAGE_KINDS)
def test_image_kind_tells_formats_apart_as_the_command_does(tmp_path, command, head, kind):
    (tmp_path / "file").write_bytes(head)
    assert edgeseg.batch.image_kind(tmp_path / "file") == kind
    # The command refuses to put its labels over exactly these files.
    (tmp_path / "input.txt").write_text(IMAGE)
    _, _, reason = run_command_with_reason(command, tmp_path / "input.txt", tmp_path / "file")
    assert ("not replaced by the region labels" in reason) == (kind is not None), reason


def test_image_kind_of_what_is_no_regular_file(tmp_path):
    (tmp_path / "image.png").write_bytes(PNG_HEAD)
    (tmp_path / "link.png").symlink_to("image.png")
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "folder").mkdir()
    kinds = {name: edgeseg.batch.image_kind(tmp_path / name) for name in ("link.png", "fifo", "folder", "missing")}
    assert kinds == {"link.png": "PNG", "fifo": None, "folder": None, "missing": None}


def test_fifo_at_an_output_name_is_not_opened(tmp_path):
    # Opening it to look at its first bytes would wait for a writer forever.
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    (tmp_path / "in/a.txt").write_text(IMAGE)
    os.mkfifo(tmp_path / "out/a.txt")
    result = []
    check = threading.Thread(target=lambda: result.append(edgeseg.batch.output_names([tmp_path / "in/a.txt"],
                                                                                    tmp_path / "out")),
                             daemon=True)
    check.start()
    check.join(timeout=20)
    assert result == [[os.path.join(tmp_path / "out", "a.txt")]]


def test_rerun_into_the_same_folder_replaces_its_own_text_outputs(inputs, tmp_path):
    good = inputs[:2]
    first = edgeseg.batch.segment_files(good, tmp_path / "out", progress=False)
    second = edgeseg.batch.segment_files(good, tmp_path / "out", progress=False)
    assert first["status"] == second["status"] == ["done", "done"]


class KillWorkerOnce(distributed.WorkerPlugin):
    """Ends the worker process abruptly as the first task of the batch starts,
    once across all workers (the marker file says it happened)."""

    def __init__(self, marker):
        self.marker = marker

    def transition(self, key, start, finish, **kwargs):
        if finish == "executing":
            try:
                os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            except FileExistsError:
                return
            os._exit(1)


class KillWorkerOn(distributed.WorkerPlugin):
    """Ends the worker process whenever the task of one file starts."""

    def __init__(self, file_name):
        self.file_name = file_name

    def transition(self, key, start, finish, **kwargs):
        # The key is ("edgeseg-run-<batch>", file name), here as its text.
        if finish == "executing" and repr(self.file_name) in str(key):
            os._exit(1)


@pytest.fixture
def plugin(client):
    names = []

    def register(instance, name):
        client.register_worker_plugin(instance, name=name)
        names.append(name)

    yield register
    for name in names:
        client.unregister_worker_plugin(name)


def test_task_of_a_dead_worker_is_retried(client, plugin, inputs, command, tmp_path):
    marker = tmp_path / "killed"
    plugin(KillWorkerOnce(str(marker)), "kill-once")
    expected = expected_outcomes(command, inputs, tmp_path / "command")
    table = edgeseg.batch.segment_files(inputs, tmp_path / "out", client=client, progress=False)
    assert marker.exists()  # a worker did die
    assert_table_matches(table, inputs, expected, tmp_path / "out", tmp_path / "command")


def test_file_whose_task_kills_its_workers_is_reported(client, plugin, inputs, command, tmp_path):
    doomed = inputs[0].name
    plugin(KillWorkerOn(doomed), "kill-doomed")
    expected = expected_outcomes(command, inputs, tmp_path / "command")
    table = edgeseg.batch.segment_files(inputs, tmp_path / "out", client=client, progress=False)
    i = table["path"].index(str(inputs[0]))
    assert table["status"][i] == "failed" and "KilledWorker" in table["message"][i]
    assert table["seconds"][i] is None
    others = [p for p in inputs if p.name != doomed]
    rows = [table["path"].index(str(p)) for p in others]
    assert_table_matches({k: [v[r] for r in rows] for k, v in table.items()}, others, expected,
                         tmp_path / "out", tmp_path / "command")


def cli_env():
    # The package as this process imported it, from any working directory.
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(edgeseg.__file__)))
    return dict(os.environ, PYTHONPATH=package_root)


def run_cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "edgeseg.batch", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, env=cli_env(), timeout=300)


def test_command_line(client, inputs, command, tmp_path):
    address = client.scheduler.address
    expected = expected_outcomes(command, inputs, tmp_path / "command")

    done = run_cli("-o", tmp_path / "out", "--scheduler", address, *inputs, cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    lines = done.stdout.splitlines()
    assert lines, done.stderr
    assert lines[0].split() == ["path", "status", "threshold", "regions", "seconds", "message", "warnings"]
    assert lines[-1] == f"{len(inputs) - 3} done, 3 failed"
    for path, line in zip(inputs, lines[1:-1]):
        assert line.startswith(str(path)) and line.endswith(expected[path.name] or "")
        assert ("failed" if expected[path.name] else "done") in line.split()
    # The progress, on standard error: a pipe gets one line per file.
    assert "\r" not in done.stderr
    progress = [line for line in done.stderr.splitlines() if " files: " in line]
    assert sorted(line.split(": ")[1] for line in progress) == sorted(map(str, inputs))
    for path in inputs:
        if not expected[path.name]:
            assert filecmp.cmp(tmp_path / "out" / path.name, tmp_path / "command" / path.name, shallow=False)

    good = [p for p in inputs if not expected[p.name]]
    assert run_cli("-o", "out2", "--scheduler", address, *good, cwd=tmp_path).returncode == 0
    assert sorted(os.listdir(tmp_path / "out2")) == sorted(p.name + s for p in good for s in SUFFIXES)

    clash = run_cli("-o", "out3", inputs[0], tmp_path / "command" / inputs[0].name, cwd=tmp_path)
    assert clash.returncode == 2 and "same stem" in clash.stderr
    assert not (tmp_path / "out3").exists()


def test_local_batch_on_threads_with_progress(inputs, command, tmp_path, capsys):
    expected = expected_outcomes(command, inputs, tmp_path / "command")
    table = edgeseg.batch.segment_files(inputs, tmp_path / "out", progress=True)
    assert_table_matches(table, inputs, expected, tmp_path / "out", tmp_path / "command")
    shown = capsys.readouterr().out  # not a terminal: one line per file, in the order they end
    assert "\r" not in shown
    lines = shown.splitlines()
    assert [line.split(": ")[0] for line in lines] == [f"{k} of {len(inputs)} files" for k in range(1, len(inputs) + 1)]
    assert sorted(line.split(": ")[1] for line in lines) == sorted(map(str, inputs))


class _Terminal(io.StringIO):
    def isatty(self):
        return True


def test_local_progress_on_a_terminal_is_one_line_redrawn(inputs, tmp_path):
    shown = _Terminal()
    with contextlib.redirect_stdout(shown):
        edgeseg.batch.segment_files(inputs[:3], tmp_path / "out", progress=True)
    assert shown.getvalue() == "\r1 of 3 files\r2 of 3 files\r3 of 3 files\rCompleted 3 of 3 files\n"


@pytest.mark.parametrize("cpus, files, jobs, threads", [
    (2, 4, None, 1), (2, 2, None, 1), (2, 1, None, 2), (8, 3, None, 2),
    (8, 4, 1, 8), (8, 4, 2, 4), (8, 4, 3, 2), (8, 4, 16, 2),
], ids=["more files than cores", "a file per core", "one file", "fewer files than cores",
        "one job at a time", "two jobs", "three jobs", "more jobs than files"])
def test_local_tasks_share_the_cores(monkeypatch, tmp_path, cpus, files, jobs, threads):
    seen = []
    monkeypatch.setattr(edgeseg.batch, "_cpus", lambda: cpus)
    monkeypatch.setattr(edgeseg.batch, "_segment_file",
                        lambda *job, **options: seen.append(job[-1]) or {c: None for c in edgeseg.batch.COLUMNS})
    paths = [tmp_path / f"{k}.txt" for k in range(files)]
    edgeseg.batch.segment_files(paths, tmp_path / "out", progress=False, jobs=jobs)
    assert seen == [threads] * files


def test_script_without_main_guard_runs_once(inputs, tmp_path):
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent(f"""
        import edgeseg.batch
        table = edgeseg.batch.segment_files([{str(inputs[0])!r}], {str(tmp_path / "out")!r}, progress=False)
        print("ran", table["status"])
    """))
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(edgeseg.__file__)))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=package_root))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ran ['done']\n"


def test_label_tiffs_and_region_table(client, inputs, tmp_path):
    good = inputs[:3]
    for where in ("threads", "cluster"):
        out = tmp_path / where
        table = edgeseg.batch.segment_files(inputs[:3] + [inputs[-3]], out, labels="tiff", table=out / "regions.csv",
                                            client=client if where == "cluster" else None, progress=False)
        assert table["status"] == ["done"] * 3 + ["failed"], table["message"]
        with open(out / "regions.csv", newline="") as file:
            rows = list(csv.reader(file))
        # Every column of the rows is named: the table's own, without the
        # intensity ones (the batch keeps no image).
        assert rows[0] == ["file", *edgeseg.REGION_COLUMNS, "centroid_x", "centroid_y", "boundary_pixels"]
        assert {len(row) for row in rows} == {len(rows[0])}
        for path, count in zip(good, table["region_count"]):
            seg = edgeseg.segment(edgeseg.read_image(path))
            labels = tifffile.imread(out / (path.stem + ".tif"))
            assert labels.dtype == np.uint16 and np.array_equal(labels, seg.labels)
            assert not (out / (path.stem + ".txt")).exists()
            mine = [row[1:] for row in rows[1:] if row[0] == str(path)]
            assert len(mine) == count == seg.region_count
            assert [int(r[1]) for r in mine] == seg.regions["area"].tolist()
        assert all(row[0] != str(inputs[-3]) for row in rows[1:])


@pytest.mark.parametrize("args, reason", [
    (["--scheduler", "tcp://127.0.0.1:1"], "cannot reach the scheduler"),
    (["-o", "blocker/out"], "cannot create the output directory"),
], ids=["unreachable scheduler", "output directory not creatable"])
def test_set_up_errors_give_one_line_and_status_2(inputs, tmp_path, args, reason):
    (tmp_path / "blocker").write_text("a file, not a folder")
    if "-o" not in args:
        args = ["-o", "out", *args]
    done = run_cli(*args, inputs[0], cwd=tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("edgeseg.batch: " + reason) and done.stderr.count("\n") == 1, done.stderr
    assert "Traceback" not in done.stderr


def test_cluster_tasks_share_their_hosts_cores(client):
    # The test cluster: 2 single-threaded worker processes on this host (a
    # worker that an earlier test took down may still be restarting).
    client.wait_for_workers(2, timeout=120)
    by_host = edgeseg.batch._threads_by_host(client)
    assert list(by_host.values()) == [max(1, edgeseg.batch._cpus() // 2)]
    seen = client.gather(client.map(edgeseg.batch._worker_threads, [by_host] * 4, pure=False))
    assert seen == [by_host[next(iter(by_host))]] * 4


EARLIER = b"an earlier set\n"


def many_files_with_earlier_sets(tmp_path, count):
    """count copies of one small noise image, each with an earlier set of its
    own at its four output names; and the new set's bytes by suffix, from the
    command run on the image."""
    folder = tmp_path / "in"
    folder.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    image = np.random.default_rng(3).integers(0, 4096, size=(48, 48), dtype=np.uint16)
    paths = [folder / f"f{i:03}.txt" for i in range(count)]
    edgeseg.write_text_image(paths[0], image)
    for path in paths[1:]:
        shutil.copyfile(paths[0], path)
    for path in paths:
        for suffix in SUFFIXES:
            (out / (path.name + suffix)).write_bytes(EARLIER)
    edgeseg._run(paths[0], tmp_path / "new.txt")
    new = {suffix: (tmp_path / ("new.txt" + suffix)).read_bytes() for suffix in SUFFIXES}
    return paths, out, new


def wait_for_sets(paths, out, count, process):
    """Waits until count of the files have their new set (or the process ends)."""
    while process.poll() is None:
        if sum((out / (path.name + "_Grad.bmp")).stat().st_size != len(EARLIER) for path in paths) >= count:
            return
        time.sleep(0.002)


def check_stopped_batch(done, paths, out, new, reason):
    """The lines of the files done, then one reason line; those files have
    their new set, every other its earlier one or (in_flight) any whole set.
    Returns the names listed."""
    lines = done.stdout.splitlines()
    assert lines and lines[0].split() == ["path", "status", "threshold", "regions", "seconds", "message", "warnings"], done.stdout
    listed = {pathlib.Path(line.split()[0]).name for line in lines[1:]}
    assert all(line.split()[1] == "done" for line in lines[1:]), done.stdout
    # The progress lines (one per file ended, standard error being a pipe),
    # then the reason: nothing else.
    messages = [line for line in done.stderr.splitlines()
                if line and not re.fullmatch(r"\d+ of \d+ files: .+", line)]
    assert messages == [f"edgeseg.batch: {reason}"] or (len(messages) == 1 and messages[0].startswith(
        f"edgeseg.batch: {reason}")), done.stderr[-2000:]
    for path in paths:
        found = {suffix: (out / (path.name + suffix)).read_bytes() for suffix in SUFFIXES}
        if path.name in listed:
            assert found == new, path.name
        else:
            assert found in (new, {suffix: EARLIER for suffix in SUFFIXES}), path.name
    return listed


def test_ctrl_c_stops_a_batch_on_threads_within_a_second(tmp_path):
    paths, out, new = many_files_with_earlier_sets(tmp_path, 600)
    child = subprocess.Popen([sys.executable, "-m", "edgeseg.batch", "-o", out, *paths], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, cwd=tmp_path, env=cli_env())
    wait_for_sets(paths, out, 20, child)
    child.send_signal(signal.SIGINT)
    sent = time.perf_counter()
    stdout, stderr = child.communicate(timeout=60)
    stopped = time.perf_counter() - sent
    done = subprocess.CompletedProcess(child.args, child.returncode, stdout, stderr)
    assert child.returncode == 130, stderr[-2000:]
    listed = check_stopped_batch(done, paths, out, new, "interrupted")
    # Stopped early, in flight runs kept out: the files not listed kept
    # their earlier sets.
    assert 20 <= len(listed) < len(paths)
    for path in paths:
        if path.name not in listed:
            assert (out / path.name).read_bytes() == EARLIER, path.name
    assert [name for name in os.listdir(out) if name.startswith(".")] == []
    assert stopped < 1.0, f"stopped {stopped:.3f} s after SIGINT"


def test_batch_whose_scheduler_dies_lists_the_files_known_done(tmp_path):
    paths, out, new = many_files_with_earlier_sets(tmp_path, 300)
    address_file = tmp_path / "scheduler.json"
    # Each in a session of its own, so that the worker's nanny and its
    # processes are ended together.
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                  "--port", "0", "--dashboard-address", ":0", "--no-show",
                                  "--scheduler-file", address_file], stderr=subprocess.DEVNULL,
                                 start_new_session=True)
    workers = None
    try:
        deadline = time.monotonic() + 60
        while not address_file.exists() or not address_file.read_text().strip():
            assert time.monotonic() < deadline and scheduler.poll() is None, "the scheduler did not start"
            time.sleep(0.05)
        address = json.loads(address_file.read_text())["address"]
        workers = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address, "--nworkers", "2",
                                    "--nthreads", "1", "--no-dashboard"], stderr=subprocess.DEVNULL,
                                   env=cli_env(), start_new_session=True)
        child = subprocess.Popen([sys.executable, "-m", "edgeseg.batch", "-o", out, "--scheduler", address, *paths],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path, env=cli_env())
        # Killed once the batch's progress says that 10 files are done (their
        # results reached the client), read from its standard error as it
        # goes.
        stderr = b""
        while not re.search(rb"(?m)^(1\d|[2-9]\d|\d{3,}) of \d+ files: ", stderr):
            piece = os.read(child.stderr.fileno(), 4096)
            assert piece, stderr.decode()[-2000:]
            stderr += piece
        scheduler.kill()
        stdout, rest = child.communicate(timeout=60)
        done = subprocess.CompletedProcess(child.args, child.returncode, stdout.decode(), (stderr + rest).decode())
        stderr = done.stderr
        assert child.returncode == 2, stderr[-2000:]
        assert "Traceback" not in stderr
    finally:
        for process in (scheduler, workers):
            if process is not None and process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            if process is not None:
                process.wait()
    listed = check_stopped_batch(done, paths, out, new, "lost the scheduler at " + address)
    assert 10 <= len(listed) < len(paths)
