"""A user's script over the whole public surface, for mypy --strict: it calls
every public function and reads every record field, and pins each type it
reads with assert_type, so that an annotation lost or widened to Any fails
the check. test_typing.py also runs it."""

import os
import pathlib
import sys
from typing import Any, Union, assert_type

import numpy as np
import numpy.typing as npt

import edgeseg
import edgeseg.batch

U8 = npt.NDArray[np.uint8]


def use_every_name(image_file: pathlib.Path, out: pathlib.Path) -> None:
    image = edgeseg.read_image(image_file)
    assert_type(image, Union[npt.NDArray[np.uint8], npt.NDArray[np.uint16]])
    assert_type(edgeseg.read_text_image(str(image_file)), npt.NDArray[np.uint16])

    seg = edgeseg.segment(image, threads=2)
    assert_type(seg.labels, npt.NDArray[np.uint32])
    assert_type(seg.threshold, float)
    assert_type(seg.region_count, int)
    assert_type(seg.regions, dict[str, npt.NDArray[Any]])
    stats = seg.stats
    assert_type(stats, edgeseg.GradientStats)
    floats: list[float] = [stats.min, stats.max, stats.mean, stats.std, stats.percentile1, stats.percentile99,
                           stats.peak_position]
    counts: list[int] = [stats.peak_count, stats.sample_count]
    assert_type(stats.histogram, npt.NDArray[np.int64])
    assert len(floats) == 7 and counts[1] > 0 and int(stats.histogram.sum()) == stats.sample_count

    shown = edgeseg.previews(image.tolist(), seg)
    assert_type(shown, edgeseg.Previews)
    assert_type(shown.input, U8)
    assert_type(shown.regions, U8)
    assert_type(shown.gradient, U8)
    picture, regions, gradient = shown
    assert_type(picture, U8)
    assert_type(shown[2], U8)
    assert len(shown) == 3 and gradient is shown.gradient and regions is shown[1]

    edgeseg.write_labels(out / "labels.tif", seg.labels)
    edgeseg.write_labels(os.fsencode(out / "labels.npy"), seg.labels)
    edgeseg.write_region_table(out / "regions.csv", seg)
    edgeseg.write_region_table(str(out / "regions2.csv"), seg.regions)
    edgeseg.write_text_image(out / "labels.txt", seg.labels)
    own = edgeseg.segment(image[1:, 2:], threshold=30.5, min_size=0)
    assert_type(own.threshold, float)

    outcome = edgeseg.run(image_file, out / "run.txt", threads=None)
    assert_type(outcome, edgeseg.RunOutcome)
    assert_type(outcome.threshold, float)
    assert_type(outcome.region_count, int)
    assert_type(outcome.warnings, tuple[str, ...])
    threshold, region_count = outcome
    assert (threshold, region_count) == (outcome[0], outcome[1]) == (seg.threshold, seg.region_count)
    assert_type(edgeseg.run(image_file, out / "own.txt", threshold=30, min_size=50), edgeseg.RunOutcome)
    try:
        edgeseg.run(out / "missing.txt", out / "never.txt")
    except edgeseg.RunError as error:
        assert_type(error.message, str)
        assert_type(error.status, int)
        assert_type(error.reason, str)
        assert_type(error.warnings, tuple[str, ...])

    assert_type(edgeseg.batch.image_kind(out / "labels.tif"), str | None)
    names = edgeseg.batch.output_names([image_file], out / "batch", labels="tiff", table=None)
    assert_type(names, list[str])
    table = edgeseg.batch.segment_files([str(image_file)], out / "batch", progress=False, table=out / "all.csv")
    assert_type(table, edgeseg.batch.Table)
    own_table = edgeseg.batch.segment_files([image_file], out / "own", progress=False, threshold=12.5, min_size=0)
    assert_type(own_table, edgeseg.batch.Table)
    assert_type(edgeseg.batch.format_table(table), str)
    assert_type(edgeseg.batch.main(["-o", str(out / "main"), str(image_file)]), int)
    stop = edgeseg.batch.BatchInterrupted(table)
    lost = edgeseg.batch.SchedulerLost("lost the scheduler", table)
    assert_type(stop.table, edgeseg.batch.Table)
    assert_type(lost.table, edgeseg.batch.Table)
    assert isinstance(stop, KeyboardInterrupt) and stop.table is lost.table is table


if __name__ == "__main__":
    use_every_name(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]))
