"""Builds vorn._vorn from libvorn's own sources (lib/ and engine/ beside
this folder, as their CMakeLists.txt list them), so that the package
installs from the source tree without CMake: `python3 -m pip install ./python`, or offline
`python3 -m pip install --no-build-isolation ./python`.

The version comes from the top CMakeLists.txt's project() line, and the
version header that CMake writes for libvorn is written here into the
build's temporary folder.
"""
import os
import re
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def project_version():
    """(major, minor, patch) from `project(vorn VERSION x.y[.z] ...)`."""
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*vorn\s+VERSION\s+(\d+)\.(\d+)(?:\.(\d+))?", text)
    if match is None:
        raise RuntimeError(f"no project(vorn VERSION ...) in {ROOT / 'CMakeLists.txt'}")
    major, minor, patch = match.groups()
    return int(major), int(minor), int(patch or 0)


VERSION = project_version()

VERSION_HEADER = """\
/* Written by python/setup.py from the project's version; included by vorn.h. */
#ifndef VORN_VERSION_H
#define VORN_VERSION_H

#define VORN_VERSION_MAJOR {0}
#define VORN_VERSION_MINOR {1}
#define VORN_VERSION_PATCH {2}

#endif /* VORN_VERSION_H */
"""


def cmake_sources(folder, target):
    """The sources of `add_library(<target> OBJECT ...)` in the folder's
    CMakeLists.txt, the list that CMake builds libvorn from, so that a
    source added there is compiled here too."""
    text = (ROOT / folder / "CMakeLists.txt").read_text()
    text = re.sub(r"#[^\n]*", "", text)
    match = re.search(r"add_library\(\s*" + re.escape(target) + r"\s+OBJECT\s+([^)]*)\)", text)
    if match is None:
        raise RuntimeError(f"no add_library({target} OBJECT ...) in {folder}/CMakeLists.txt")
    names = match.group(1).split()
    if not names or any(not name.endswith(".cpp") for name in names):
        raise RuntimeError(f"{folder}/CMakeLists.txt: {target} lists {names}, not only .cpp files")
    return [ROOT / folder / name for name in names]


def library_sources():
    """The module's source and every source of libvorn and its engine, as
    their CMake lists name them, relative to this folder (setuptools takes
    no absolute paths)."""
    sources = [HERE / "src" / "vorn_module.cpp"]
    sources += cmake_sources("lib", "vornlib_objects")
    sources += cmake_sources("engine", "vornengine_objects")
    sources += FASTQ_SOURCES
    return [os.path.relpath(path, HERE) for path in sources]


def fastq_kind():
    """The FASTQ kind's sources and libraries where libhtscodecs' header is
    installed (Debian: libhtscodecs-dev), else the kind left out, as
    engine/CMakeLists.txt chooses."""
    folders = ["/usr/include", "/usr/local/include"] + os.environ.get("CPATH", "").split(":")
    if any(folder and (Path(folder) / "htscodecs" / "fqzcomp_qual.h").exists() for folder in folders):
        return (cmake_sources("engine", "vornfastq_objects") + cmake_sources("engine", "vornfastq_kind"),
                ["htscodecs", "bz2"])
    return cmake_sources("engine", "vornfastq_absent"), []


FASTQ_SOURCES, FASTQ_LIBRARIES = fastq_kind()


class BuildExt(build_ext):
    """build_ext that writes vorn_version.h first and compiles in parallel."""

    def finalize_options(self):
        super().finalize_options()
        if self.parallel is None:
            self.parallel = min(6, os.cpu_count() or 1)

    def build_extensions(self):
        generated = Path(self.build_temp) / "include"
        generated.mkdir(parents=True, exist_ok=True)
        (generated / "vorn_version.h").write_text(VERSION_HEADER.format(*VERSION))
        for extension in self.extensions:
            extension.include_dirs.append(str(generated))
        # Python's C flags may hold C-only warnings that g++ reports for C++.
        self.compiler.compiler_so = [
            flag for flag in self.compiler.compiler_so if flag != "-Wstrict-prototypes"
        ]
        super().build_extensions()


extension = Extension(
    "vorn._vorn",
    sources=library_sources(),
    include_dirs=[os.path.relpath(ROOT, HERE), os.path.relpath(ROOT / "lib", HERE)],
    language="c++",
    extra_compile_args=[
        "-std=c++20",
        "-O2",
        "-pthread",
        "-fvisibility=hidden",
        "-fvisibility-inlines-hidden",
        "-D_FILE_OFFSET_BITS=64",
    ],
    extra_link_args=["-pthread"],
    libraries=FASTQ_LIBRARIES,
)

# vorn._records: the records of sequence archives behind vorn.FastaFile, over
# the same library sources.
records_extension = Extension(
    "vorn._records",
    sources=[os.path.join("src", "records_module.cpp")] + library_sources()[1:],
    include_dirs=list(extension.include_dirs),
    language="c++",
    extra_compile_args=extension.extra_compile_args,
    extra_link_args=extension.extra_link_args,
    libraries=FASTQ_LIBRARIES,
)

setup(
    version="{}.{}.{}".format(*VERSION),
    ext_modules=[extension, records_extension],
    cmdclass={"build_ext": BuildExt},
)
