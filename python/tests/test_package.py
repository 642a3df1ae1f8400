"""The type stubs of the compiled module name what the module holds (every
public name, for each function its parameters in order, for each class its
public members), and the
package's version is the command's and the manual page's."""

import ast
import pathlib
import re
import subprocess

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
