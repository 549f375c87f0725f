"""Builds the package with the project's own CMake lists: the source tree
(the folder above this one) is configured with CMake in a build folder of
this package's, CMake builds the extension's target, vorn_python (the module
vorn._vorn, linked with libvorn and its engine exactly as in the project's
build), and the module goes into the package. So the sources, the flags and
the FASTQ kind's libraries are the ones the CMake lists name, read by CMake
alone. `python3 -m pip install ./python`, or offline `python3 -m pip install
--no-build-isolation ./python`; it needs cmake and a C++20 compiler.

The version is the project's, from the package.json that the configure step
writes (python/CMakeLists.txt).
"""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
# One folder per interpreter (each builds for its own headers and suffix).
CMAKE_BUILD = HERE / "build" / f"cmake-{sys.implementation.cache_tag}"


def configure():
    """Configures the tree for this interpreter (again, when it has been:
    CMake then redoes only what changed); returns what package.json says."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("building vorn needs cmake (Debian: cmake) on PATH")
    subprocess.run(
        [cmake, "-S", str(ROOT), "-B", str(CMAKE_BUILD),
         "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
         f"-DPython3_EXECUTABLE={sys.executable}",
         "-DVORN_PYTHON=ON", "-DBUILD_TESTING=OFF", "-DVORN_BENCH=OFF", "-DVORN_JS=OFF"],
        check=True)
    return json.loads((CMAKE_BUILD / "python" / "package.json").read_text())


PACKAGE = configure()


class CMakeBuildExt(build_ext):
    """build_ext that has CMake build the module and copies it into place."""

    def build_extension(self, ext):
        jobs = self.parallel if isinstance(self.parallel, int) and self.parallel > 0 else min(
            6, os.cpu_count() or 1)
        subprocess.run([shutil.which("cmake"), "--build", str(CMAKE_BUILD), "--target", "vorn_python",
                        "-j", str(jobs)], check=True)
        built = Path(PACKAGE["extension"])
        target = Path(self.get_ext_fullpath(ext.name))
        if built.name != target.name:
            raise RuntimeError(f"CMake built {built.name} for another interpreter than {target.name}")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(built, target)  # with its mode, as a linker leaves it


setup(
    version=PACKAGE["version"],
    ext_modules=[Extension("vorn._vorn", sources=[])],
    cmdclass={"build_ext": CMakeBuildExt},
)
