"""The label TIFF as ImageJ (Debian's package) reads it, headless: its size,
bit depth, pixel size and unit against the input's calibration, and its
largest value against the region count, for 16-bit and 32-bit labels.

ImageJ's macro runner (`ij.jar -batch macro.ijm`) builds its menus on
open() and fails with HeadlessException without a display, so the file is
opened by ImageJ's own Opener from a small Java program instead."""

import pathlib
import shutil
import subprocess

import numpy as np
import pytest
import tifffile

from conftest import SOURCE_DIR, read_labels

IMAGEJ_JAR = pathlib.Path("/usr/share/java/ij.jar")

PROBE = """
import ij.IJ;
import ij.ImagePlus;
import ij.io.Opener;
import ij.measure.Calibration;

public class Probe {
  public static void main(String[] args) {
    for (String path : args) {
      ImagePlus image = new Opener().openImage(path);
      if (image == null) {
        System.out.println("unopened");
        continue;
      }
      Calibration c = image.getCalibration();
      System.out.println(image.getWidth() + "\\t" + image.getHeight() + "\\t" + image.getBitDepth() + "\\t"
          + c.getUnit() + "\\t" + c.pixelWidth + "\\t" + c.pixelHeight + "\\t" + image.getRawStatistics().max);
    }
  }
}
"""


@pytest.fixture(scope="module")
def imagej(tmp_path_factory):
    """Runs ImageJ's reader on the files; returns one (width, height, bits,
    unit, pixel width, pixel height, max) per file."""
    java = shutil.which("java")
    if java is None or not IMAGEJ_JAR.is_file():
        pytest.skip("ImageJ is not installed (apt-get install imagej: java and /usr/share/java/ij.jar)")
    probe = tmp_path_factory.mktemp("imagej") / "Probe.java"
    probe.write_text(PROBE)

    def read(*paths):
        done = subprocess.run([java, "-Djava.awt.headless=true", "-cp", str(IMAGEJ_JAR), str(probe),
                               *map(str, paths)], capture_output=True, timeout=120, text=True)
        assert done.returncode == 0, done.stderr
        rows = [line.split("\t") for line in done.stdout.splitlines()]
        assert len(rows) == len(paths) and all(len(r) == 7 for r in rows), done.stdout
        return [(int(w), int(h), int(b), u, float(pw), float(ph), float(m)) for w, h, b, u, pw, ph, m in rows]

    return read


CELLS = np.loadtxt(SOURCE_DIR / "examples" / "cells.txt", dtype=np.uint16)

# name -> (tifffile.imwrite keywords for cells.txt, ImageJ's unit, pixel width, pixel height)
CALIBRATIONS = {
    "ImageJ micron": ({"imagej": True, "resolution": (1 / 0.65, 1 / 0.65), "metadata": {"unit": "micron"}},
                      "micron", 0.65, 0.65),
    "ImageJ micron, 0.5 x 0.25": ({"imagej": True, "resolution": (1 / 0.5, 1 / 0.25), "metadata": {"unit": "micron"}},
                                  "micron", 0.5, 0.25),
    "resolution in cm": ({"resolution": (1 / 0.0025, 1 / 0.0025), "resolutionunit": "CENTIMETER"}, "cm", 0.0025,
                         0.0025),
    "none": ({}, "pixel", 1.0, 1.0),
}


def run(command, *args):
    done = subprocess.run([str(command), *map(str, args)], capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done


def test_imagej_reads_the_calibrated_label_tiff(command, tmp_path, imagej):
    files = []
    for k, (keywords, _, _, _) in enumerate(CALIBRATIONS.values()):
        tifffile.imwrite(tmp_path / f"in{k}.tif", CELLS, **keywords)
        run(command, "--labels", tmp_path / f"l{k}.tif", "--previews", "none", tmp_path / f"in{k}.tif",
            tmp_path / f"out{k}")
        files.append(tmp_path / f"l{k}.tif")
    regions = int(read_labels(tmp_path / "out0").max())
    assert regions == 22
    for seen, (name, (_, unit, width, height)) in zip(imagej(*files), CALIBRATIONS.items()):
        assert seen[:4] == (CELLS.shape[1], CELLS.shape[0], 16, unit), name
        assert seen[4] == pytest.approx(width, rel=1e-6) and seen[5] == pytest.approx(height, rel=1e-6), name
        assert seen[6] == regions, name


def test_imagej_max_is_the_region_count_in_16_and_32_bits(command, tmp_path, imagej):
    # A grid of bright squares, each a region: 9 x 9 for 10 x 10 squares, and
    # 257 x 257 = 66049 (beyond 16 bits) for 258 x 258.
    for side in (10, 258):
        y, x = np.mgrid[0:side * 9, 0:side * 9]
        grid = np.where((y % 9 < 6) & (x % 9 < 6), 4000, 0).astype(np.uint16)
        tifffile.imwrite(tmp_path / f"grid{side}.tif", grid)
        run(command, "--threshold", "100", "--labels", tmp_path / f"l{side}.tif", "--previews", "none",
            tmp_path / f"grid{side}.tif", tmp_path / f"out{side}")
    small, large = imagej(tmp_path / "l10.tif", tmp_path / "l258.tif")
    assert small[2] == 16 and small[6] == 81 == read_labels(tmp_path / "out10").max()
    assert large[:3] == (258 * 9, 258 * 9, 32)
    assert large[6] == 257 * 257 == read_labels(tmp_path / "out258").max()
