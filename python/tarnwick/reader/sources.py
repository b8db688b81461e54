"""Sources as users hold them: a path, a directory of Arrow files, a glob
pattern, a file in memory, or a list of those, resolved to the list of
files a reader (or a Dask dataset) opens, in order."""
from __future__ import annotations

import glob
import os
from typing import Any, List, Union

# The names Arrow IPC files go by (Feather v2 is the same format).
SUFFIXES = (".arrow", ".feather", ".ipc")

PathLike = Union[str, "os.PathLike[str]"]


def is_path(source: Any) -> bool:
    return isinstance(source, (str, os.PathLike))


def is_memory(source: Any) -> bool:
    try:
        memoryview(source).release()
    except TypeError:
        return False
    return True


def expand(source: Any) -> List[Any]:
    """The files of source, in order: a directory gives its *.arrow,
    *.feather and *.ipc files sorted by name, a pattern that names no file
    itself gives its matches sorted (glob rules, hidden files left out); a
    path of anything else, and a file in memory, stand for themselves; a
    list (any iterable) gives its items' files in its order.  Raises
    FileNotFoundError naming a directory without such files or a pattern
    without matches."""
    if is_path(source) or is_memory(source):
        return expand_one(source)
    return [f for s in source for f in expand_one(s)]


def expand_one(source: Any) -> List[Any]:
    if not is_path(source):
        return [source]
    path = os.fspath(source)
    if os.path.isdir(path):
        names = sorted(e.name for e in os.scandir(path)
                       if e.name.endswith(SUFFIXES) and not e.name.startswith(".")
                       and e.is_file())
        if not names:
            raise FileNotFoundError(f"the directory {path!r} holds no Arrow IPC file (no "
                                    f"{', '.join('*' + s for s in SUFFIXES)})")
        return [os.path.join(path, n) for n in names]
    if glob.has_magic(path) and not os.path.lexists(path):
        matches = sorted(glob.glob(path))
        if not matches:
            raise FileNotFoundError(f"no file matches the pattern {path!r}")
        return matches
    return [source]
