"""The QC report of a batch: one self-contained HTML page to check a batch by eye.

Each file's part of it (:func:`file_entry`) is made by the task that
segmented the file, from its image and segmentation, and is small (a PNG
thumbnail and an SVG of a few hundred bars); :func:`write_report` puts the
entries of the whole batch into one page. The page loads nothing: its
pictures are data: URIs, its histograms inline SVG, its script inline.
"""

from __future__ import annotations

import base64
import html
import io
import os
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

#: The longer side of a thumbnail, at most.
THUMBNAIL_SIDE = 256
#: Bars of a histogram, at most: neighbouring bins are summed into one bar.
HISTOGRAM_BARS = 256
_SVG_WIDTH = 256
_SVG_HEIGHT = 96


def thumbnail_uri(rgb: npt.NDArray[np.uint8]) -> str:
    """A PNG data: URI of an RGB picture, scaled down to THUMBNAIL_SIDE on its longer side."""
    from PIL import Image  # type: ignore[import]  # Debian's Pillow has no type stubs

    picture = Image.fromarray(rgb, mode="RGB")
    longer = max(picture.size)
    if longer <= THUMBNAIL_SIDE // 2:
        # A small image is blown up by a whole factor, each pixel a block,
        # so that its outlines can be seen.
        factor = THUMBNAIL_SIDE // longer
        picture = picture.resize((picture.width * factor, picture.height * factor), Image.Resampling.NEAREST)
    else:
        picture.thumbnail((THUMBNAIL_SIDE, THUMBNAIL_SIDE), Image.Resampling.BOX)
    data = io.BytesIO()
    picture.save(data, format="PNG", optimize=True)
    return "data:image/png;base64," + base64.b64encode(data.getvalue()).decode("ascii")


def histogram_svg(histogram: npt.NDArray[np.int64], threshold: float) -> str:
    """The gradient histogram as an inline SVG, bin heights on a log scale,
    with the threshold marked by a red line.

    The bins shown run from 0 to past the last non-empty one and the
    threshold, so that neither the tail nor the mark falls off the picture."""
    counts = np.asarray(histogram, dtype=np.int64)
    nonzero = np.flatnonzero(counts)
    last = int(nonzero[-1]) if nonzero.size else 0
    shown = min(counts.size, max(last, int(threshold)) + 2)
    group = max(1, -(-shown // HISTOGRAM_BARS))
    bars = np.add.reduceat(counts[:shown], np.arange(0, shown, group))
    scale = np.log1p(bars.astype(np.float64))
    top = float(scale.max()) or 1.0
    bar_width = _SVG_WIDTH / bars.size
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{_SVG_WIDTH}" height="{_SVG_HEIGHT + 14}" '
             f'role="img"><title>gradient histogram, bins 0 to {shown - 1}, threshold {threshold:g}</title>',
             f'<rect width="{_SVG_WIDTH}" height="{_SVG_HEIGHT}" fill="#f4f4f4"/>']
    for k, value in enumerate(scale):
        if value > 0:
            height = value / top * _SVG_HEIGHT
            parts.append(f'<rect x="{k * bar_width:.2f}" y="{_SVG_HEIGHT - height:.2f}" '
                         f'width="{max(bar_width, 1.0):.2f}" height="{height:.2f}" fill="#4a6fa5"/>')
    x = (threshold + 0.5) / (bars.size * group) * _SVG_WIDTH
    parts.append(f'<line class="threshold" x1="{x:.2f}" x2="{x:.2f}" y1="0" y2="{_SVG_HEIGHT}" '
                 f'stroke="#d00" stroke-width="1.5"/>')
    parts.append(f'<text x="{min(x + 3, _SVG_WIDTH - 70):.2f}" y="{_SVG_HEIGHT + 12}" font-size="11" '
                 f'fill="#d00">threshold {threshold:g}</text></svg>')
    return "".join(parts)


def file_entry(image: npt.NDArray[Any], labels: npt.NDArray[np.uint32], histogram: npt.NDArray[np.int64],
               threshold: float) -> dict[str, str]:
    """One file's part of the report: its overlay thumbnail and its histogram."""
    import edgeseg

    return {"thumbnail": thumbnail_uri(edgeseg.overlay(image, labels)),
            "histogram": histogram_svg(histogram, threshold)}


_STYLE = """
body { font-family: sans-serif; margin: 1em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #ccc; padding: 4px 8px; vertical-align: top; text-align: left; }
th { background: #eee; cursor: pointer; user-select: none; }
th[data-order="asc"]::after { content: " \\25B2"; }
th[data-order="desc"]::after { content: " \\25BC"; }
tr.warned td { background: #fff6e0; }
tr.failed td { background: #fde8e8; }
td img { image-rendering: pixelated; max-width: 256px; max-height: 256px; }
ul { margin: 0; padding-left: 1.2em; }
"""

# Any script error leaves a marker in the page, and a page whose script ran
# to its end says so: a check of the page (or a person) sees both.
_SCRIPT = """
window.onerror = function (message) {
  var marker = document.createElement("p");
  marker.id = "script-error";
  marker.textContent = "script error: " + message;
  document.body.appendChild(marker);
};
(function () {
  var table = document.getElementById("files");
  var heads = table.tHead.rows[0].cells;
  function key(row, column) { return row.cells[column].getAttribute("data-key"); }
  function sortBy(column) {
    var ascending = heads[column].getAttribute("data-order") !== "asc";
    for (var i = 0; i < heads.length; ++i) heads[i].removeAttribute("data-order");
    heads[column].setAttribute("data-order", ascending ? "asc" : "desc");
    var body = table.tBodies[0];
    var rows = Array.prototype.slice.call(body.rows);
    rows.sort(function (a, b) {
      var x = key(a, column), y = key(b, column), nx = Number(x), ny = Number(y);
      // Empty cells (a failed file's count) first, numbers by value, the rest as text.
      var order = x === y ? 0 : x === "" ? -1 : y === "" ? 1
          : (!isNaN(nx) && !isNaN(ny)) ? nx - ny : x.localeCompare(y);
      return ascending ? order : -order;
    });
    rows.forEach(function (row) { body.appendChild(row); });
  }
  for (var i = 0; i < heads.length; ++i) heads[i].addEventListener("click", sortBy.bind(null, i));
  document.body.setAttribute("data-script", "ran");
})();
"""

_HEADS = ("file", "status", "regions", "threshold", "warnings", "overlay", "gradient histogram", "outputs")


def _cell(key: object, content: str) -> str:
    return f'<td data-key="{html.escape(str(key))}">{content}</td>'


def page(table: dict[str, list[Any]], entries: Sequence[dict[str, str] | None], outputs: Sequence[str],
         report_dir: str) -> str:
    """The report's HTML: one row per file of table (segment_files' table),
    the files with warnings (or a failure) first, each group in the batch's
    order; entries and outputs follow the table's rows."""
    order = sorted(range(len(table["path"])),
                   key=lambda i: (not (table["warnings"][i] or table["status"][i] != "done"), i))
    rows = []
    for i in order:
        path, status, warnings = table["path"][i], table["status"][i], table["warnings"][i]
        count, threshold = table["region_count"][i], table["threshold"][i]
        entry = entries[i]
        link = os.path.relpath(outputs[i], report_dir)
        notes = list(warnings) + ([table["message"][i]] if status != "done" else [])
        kind = "failed" if status != "done" else ("warned" if warnings else "")
        rows.append(
            f'<tr class="{kind}">'
            + _cell(os.path.basename(path), f'<span title="{html.escape(path)}">{html.escape(os.path.basename(path))}'
                                             "</span>")
            + _cell(status, html.escape(status))
            + _cell("" if count is None else count, "" if count is None else str(count))
            + _cell("" if threshold is None else threshold, "" if threshold is None else f"{threshold:g}")
            + _cell(len(notes), "<ul>" + "".join(f"<li>{html.escape(n)}</li>" for n in notes) + "</ul>"
                    if notes else "")
            + _cell(os.path.basename(path), f'<img alt="overlay of {html.escape(os.path.basename(path))}" '
                                             f'src="{entry["thumbnail"]}">' if entry else "")
            + _cell("" if threshold is None else threshold, entry["histogram"] if entry else "")
            + _cell(link, f'<a href="{html.escape(link)}">{html.escape(link)}</a>' if status == "done" else "")
            + "</tr>")
    warned = sum(1 for i in order if table["warnings"][i])
    failed = table["status"].count("failed")
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<title>edgeseg batch report</title>"
            f"<style>{_STYLE}</style></head><body>"
            f"<h1>edgeseg batch report</h1><p>{len(order)} files: {len(order) - failed} done, {failed} failed, "
            f"{warned} with warnings. Files with warnings or failures come first; click a column's head to "
            "sort by it.</p>"
            '<table id="files"><thead><tr>' + "".join(f"<th>{h}</th>" for h in _HEADS) + "</tr></thead><tbody>"
            + "\n".join(rows) + f"</tbody></table><script>{_SCRIPT}</script></body></html>\n")
