"""The package's version is the library's: the VERSION of the project()
call in the top CMakeLists.txt, the one place it is written."""

import os
import re

from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))


def project_version():
    path = os.path.join(HERE, "..", "..", "CMakeLists.txt")
    with open(path, encoding="utf-8") as f:
        match = re.search(r"^project\(orvasdk\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", f.read(), re.M)
    if not match:
        raise RuntimeError(path + ": no project(orvasdk VERSION x.y.z)")
    return match.group(1)


setup(version=project_version())
