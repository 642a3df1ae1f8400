#!/usr/bin/python3
"""Makes the two pictures of the README's "From Python" section:

docs/python_regions.png    examples/cells.txt with its regions drawn over it
docs/python_histogram.png  the gradient histogram and where the threshold landed

Usage: PYTHONPATH=build/release/python /usr/bin/python3 python/examples/make_figures.py
Needs numpy and matplotlib (Debian: python3-numpy, python3-matplotlib); also
prints the region table with pandas when it is there.
"""
import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import edgeseg

ROOT = pathlib.Path(__file__).resolve().parents[2]
# PNG metadata without the library version, so that the files only change
# when the pictures do.
PNG = {"metadata": {"Software": None}, "dpi": 100}


def regions_figure(image, seg, path):
    # The README's example, as it is shown there.
    fig, ax = plt.subplots(figsize=(7.2, 5.4))
    ax.imshow(image, cmap="gray")
    overlay = np.ma.masked_equal(seg.labels, 0)  # background stays see-through
    ax.imshow(overlay, cmap="tab20", alpha=0.45, interpolation="nearest")
    for label, row, col in zip(seg.regions["label"], seg.regions["centroid-0"], seg.regions["centroid-1"]):
        ax.text(col, row, str(label), color="white", ha="center", va="center", fontsize=8)
    ax.set_title(f"{seg.region_count} regions, threshold {seg.threshold:g}")
    ax.set_axis_off()
    fig.tight_layout()
    fig.savefig(path, **PNG)
    plt.close(fig)


def histogram_figure(seg, path):
    hist = seg.stats.histogram
    peak = int(seg.stats.peak_position)
    # The threshold rule: from the peak, the first bin whose count drops below
    # bin 0's, then the first bin whose count rises again.
    below = next((b for b in range(peak, len(hist)) if hist[b] < hist[0]), None)
    threshold = int(seg.threshold)
    end = min(int(seg.stats.max) + 1, len(hist) - 1)

    fig, ax = plt.subplots(figsize=(7.2, 4.0))
    counts = np.where(hist[: end + 1] > 0, hist[: end + 1], np.nan).astype(float)  # empty bins: gaps
    ax.step(np.arange(end + 1), counts, where="post", color="0.25", lw=1.1, label="gradient histogram")
    ax.set_yscale("log")
    # Linear near 0, logarithmic above: both the noise around the peak and the
    # few strong edges far to the right show.
    ax.set_xscale("symlog", linthresh=10, linscale=0.6)
    ax.axvspan(threshold, end, color="tab:red", alpha=0.08, label="edges: samples above the threshold")
    ax.axhline(hist[0], color="tab:blue", ls="--", lw=1, label=f"count of bin 0: {hist[0]}")
    ax.plot([0], [hist[0]], "o", color="tab:blue", ms=5)
    ax.axvline(peak, color="tab:orange", lw=1.5, label=f"peak: bin {peak} ({hist[peak]} samples)")
    if below is not None:
        ax.axvline(below, color="tab:blue", ls=":", lw=1.5, label=f"first bin after the peak below bin 0: {below}")
    ax.axvline(threshold, color="tab:red", lw=2, label=f"threshold {threshold}: where the count rises again")
    ax.set_xlim(0, end)
    ax.set_xlabel("gradient magnitude (histogram bin)")
    ax.set_ylabel("samples (log scale)")
    ax.set_title("Why the threshold landed where it did")
    ax.legend(fontsize=8, loc="upper right")
    fig.tight_layout()
    fig.savefig(path, **PNG)
    plt.close(fig)


def main():
    image = np.loadtxt(ROOT / "examples" / "cells.txt", dtype=np.uint16)  # as in the README
    seg = edgeseg.segment(image)
    try:
        import pandas as pd

        print(pd.DataFrame(seg.regions).to_string(index=False))
    except ImportError:
        print(seg.regions)
    docs = ROOT / "docs"
    regions_figure(image, seg, docs / "python_regions.png")
    histogram_figure(seg, docs / "python_histogram.png")
    print("wrote", docs / "python_regions.png", "and", docs / "python_histogram.png")


if __name__ == "__main__":
    main()
