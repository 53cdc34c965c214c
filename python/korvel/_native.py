"""The C side of the package: loading libkorvel.so, declaring its functions
as the operations table says, the FFmpeg functions the package reaches
through it, opening the caller's input (a buffer, a path or a file object)
without copying it, and taking ownership of result blocks."""

from __future__ import annotations

import ctypes
import mmap
import os
from contextlib import contextmanager

# typing is for the type checker only: importing it costs a cold process
# more than the whole of this package's own start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, Iterator, List, Tuple

    from ._operations import Operation

    View = Tuple[Any, int]
    Signature = Tuple[Any, Tuple[Any, ...]]

_u8 = ctypes.c_uint8
_u8p = ctypes.POINTER(_u8)
_u64 = ctypes.c_uint64
_u64p = ctypes.POINTER(_u64)
# A report's result is declared as a pointer, not c_char_p: c_char_p would
# turn it into bytes at once and lose the address that must be freed.
_charp = ctypes.POINTER(ctypes.c_char)
# The C types of the table's argument types.
_ARGUMENT_TYPES = {"TEXT": ctypes.c_char_p, "INT32": ctypes.c_int32, "DOUBLE": ctypes.c_double}

# The info report's declaration, fixed here so that importing the package and
# describing a file read no table; a test holds it to the table's.
INFO = "get_video_info"
INFO_SIGNATURE: Signature = (_charp, (_u8p, _u64))


def signature(operation: Operation) -> Signature:
    """(restype, argtypes) of an operation's C function, from its declared
    parameters: an input is a pointer and a length, the output's size a
    pointer to it; a report comes back as a text to free, a file as bytes."""
    argtypes: List[Any] = []
    for param in operation.params:
        if param.role == "input":
            argtypes += (_u8p, _u64)
        elif param.role == "out_size":
            argtypes.append(_u64p)
        else:
            argtypes.append(_ARGUMENT_TYPES[param.type])
    return (_charp if operation.output == "REPORT" else _u8p), tuple(argtypes)


def signatures() -> Dict[str, Signature]:
    """C name: (restype, argtypes) of every operation the table declares."""
    from . import _operations
    return {op.c_name: signature(op) for op in _operations.operations()}


LIBRARY_ENV = "KORVEL_LIBRARY"


def library_path() -> str:
    """Where libkorvel.so is taken from: $KORVEL_LIBRARY when set, else the
    copy inside an installed wheel (korvel/_lib/), else the loader's search."""
    explicit = os.environ.get(LIBRARY_ENV)
    if explicit:
        return explicit
    # In a wheel the library lies two folders below site-packages, so that its
    # run-time search path $ORIGIN/../../korvel.libs reaches the bundled FFmpeg.
    bundled = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_lib", "libkorvel.so")
    if os.path.exists(bundled):
        return bundled
    return "libkorvel.so"


def _load() -> ctypes.CDLL:
    path = library_path()
    try:
        # CDLL (not PyDLL): every call releases the interpreter lock.
        return ctypes.CDLL(path)
    except OSError as error:
        raise ImportError(
            f"korvel: cannot load {path} ({error}); build the library and set "
            f"{LIBRARY_ENV} to its path, or install the korvel wheel") from error


_lib = _load()
PATH: str = _lib._name

# The result blocks come from the C library's malloc; free must be the one the
# process resolves globally (the same one the library's malloc pairs with,
# even under an interposing allocator).
_free = ctypes.CDLL(None).free
_free.argtypes = (ctypes.c_void_p,)
_free.restype = None

# C name: the function, declared on first use.
_functions: Dict[str, Any] = {}


def function(name: str) -> Any:
    """The library's function for an operation (its C name, verb or package
    name), declared with the table's signature when first asked for."""
    fn = _functions.get(name)
    if fn is not None:
        return fn
    if name == INFO:
        c_name, declared = INFO, INFO_SIGNATURE
    else:
        from . import _operations
        operation = _operations.find(name)
        c_name, declared = operation.c_name, signature(operation)
    try:
        # A new function object each time (not the attribute ctypes caches):
        # it is declared whole before another thread can see it.
        fn = _lib[c_name]
    except AttributeError:
        raise ImportError(f"korvel: {c_name} is not exported by {PATH}") from None
    fn.restype, fn.argtypes = declared
    _functions[name] = _functions[c_name] = fn
    return fn


def missing() -> List[str]:
    """The operations of the table that the loaded library does not export."""
    return [name for name in signatures() if not hasattr(_lib, name)]


def ffmpeg_function(name: str, restype: Any, argtypes: Tuple[Any, ...]) -> Any:
    """An FFmpeg function as libkorvel.so resolves it.

    dlsym on the library's own handle searches the library and then the
    objects it was linked against, in load order: this is the libavutil (or
    libavformat) that libkorvel uses, whatever its file is called (a wheel
    renames the bundled copies), never another FFmpeg the process may hold.
    """
    fn = getattr(_lib, name)
    fn.restype = restype
    fn.argtypes = argtypes
    return fn


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def object_path(fn: Any) -> str:
    """The file of the loaded object that holds a C function (dladdr)."""
    dladdr = ctypes.CDLL(None).dladdr
    dladdr.argtypes = (ctypes.c_void_p, ctypes.POINTER(_DlInfo))
    dladdr.restype = ctypes.c_int
    found = _DlInfo()
    address = ctypes.cast(fn, ctypes.c_void_p).value
    if not dladdr(address, ctypes.byref(found)) or not found.dli_fname:
        return ""
    return os.fsdecode(found.dli_fname)


class _PyBuffer(ctypes.Structure):
    # Py_buffer (part of the stable ABI since 3.11, unchanged since 3.3).
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.c_void_p),
        ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p),
        ("internal", ctypes.c_void_p),
    ]


# pythonapi holds the interpreter lock and raises the Python error these set.
_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = (ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int)
_get_buffer.restype = ctypes.c_int
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.argtypes = (ctypes.POINTER(_PyBuffer),)
_release_buffer.restype = None
_PYBUF_SIMPLE = 0



@contextmanager
def borrowed(data: object) -> Iterator[View]:
    """(pointer, length) of any contiguous bytes-like object, without a copy.

    The buffer export is held until the block ends, so a bytearray cannot be
    resized or freed while the library reads it outside the interpreter lock.
    """
    view = _PyBuffer()
    _get_buffer(data, ctypes.byref(view), _PYBUF_SIMPLE)
    try:
        yield ctypes.cast(view.buf, _u8p), view.len
    finally:
        _release_buffer(ctypes.byref(view))


@contextmanager
def opened(data: object) -> Iterator[View]:
    """(pointer, length) of the caller's input, whatever form it takes.

    A str or os.PathLike is a file name: a regular file is mapped read-only
    (nothing is copied), anything else is read. An object with a ``read``
    method is read once. Anything else must export a contiguous buffer.
    """
    if isinstance(data, (str, os.PathLike)):
        with open(data, "rb") as file:
            size = os.fstat(file.fileno()).st_size
            if size == 0:
                with borrowed(file.read()) as view:
                    yield view
                return
            with mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
                with borrowed(mapped) as view:
                    yield view
        return
    read = getattr(data, "read", None)
    if read is not None and not isinstance(data, (bytes, bytearray, memoryview)):
        content = read()
        if not isinstance(content, (bytes, bytearray, memoryview)):
            raise TypeError(f"korvel: {type(data).__name__}.read() returned "
                            f"{type(content).__name__}, not bytes (open the file in binary mode)")
        data = content
    with borrowed(data) as view:
        yield view


def take_block(block: Any, size: int) -> bytes:
    """Copies a result block into bytes and frees it, exactly once."""
    try:
        return ctypes.string_at(block, size)
    finally:
        _free(block)


def take_text(block: Any) -> str:
    try:
        return ctypes.string_at(block).decode("utf-8")
    finally:
        _free(block)


def out_size() -> Any:
    return _u64(0)


def checkout_version() -> str:
    """The version declared by CMake's project() line of the source checkout
    this package lies in, or "0+unknown"."""
    cmake = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.realpath(__file__)))), "CMakeLists.txt")
    try:
        with open(cmake, encoding="utf-8") as file:
            text = file.read()
    except OSError:
        return "0+unknown"
    # Read without re, which costs a cold process more than the package.
    for line in text.splitlines():
        if line.startswith("project(korvel VERSION "):
            version = line[len("project(korvel VERSION "):].split(")")[0].split()[0]
            if version and all(part.isdigit() for part in version.split(".")):
                return version
    return "0+unknown"
