# SPDX-License-Identifier: BSD-3-Clause
"""Builds the extension module through the project's CMake build, so that pip
and CMake make the same library with the same flags; the Python modules are
copied as they are. The project's sources are the folder above this one."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def project_version() -> str:
    try:
        text = (ROOT / "CMakeLists.txt").read_text()
    except OSError:
        sys.exit(f"setup.py: {ROOT / 'CMakeLists.txt'} is missing: build from a checkout of the whole project")
    match = re.search(r"project\(TOLM VERSION (\d+\.\d+\.\d+)", text)
    if not match:
        sys.exit("setup.py: no version in the project's CMakeLists.txt")
    return match.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        build = Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DTOLM_BUILD_PYTHON=ON", "-DTOLM_BUILD_TESTS=OFF", "-DTOLM_BUILD_BENCHMARKS=OFF",
                     "-DTOLM_BUILD_PIXBUF=OFF", "-DTOLM_BUILD_MAGICK=OFF", "-DTOLM_BUILD_WEB=OFF",
                     "-DTOLM_BUILD_QT=OFF", "-DTOLM_BUILD_VIPS=OFF", "-DTOLM_BUILD_GIMP=OFF",
                     f"-DPython3_EXECUTABLE={sys.executable}"]
        try:
            import pybind11

            configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass  # CMake looks in the system's folders
        compile_ = ["cmake", "--build", str(build), "--target", "tolm_python"]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            compile_ += ["--parallel", str(os.cpu_count() or 1)]
        subprocess.run(configure, check=True)
        subprocess.run(compile_, check=True)
        built = sorted((build / "python" / "tolm").glob("_tolm*.so"))
        if len(built) != 1:
            sys.exit(f"setup.py: expected one extension module in {build / 'python' / 'tolm'}, found {built}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    version=project_version(),
    ext_modules=[Extension("tolm._tolm", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
