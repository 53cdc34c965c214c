#!/usr/bin/env python3
"""Runs every operation on every file of a folder through two builds of
libkorvel.so and reports each result that differs (bytes, or one null where
the other is not). For changes that must leave every output as it was.
Results the old build does not repeat in a second call are counted apart.

libx264's output depends on the contents of memory it reads before writing
(the ffmpeg CLI's too), so set MALLOC_PERTURB_ (any value, say 85) to make
fresh heap blocks alike in both builds; Matroska and Ogg files still carry
random identifiers.

Usage: MALLOC_PERTURB_=85 scripts/compare-libraries.py OLD_LIBKORVEL.so NEW_LIBKORVEL.so DIR [DIR...]

The arguments of each operation are a few accepted values of its
declaration (src/operations.def): the fallback, and values inside the
declared bounds and choices."""

from __future__ import annotations

import ctypes
import os
import sys
from typing import Any, Dict, Iterator, List, Tuple


def _load_declarations() -> Any:
    # The package's reader of the declarations, without loading the package
    # (which would load a library of its own).
    import importlib.machinery
    import types
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python", "korvel",
                        "_operations.py")
    module = types.ModuleType("korvel_operations")
    module.__file__ = path
    importlib.machinery.SourceFileLoader("korvel_operations", path).exec_module(module)
    return module


_declarations = _load_declarations()
operations = _declarations.operations
Operation = Param = Any

_u8p = ctypes.POINTER(ctypes.c_uint8)
_TYPES = {"TEXT": ctypes.c_char_p, "INT32": ctypes.c_int32, "DOUBLE": ctypes.c_double}

# Values tried beside each argument's fallback; the second input of a merge
# is the file itself.
_EXTRA: Dict[Tuple[str, str], List[Any]] = {
    ("convert_format", "format"): ["matroska", "mp4", "mpegts"],
    ("trim_video", "start"): [0.5], ("trim_video", "end"): [1.5],
    ("set_metadata", "key"): ["title"], ("set_metadata", "value"): ["x"],
    ("change_speed", "factor"): [2.0, 0.5],
    ("extract_audio", "format"): ["aac", "ogg", "wav"],
    ("adjust_volume", "factor"): [0.5, 3.0],
    ("reencode_video", "crf"): [30], ("reencode_video", "preset"): ["ultrafast"],
    ("reencode_video", "width"): [160],
    ("rotate_video", "degrees"): [180, 270],
    ("video_to_gif", "fps"): [5], ("video_to_gif", "width"): [160],
    ("video_to_gif", "start"): [0.5], ("video_to_gif", "duration"): [1.0],
    ("extract_frame", "format"): ["png"], ("extract_frame", "time"): [1.0],
}


def fallback(op: Operation, p: Param) -> Any:
    if p.type == "TEXT":
        return p.fallback or (b"" if op.c_name == "set_metadata" else None)
    return p.fallback


def calls(op: Operation) -> Iterator[Dict[str, Any]]:
    """The fallback call, then one call per extra value of each argument."""
    base = {p.name: fallback(op, p) for p in op.arguments}
    yield base
    for p in op.arguments:
        for value in _EXTRA.get((op.c_name, p.name), []):
            yield {**base, p.name: value}


def bind(lib: ctypes.CDLL, op: Operation) -> Any:
    fn = getattr(lib, op.c_name)
    argtypes: List[Any] = []
    for p in op.params:
        if p.role == "input":
            argtypes += [_u8p, ctypes.c_uint64]
        elif p.role == "out_size":
            argtypes.append(ctypes.POINTER(ctypes.c_uint64))
        else:
            argtypes.append(_TYPES[p.type])
    fn.argtypes = argtypes
    fn.restype = ctypes.c_void_p
    return fn


def run(lib: ctypes.CDLL, free: Any, op: Operation, data: bytes,
        arguments: Dict[str, Any]) -> Any:
    buffer = (ctypes.c_uint8 * len(data)).from_buffer_copy(data)
    size = ctypes.c_uint64(0)
    args: List[Any] = []
    for p in op.params:
        if p.role == "input":
            args += [buffer, len(data)]
        elif p.role == "out_size":
            args.append(ctypes.byref(size))
        else:
            value = arguments[p.name]
            args.append(value.encode() if isinstance(value, str) else value)
    block = bind(lib, op)(*args)
    if not block:
        return None
    length = size.value if op.output != "REPORT" else len(ctypes.string_at(block))
    result = ctypes.string_at(block, length)
    free(block)
    return result


def main() -> int:
    old, new = ctypes.CDLL(os.path.abspath(sys.argv[1])), ctypes.CDLL(os.path.abspath(sys.argv[2]))
    free = ctypes.CDLL(None).free
    free.argtypes = (ctypes.c_void_p,)
    files = sorted(os.path.join(d, f) for d in sys.argv[3:] for f in os.listdir(d)
                   if os.path.isfile(os.path.join(d, f)))
    compared = differ = unsteady = 0
    for path in files:
        with open(path, "rb") as file:
            data = file.read()
        for op in operations():
            for arguments in calls(op):
                a, b = run(old, free, op, data, arguments), run(new, free, op, data, arguments)
                compared += 1
                if a != b and a != run(old, free, op, data, arguments):
                    # Random identifiers (Matroska, Ogg) and an encoder whose
                    # output depends on memory contents (libx264): the old
                    # build does not repeat itself, so there is no reference.
                    unsteady += 1
                    if os.environ.get("KORVEL_COMPARE_VERBOSE"):
                        print(f"UNSTEADY {os.path.basename(path)} {op.c_name} {arguments}")
                elif a != b:
                    differ += 1
                    print(f"DIFFERS {os.path.basename(path)} {op.c_name} {arguments}: "
                          f"{None if a is None else len(a)} vs {None if b is None else len(b)}")
    print(f"{compared} results compared, {differ} differ, {unsteady} not repeatable "
          "in the old build (left out)")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
