"""The private network lab guard, for hosts and tests that must never reach
the machine's own network.

The checks are those of ``scripts/netlab guard``: the lab's variables name a
lab namespace, this process runs inside that very namespace, and the
namespace has no default route.
"""

import os

__all__ = ["in_lab", "require_lab", "LabRequired"]


class LabRequired(RuntimeError):
    """Raised by :func:`require_lab` outside the private network lab."""


def _has_default_route() -> bool:
    try:
        with open("/proc/net/route") as routes:
            next(routes, None)
            for line in routes:
                fields = line.split()
                if len(fields) >= 8 and int(fields[1], 16) == 0 and int(fields[7], 16) == 0:
                    return True
    except OSError:
        return False
    return False


def in_lab() -> "tuple[bool, str]":
    """Returns (True, "") inside a lab host, else (False, the reason)."""
    if os.environ.get("ORVA_LAB") != "1":
        return False, "ORVA_LAB is not set"
    ns = os.environ.get("ORVA_LAB_NS", "")
    if not ns.startswith("orvalab-"):
        return False, "ORVA_LAB_NS does not name a lab namespace"
    try:
        own = os.stat("/proc/self/ns/net")
        lab = os.stat("/run/netns/" + ns)
    except OSError:
        return False, "this process is not in the namespace " + ns
    if (own.st_ino, own.st_dev) != (lab.st_ino, lab.st_dev):
        return False, "this process is not in the namespace " + ns
    if _has_default_route():
        return False, "the namespace has a default route"
    return True, ""


def require_lab() -> None:
    """Raises :class:`LabRequired` unless this process runs on a lab host."""
    ok, why = in_lab()
    if not ok:
        raise LabRequired("refusing to run outside the private network lab (%s); "
                          "run through scripts/netlab run -- <command>" % why)
