# Types of the compiled core of edgeseg (edgeseg_module.cpp). The public
# names and their documentation are those of the edgeseg package itself.
from typing import Any, Final, Optional

import numpy as np
import numpy.typing as npt

__version__: Final[str]
REGION_SIZE_LIMIT: Final[int]
HISTOGRAM_BINS: Final[int]
MOST_PIXELS: Final[int]
PREVIEW_SUFFIXES: Final[tuple[str, str, str]]

class CancelToken:
    def __init__(self) -> None: ...
    def request(self) -> bool: ...
    @property
    def requested(self) -> bool: ...

def segment(
    image: npt.NDArray[np.integer[Any]],
    threads: int = 0,
    threshold: float | None = None,
    min_size: int = ...,
) -> tuple[npt.NDArray[np.uint32], float, int, dict[str, Any], list[str]]: ...
def region_table(
    labels: npt.NDArray[np.uint32], region_count: int, image: npt.NDArray[np.uint16] | None = None
) -> dict[str, npt.NDArray[Any]]: ...
def previews(
    image: npt.NDArray[np.integer[Any]],
    labels: npt.NDArray[np.uint32],
    gradient_min: float,
    gradient_max: float,
) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.uint8], npt.NDArray[np.uint8]]: ...
def overlay(
    image: npt.NDArray[np.integer[Any]], labels: npt.NDArray[np.uint32]
) -> npt.NDArray[np.uint8]: ...
def read_text_image(path: bytes | str) -> tuple[npt.NDArray[np.uint16], list[str]]: ...
def write_text_image(path: bytes | str, array: npt.NDArray[np.integer[Any]]) -> None: ...
def run(
    input_path: bytes | str,
    output_name: bytes | str,
    threads: int = 0,
    labels: bool = False,
    label_text: bool = True,
    cancel: CancelToken | None = None,
    threshold: float | None = None,
    min_size: int = ...,
    labels_path: bytes | str = "",
    table_path: bytes | str = "",
    previews: str = "bmp",
    overlay_path: bytes | str = "",
    scale: tuple[float, float] | None = None,
) -> tuple[int, str, str, list[str], float, int, npt.NDArray[np.uint32] | None]: ...
def read_image(
    path: bytes | str, scale: tuple[float, float] | None = None
) -> tuple[npt.NDArray[np.uint8] | npt.NDArray[np.uint16], list[str]]: ...

_SIGNATURE_BYTES: Final[int]

def _detect_format(head: bytes) -> str | None: ...
def read_stack(
    path: bytes | str, threads: int = 0
) -> tuple[npt.NDArray[np.uint8] | npt.NDArray[np.uint16], list[str], tuple[float, float, str, float] | None]: ...
def _read_stack_pages(
    path: bytes | str, first: int, last: int, threads: int = 0
) -> tuple[
    npt.NDArray[np.uint8] | npt.NDArray[np.uint16],
    list[tuple[int, str]],
    tuple[float, float, str, float] | None,
    int,
]: ...
def write_labels_tiff(
    path: bytes | str,
    labels: npt.NDArray[np.integer[Any]],
    pages: int = 1,
    pixel_size: tuple[float, float, str, float] | None = None,
) -> list[str]: ...

class OutputFile:
    def __init__(self, path: bytes | str) -> None: ...
    def fileno(self) -> int: ...
    def commit(self) -> list[str]: ...
    def discard(self) -> None: ...

def _place_new_entries(directory: str, staging: str, names: list[str]) -> list[str]: ...

def _chunk_gradient_summary(
    pixels: npt.NDArray[np.integer[Any]], top: int, left: int, bottom: int, right: int
) -> tuple[npt.NDArray[np.int64], float, float, float]: ...
def _select_threshold(histogram: npt.NDArray[np.int64]) -> float: ...
def _threshold_warning(histogram: npt.NDArray[np.int64], threshold: float, largest: int, pixels: int) -> str: ...
# The chunk steps of edgeseg.dask: rows and columns are (first row of the
# chunks above, the chunk's first, one past its last, one past the last of
# those below), likewise for columns.
_Around = tuple[int, int, int, int]
def _chunk_faces(
    pixels: npt.NDArray[np.integer[Any]], rows: _Around, columns: _Around, height: int, width: int, threshold: float
) -> tuple[
    npt.NDArray[np.uint32], npt.NDArray[np.uint32], npt.NDArray[np.uint32], npt.NDArray[np.uint32], int,
    npt.NDArray[np.uint32]
]: ...
def _chunk_filled(
    pixels: npt.NDArray[np.integer[Any]], rows: _Around, columns: _Around, height: int, width: int, threshold: float,
    background: npt.NDArray[np.int64]
) -> npt.NDArray[np.uint64]: ...
def _chunk_pieces(
    filled: list[Optional[npt.NDArray[np.uint64]]], image: npt.NDArray[np.integer[Any]], rows: _Around,
    columns: _Around, height: int, width: int
) -> tuple[
    dict[str, npt.NDArray[np.int64]],
    tuple[npt.NDArray[np.uint32], npt.NDArray[np.uint32], npt.NDArray[np.uint32], npt.NDArray[np.uint32], int]
]: ...
def _chunk_labels(
    filled: list[Optional[npt.NDArray[np.uint64]]], rows: _Around, columns: _Around, height: int, width: int,
    relabel: npt.NDArray[np.uint32]
) -> npt.NDArray[np.uint32]: ...
