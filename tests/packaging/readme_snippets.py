#!/usr/bin/python3
"""Runs the README's code blocks that are marked as tested, as written.

A marked block is a fenced block right after the line
    <!-- tested: runs as written -->
or, when its output must start with a given text,
    <!-- tested: runs as written; its output starts with "TEXT" -->

  readme_snippets.py cpp BUILD_DIR WORK_DIR CXX CXX_FLAGS LINK_FLAGS
      installs BUILD_DIR into WORK_DIR/prefix, then builds a CMake project
      made of the cmake blocks (after project() and add_executable(app ...))
      and the cpp block as app.cpp, and runs it
  readme_snippets.py python
      runs the python blocks in order in one interpreter, in the source
      directory (PYTHONPATH names the built package)

The sh blocks need the package installed as the README installs it:
pip_install.py runs them in the virtual environment it installs into.
"""
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
MARKER = re.compile(r'^<!-- tested: runs as written(?:; its output starts with "([^"]*)")? -->$')


def marked_blocks(language):
    """(code, expected output start or None) of each marked block in order."""
    lines = (SOURCE_DIR / "README.md").read_text(encoding="utf-8").split("\n")
    blocks = []
    for i, line in enumerate(lines):
        match = MARKER.match(line)
        if not match:
            continue
        if i + 1 >= len(lines) or not lines[i + 1].startswith("```"):
            sys.exit(f"README.md:{i + 1}: a tested marker not followed by a fenced block")
        if lines[i + 1][3:].strip() != language:
            continue
        end = lines.index("```", i + 2)
        blocks.append(("\n".join(lines[i + 2:end]) + "\n", match.group(1)))
    if not blocks:
        sys.exit(f"README.md holds no tested {language} block")
    return blocks


def run(command, **kwargs):
    print("$", " ".join(shlex.quote(str(part)) for part in command), flush=True)
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    sys.stdout.write(done.stdout)
    sys.stdout.write(done.stderr)
    if done.returncode != 0:
        sys.exit(f"exit status {done.returncode}")
    return done.stdout


def expect_start(output, expected):
    if expected is not None and not output.startswith(expected):
        sys.exit(f"the output does not start with {expected!r} as README.md says")


def check_cpp(build_dir, work_dir, cxx, cxx_flags, link_flags):
    work = pathlib.Path(work_dir)
    shutil.rmtree(work, ignore_errors=True)
    project = work / "app"
    project.mkdir(parents=True)
    cmake_code = "".join(code for code, _ in marked_blocks("cmake"))
    (cpp_code, expected), = marked_blocks("cpp")
    # The project sets no C++ standard: the package brings it.
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\nproject(app LANGUAGES CXX)\nadd_executable(app app.cpp)\n" + cmake_code)
    (project / "app.cpp").write_text(cpp_code)
    run(["cmake", "--install", build_dir, "--prefix", work / "prefix"])
    run(["cmake", "-S", project, "-B", work / "build", f"-DCMAKE_PREFIX_PATH={work / 'prefix'}",
         f"-DCMAKE_CXX_COMPILER={cxx}", f"-DCMAKE_CXX_FLAGS={cxx_flags}", f"-DCMAKE_EXE_LINKER_FLAGS={link_flags}"])
    run(["cmake", "--build", work / "build"])
    expect_start(run([work / "build" / "app"]), expected)


def check_python():
    blocks = marked_blocks("python")
    if any(expected is not None for _, expected in blocks[1:]):
        sys.exit("only the first tested python block may state its output")
    code = "".join(code for code, _ in blocks)
    env = dict(os.environ, MPLBACKEND="Agg")  # plt.show() draws nothing and returns
    output = run(["/usr/bin/python3", "-c", code], cwd=SOURCE_DIR, env=env)
    expect_start(output, blocks[0][1])


if __name__ == "__main__":
    if sys.argv[1:2] == ["cpp"] and len(sys.argv) == 7:
        check_cpp(*sys.argv[2:])
    elif sys.argv[1:] == ["python"]:
        check_python()
    else:
        sys.exit(__doc__)
