#!/usr/bin/env python3
"""In-process time and peak memory of every operation on the hostile inputs:
one process per call, the library loaded and the input read before the clock
starts, so the figures are the call's own.

The operations, their C signatures and the order of their arguments come from
src/operations.def (read by the package's own reader, without importing the
package: no log bridge, nothing but the call); the values given are below, and
an argument not listed takes its declared fallback. Every input of an
operation is the same file.

Usage: measure-hostile-inprocess.py LIBKORVEL INPUT_DIR
"""
import ctypes
import importlib.util
import os
import resource
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_spec = importlib.util.spec_from_file_location(
    "korvel_operations", os.path.join(ROOT, "python", "korvel", "_operations.py"))
operations_table = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(operations_table)

U8P, U64P = ctypes.POINTER(ctypes.c_uint8), ctypes.POINTER(ctypes.c_uint64)
C_TYPES = {"TEXT": ctypes.c_char_p, "INT32": ctypes.c_int32, "DOUBLE": ctypes.c_double}

# C name: argument values (texts as bytes).
ARGUMENTS = {
    "convert_format": {"format": b"matroska"},
    "trim_video": {"start": 0.1, "end": 0.5},
    "set_metadata": {"key": b"title", "value": b"x"},
    "change_speed": {"factor": 2.0},
    "extract_audio": {"format": b"mp3"},
    "adjust_volume": {"factor": 0.5},
    "reencode_video": {"crf": 30, "preset": b"ultrafast"},
    "rotate_video": {"degrees": 90},
    "video_to_gif": {"fps": 10, "width": 320},
    "extract_frame": {"format": b"png", "time": 0.5},
}


def value_of(operation, param):
    given = ARGUMENTS.get(operation.c_name, {})
    if param.name in given:
        return given[param.name]
    if param.type == "TEXT":
        return param.fallback.encode() if param.fallback else None
    return param.fallback


def call(library, operation, buf, size, out):
    """Calls the operation with its parameters in the declared order."""
    argtypes, values = [], []
    for param in operation.params:
        if param.role == "input":
            argtypes += [U8P, ctypes.c_uint64]
            values += [buf, size]
        elif param.role == "out_size":
            argtypes.append(U64P)
            values.append(out)
        else:
            argtypes.append(C_TYPES[param.type])
            values.append(value_of(operation, param))
    fn = getattr(library, operation.c_name)
    fn.restype, fn.argtypes = ctypes.c_void_p, argtypes
    start = time.perf_counter()
    result = fn(*values)
    return result, time.perf_counter() - start


def child(library_path, path, name):
    library = ctypes.CDLL(library_path)
    operation = operations_table.find(name)
    data = open(path, "rb").read()
    buf = (ctypes.c_uint8 * len(data)).from_buffer_copy(data)
    out = ctypes.c_uint64(0)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    result, elapsed = call(library, operation, ctypes.cast(buf, U8P), len(data), ctypes.byref(out))
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print("%.3f %d %s" % (elapsed, (after - before) // 1024, "result" if result else "null"))


def main():
    if len(sys.argv) == 4:
        return child(*sys.argv[1:])
    library, inputs = sys.argv[1:3]
    print("%-20s %-16s %8s %9s %s" % ("input", "operation", "seconds", "MiB_grown", "outcome"))
    for input_name in sorted(os.listdir(inputs)):
        for operation in operations_table.operations():
            line = subprocess.run([sys.executable, __file__, library,
                                   os.path.join(inputs, input_name), operation.c_name],
                                  capture_output=True, text=True).stdout.strip() or "crashed"
            print("%-20s %-16s %s" % (input_name, operation.c_name, line.replace(" ", "  ")))


if __name__ == "__main__":
    main()
