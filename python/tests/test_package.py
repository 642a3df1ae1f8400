"""The type stubs of the compiled module name what the module holds (every
public name, for each function its parameters in order, for each class its
public members), the package's version is the command's and the manual
page's, and the records are frozen dataclasses, those that were tuples still
used as tuples."""

import ast
import dataclasses
import pathlib
import re
import subprocess

import numpy as np
import pytest

import edgeseg
from conftest import SOURCE_DIR
from edgeseg import _edgeseg

STUB = pathlib.Path(edgeseg.__file__).with_name("_edgeseg.pyi")


def stub_names():
    """{name: parameter names, method names of a class, or None for a constant} of the stub file."""
    names = {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.FunctionDef):
            names[node.name] = [arg.arg for arg in node.args.args]
        elif isinstance(node, ast.ClassDef):
            names[node.name] = sorted(member.name for member in node.body
                                      if isinstance(member, ast.FunctionDef) and not member.name.startswith("_"))
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = None
    return names


def module_names():
    """The same of the module, parameters read from pybind11's signatures."""
    names = {}
    for name in dir(_edgeseg):
        if name.startswith("__") and name != "__version__":
            continue
        value = getattr(_edgeseg, name)
        if isinstance(value, type):
            names[name] = sorted(member for member in dir(value) if not member.startswith("_"))
        elif callable(value):
            signature = value.__doc__.splitlines()[0]
            names[name] = re.findall(r"(\w+):", signature[signature.index("("):])
        else:
            names[name] = None
    return names


def test_stubs_match_the_module():
    assert STUB.is_file() and STUB.with_name("py.typed").is_file()
    assert stub_names() == module_names()


def test_version_is_the_commands_and_the_manuals(command):
    printed = subprocess.run([str(command), "--version"], capture_output=True, text=True, check=True).stdout
    assert printed == f"edgeseg {edgeseg.__version__}\n"
    title = (SOURCE_DIR / "edgeseg.1").read_text().splitlines()[0]
    assert f'"edgeseg {edgeseg.__version__}"' in title


def arrays(seed):
    rng = np.random.default_rng(seed)
    return [rng.integers(0, 255, (5, 4, 3), dtype=np.uint8) for _ in range(3)]


def test_records_are_frozen_dataclasses(cells_records):
    for record in cells_records.values():
        assert dataclasses.is_dataclass(record)
        field = dataclasses.fields(record)[0].name
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(record, field, getattr(record, field))


def test_tuple_records_unpack_index_and_equal_their_tuples():
    shown = edgeseg.Previews(*arrays(1))
    picture, regions, gradient = shown
    assert (picture, regions, gradient) == (shown.input, shown.regions, shown.gradient)
    assert len(shown) == 3 and shown[1] is regions and shown[-1] is gradient and shown[:2] == (picture, regions)
    assert shown == tuple(a.copy() for a in shown) and shown == edgeseg.Previews(*(a.copy() for a in shown))
    assert shown != edgeseg.Previews(*arrays(2)) and shown != shown[:2]
    outcome = edgeseg.RunOutcome(43.0, 22, ["a warning"])
    threshold, region_count = outcome
    assert (threshold, region_count, len(outcome), outcome[-1], outcome[:1]) == (43.0, 22, 2, 22, (43.0,))
    assert outcome == (43.0, 22) and hash(outcome) == hash((43.0, 22)) and outcome.warnings == ("a warning",)
    # As the tuple it was: equal whatever the warnings, so equality stays transitive.
    assert outcome == edgeseg.RunOutcome(43.0, 22) and hash(outcome) == hash(edgeseg.RunOutcome(43.0, 22))
    assert outcome != (43.0, 21) and outcome != edgeseg.RunOutcome(43.0, 21, ["a warning"])


def test_records_holding_arrays_compare_them_and_have_no_hash(cells_records):
    image = edgeseg.read_text_image(SOURCE_DIR / "examples" / "cells.txt")
    again = edgeseg.segment(image.copy())
    seg = cells_records["Segmentation"]
    assert seg == again and seg.stats == again.stats
    moved = dataclasses.replace(seg, labels=np.roll(seg.labels, 1))
    assert moved != seg and moved.labels.shape == seg.labels.shape
    assert dataclasses.replace(seg.stats, histogram=seg.stats.histogram[:-1]) != seg.stats
    for record in (seg, seg.stats, cells_records["Previews"]):
        with pytest.raises(TypeError, match="unhashable"):
            hash(record)


@pytest.fixture(scope="module")
def cells_records():
    image = edgeseg.read_text_image(SOURCE_DIR / "examples" / "cells.txt")
    seg = edgeseg.segment(image)
    return {"Segmentation": seg, "GradientStats": seg.stats, "Previews": edgeseg.previews(image, seg),
            "RunOutcome": edgeseg.RunOutcome(seg.threshold, seg.region_count)}
