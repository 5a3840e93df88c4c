"""The package's version: the library's, from the installed package's
metadata, or from the project's CMakeLists.txt in a source tree."""

import os
import re


def _version():
    here = os.path.dirname(os.path.abspath(__file__))
    cmake = os.path.join(here, "..", "..", "..", "CMakeLists.txt")
    if os.path.exists(os.path.join(here, "..", "setup.py")) and os.path.exists(cmake):
        with open(cmake, encoding="utf-8") as f:
            match = re.search(r"^project\(orvasdk\s+VERSION\s+([0-9.]+)", f.read(), re.M)
        if match:
            return match.group(1)
    try:
        from importlib import metadata
        return metadata.version("orvasdk")
    except Exception:  # not installed and not in a source tree
        return "0+unknown"


__version__ = _version()
