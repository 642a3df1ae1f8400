"""Batches as a lab runs them: a folder as input, --jobs, the per-file
summary as CSV, clusters that cannot run the batch (no worker, a worker
without the package) refused before any task, and the QC report checked in
a headless browser."""

import csv
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

import distributed
import numpy as np
import pytest
from PIL import Image

import edgeseg
import edgeseg.batch
from conftest import SOURCE_DIR


@pytest.fixture
def lab_folder(tmp_path):
    """A folder as a microscope leaves it: images (TIFF, PNG, PGM), a JPEG
    the command refuses, a note, a subfolder; and beside it a text image
    with a warning (no final line feed) and a flat one (no regions)."""
    folder = tmp_path / "plate"
    folder.mkdir()
    shutil.copyfile(SOURCE_DIR / "examples" / "cells.tif", folder / "b_cells.tif")
    shutil.copyfile(SOURCE_DIR / "examples" / "coins.png", folder / "a_coins.png")
    shutil.copyfile(SOURCE_DIR / "examples" / "cells.pgm", folder / "c_cells.pgm")
    (folder / "d_photo.jpg").write_bytes(b"\xff\xd8\xff\xe0" + bytes(64))
    (folder / "notes.txt").write_text("plate 1, exposure 20 ms\n")
    (folder / "sub").mkdir()
    shutil.copyfile(SOURCE_DIR / "examples" / "coins.png", folder / "sub" / "e_coins.png")
    warned = tmp_path / "warned.txt"
    warned.write_bytes(b"0 0 0 0 0\n" * 4 + b"0 0 0 0 0")
    flat = tmp_path / "flat.txt"
    flat.write_bytes(b"7 7 7 7 7\n" * 5)
    return folder, warned, flat


def test_folder_gives_its_image_files_sorted_and_counts_the_others(lab_folder):
    folder, _, _ = lab_folder
    files, skipped = edgeseg.batch.folder_images(folder)
    assert files == [str(folder / name) for name in ("a_coins.png", "b_cells.tif", "c_cells.pgm", "d_photo.jpg")]
    assert skipped == 1  # notes.txt; the subfolder is neither entered nor counted


def test_command_line_on_a_folder_with_summary(lab_folder, tmp_path, capsys):
    folder, warned, flat = lab_folder
    out = tmp_path / "out"
    status = edgeseg.batch.main(["-o", str(out), "--jobs", "2", "--summary", str(out / "summary.csv"),
                                 str(folder), str(flat), str(warned)])
    printed = capsys.readouterr()
    assert status == 1  # the JPEG fails, with the command's hint
    assert printed.out.splitlines()[-1] == "5 done, 1 failed, 1 non-image files skipped"
    with open(out / "summary.csv", newline="") as file:
        rows = list(csv.DictReader(file))
    assert [os.path.basename(row["path"]) for row in rows] == \
        ["a_coins.png", "b_cells.tif", "c_cells.pgm", "d_photo.jpg", "flat.txt", "warned.txt"]
    by_name = {os.path.basename(row["path"]): row for row in rows}
    assert by_name["flat.txt"]["status"] == "done" and by_name["flat.txt"]["region_count"] == "0"
    assert by_name["d_photo.jpg"]["status"] == "failed" and by_name["d_photo.jpg"]["region_count"] == ""
    assert "Wrong input file format" in by_name["d_photo.jpg"]["message"]
    assert by_name["b_cells.tif"]["region_count"] == "22" and by_name["b_cells.tif"]["threshold"] == "43.0"
    assert "line feed" in by_name["warned.txt"]["warnings"]
    assert not [name for name in os.listdir(out) if name.startswith(".")]  # no temporary file left


def test_jobs_with_a_scheduler_is_refused(tmp_path, capsys):
    assert edgeseg.batch.main(["-o", str(tmp_path / "o"), "--jobs", "2", "--scheduler", "tcp://127.0.0.1:1",
                               str(SOURCE_DIR / "examples" / "cells.txt")]) == 2
    assert capsys.readouterr().err.startswith("edgeseg.batch: --jobs")


def cli(*args, env=None, timeout=120):
    return subprocess.run([sys.executable, "-m", "edgeseg.batch", *map(str, args)], capture_output=True, text=True,
                          env=env, timeout=timeout)


def package_env():
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(edgeseg.__file__)))
    return dict(os.environ, PYTHONPATH=package_root)


def test_scheduler_without_workers_is_given_up_after_wait_workers(tmp_path):
    with distributed.LocalCluster(n_workers=0, dashboard_address=":0") as cluster:
        start = time.monotonic()
        done = cli("-o", tmp_path / "out", "--scheduler", cluster.scheduler_address, "--wait-workers", "2",
                   SOURCE_DIR / "examples" / "cells.txt", env=package_env())
        elapsed = time.monotonic() - start
    assert done.returncode == 2, done.stderr
    assert done.stderr.splitlines() == [f"edgeseg.batch: no worker joined the scheduler at "
                                        f"{cluster.scheduler_address} within 2 seconds (see --wait-workers)"]
    assert elapsed < 60
    assert os.listdir(tmp_path / "out") == []


def test_worker_that_cannot_import_edgeseg_is_named_before_any_task(tmp_path):
    with distributed.LocalCluster(n_workers=0, dashboard_address=":0") as cluster:
        # A worker process of its own, started from an empty folder with an
        # environment that does not lead to the package.
        clean = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
        worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", cluster.scheduler_address,
                                   "--nthreads", "1", "--no-nanny", "--no-dashboard"],
                                  cwd=tmp_path, env=clean, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            with distributed.Client(cluster) as client:
                client.wait_for_workers(1, timeout=60)
                address = next(iter(client.scheduler_info()["workers"]))
            done = cli("-o", tmp_path / "out", "--scheduler", cluster.scheduler_address,
                       *[SOURCE_DIR / "examples" / name for name in ("cells.txt", "coins.png")], env=package_env())
        finally:
            worker.terminate()
            worker.wait(timeout=30)
    assert done.returncode == 2, done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("edgeseg.batch: 1 of 1 workers cannot import edgeseg")
    assert "ModuleNotFoundError" in lines[0] and address in lines[0]
    assert os.listdir(tmp_path / "out") == []


def chromium():
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    pytest.skip("no chromium on this machine (apt-get install chromium)")


def browse(browser, page, *options):
    return subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--window-size=1200,900",
                           *options, page.as_uri()], capture_output=True, timeout=120)


def test_report_shows_every_file_in_a_browser(lab_folder, tmp_path):
    browser = chromium()
    folder, warned, flat = lab_folder
    out = tmp_path / "out"
    report = tmp_path / "report" / "qc.html"
    report.parent.mkdir()
    table = edgeseg.batch.segment_files([folder / "a_coins.png", folder / "d_photo.jpg", flat, warned], out,
                                        progress=False, report=report)
    text = report.read_text()
    # Self-contained: every picture inline, nothing fetched.
    assert not re.search(r'<script[^>]+src=|<link |src="(?!data:)|url\(', text)
    assert text.count('src="data:image/png;base64,') == 3  # the failed file has no overlay
    assert text.count('class="threshold"') == 3

    dom = browse(browser, report, "--dump-dom").stdout.decode()
    assert 'data-script="ran"' in dom and 'id="script-error"' not in dom
    rows = re.findall(r'<tr class="([a-z]*)">.*?<td data-key="([^"]*)"', dom)
    # The failed and the warned files first, then the others, each in the batch's order.
    assert rows == [("failed", "d_photo.jpg"), ("warned", "warned.txt"), ("", "a_coins.png"), ("", "flat.txt")]
    assert f'href="../out/a_coins.txt"' in dom
    assert table["region_count"][0] == 24 and ">24</td>" in dom

    # The page's own sort, run in the browser: a click on "regions", then on
    # "file" twice (descending).
    clicked = report.with_name("clicked.html")
    heads = "document.querySelectorAll('#files th')"
    clicked.write_text(text.replace("</body>", f"<script>{heads}[2].click();</script></body>"))
    dom = browse(browser, clicked, "--dump-dom").stdout.decode()
    assert 'id="script-error"' not in dom
    keys = re.findall(r'<tr class="[a-z]*">(?:<td data-key="[^"]*">.*?</td>){2}<td data-key="([^"]*)"', dom)
    assert keys == ["", "0", "0", "24"]
    clicked.write_text(text.replace("</body>", f"<script>{heads}[0].click(); {heads}[0].click();</script></body>"))
    dom = browse(browser, clicked, "--dump-dom").stdout.decode()
    assert re.findall(r'<tr class="[a-z]*"><td data-key="([^"]*)"', dom) == \
        ["warned.txt", "flat.txt", "d_photo.jpg", "a_coins.png"]
    assert 'data-order="desc"' in dom

    shot = tmp_path / "shot.png"
    browse(browser, report, f"--screenshot={shot}")
    with Image.open(shot) as picture:
        colours = np.unique(np.asarray(picture.convert("RGB")).reshape(-1, 3), axis=0)
    assert len(colours) > 16
