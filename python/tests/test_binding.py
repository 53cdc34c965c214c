"""The binding itself: declarations against the C header, input buffers,
errors and the ownership of result blocks."""

from __future__ import annotations

import ctypes
import inspect
import math
import re
from array import array

import pytest

from conftest import ROOT
import korvel
from korvel import _native, _operations

C_TYPES = {
    "const uint8_t*": ctypes.POINTER(ctypes.c_uint8),
    "uint8_t*": ctypes.POINTER(ctypes.c_uint8),
    "char*": ctypes.POINTER(ctypes.c_char),
    "const char*": ctypes.c_char_p,
    "uint64_t": ctypes.c_uint64,
    "uint64_t*": ctypes.POINTER(ctypes.c_uint64),
    "int32_t": ctypes.c_int32,
    "double": ctypes.c_double,
}


def header_signatures():
    """name: (restype, argtypes) read from include/korvel.h."""
    text = (ROOT / "include" / "korvel.h").read_text()
    found = {}
    for ret, name, params in re.findall(r"KORVEL_API\s+([\w\s]+\*?)\s*(\w+)\(([^)]*)\);", text):
        types = []
        for param in params.split(","):
            param = " ".join(param.split())
            ctype = re.sub(r"\s*\w+$", "", param).replace(" *", "*")
            types.append(C_TYPES[ctype])
        found[name] = (C_TYPES[" ".join(ret.split()).replace(" *", "*")], tuple(types))
    return found


def test_declarations_match_the_header():
    # Made from the operations table; the info report's is also written out
    # by hand (it is declared before the table is read) and must agree.
    expected = header_signatures()
    assert len(expected) == 15
    assert _native.signatures() == expected
    assert _native.INFO_SIGNATURE == _native.signatures()[_native.INFO]


def test_the_library_exports_all_fifteen():
    # Fails against a library that lacks an operation.
    assert _native.missing() == []
    for name, (restype, argtypes) in header_signatures().items():
        fn = _native.function(name)
        assert (fn.restype, tuple(fn.argtypes)) == (restype, argtypes), name


def fallback_default(param):
    """The Python default that stands for a declared fallback: the fallback
    itself, or None for no text or 0."""
    return {param.fallback} | ({None} if param.fallback in ("", 0) else set())


@pytest.mark.parametrize("operation", _operations.operations(), ids=lambda op: op.python_name)
def test_public_functions_take_the_declared_arguments(operation):
    # Names, order, defaults and positional or keyword-only as the table
    # says: POSITIONAL and REQUIRED positional without a default, LEADING
    # positional with one, OPTIONAL keyword-only with one.
    function = getattr(korvel, operation.python_name)
    assert operation.python_name in korvel.__all__
    parameters = list(inspect.signature(function).parameters.values())
    inputs, rest = parameters[:operation.inputs], parameters[operation.inputs:]
    assert all(p.kind == p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in inputs)
    if operation.output != "REPORT":
        copy = rest.pop()
        assert (copy.name, copy.kind, copy.default) == ("copy", copy.KEYWORD_ONLY, True)
    declared = {a.name: a for a in operation.arguments}
    assert sorted(p.name for p in rest) == sorted(declared)
    positional = [p.name for p in rest if p.kind == p.POSITIONAL_OR_KEYWORD]
    assert positional == [a.name for a in operation.arguments if a.place != "OPTIONAL"]
    for p in rest:
        argument = declared[p.name]
        if argument.required:
            assert p.kind == p.POSITIONAL_OR_KEYWORD and p.default is p.empty, p.name
        else:
            kind = p.POSITIONAL_OR_KEYWORD if argument.place == "LEADING" else p.KEYWORD_ONLY
            assert p.kind == kind, p.name
            assert p.default in fallback_default(argument), p.name


def test_the_table_names_every_public_operation_once():
    functions = [name for name in korvel.__all__
                 if callable(getattr(korvel, name)) and name not in
                 ("set_log_level", "get_log_level") and not name[0].isupper()]
    assert sorted(functions) == sorted(op.python_name for op in _operations.operations())
    for op in _operations.operations():
        assert _operations.find(op.c_name) is _operations.find(op.verb) is \
            _operations.find(op.python_name) is op


def test_accepted_value_constants_keep_their_values():
    # Read from the table on first use; users match against them.
    assert "PRESETS" in dir(korvel)
    assert korvel.AUDIO_FORMATS == ("mp3", "aac", "ogg", "wav")
    assert korvel.IMAGE_FORMATS == ("jpeg", "jpg", "png")
    assert korvel.PRESETS[0] == "ultrafast" and korvel.PRESETS[-1] == "placebo"
    assert len(korvel.PRESETS) == 10 and "medium" in korvel.PRESETS
    assert korvel.SPEED_FACTOR_RANGE == (0.001, 1000.0)


def test_package_version_is_the_project_version():
    cmake = (ROOT / "CMakeLists.txt").read_text()
    assert re.search(r"project\(korvel VERSION ([\d.]+)", cmake).group(1) == korvel.__version__


def test_public_functions_have_docstrings_and_type_hints():
    for name in korvel.__all__:
        obj = getattr(korvel, name)
        if callable(obj) and not isinstance(obj, type):
            assert obj.__doc__, name
            assert "return" in obj.__annotations__, name


def edges(argument):
    """(refused, accepted) values at the edges of what an argument accepts."""
    low, high = argument.minimum, argument.maximum
    if argument.kind == "NUMBER":
        refused, accepted = [math.nan, math.inf, -math.inf], [low, high]
        if low > -1e300:
            refused += [low / 2, high * 1.001]
        else:
            accepted += [0.0, -1.0, 1e6]
    elif argument.kind == "INTEGER":
        refused, accepted = [int(low) - 1, int(high) + 1], [int(low), int(high)]
    elif argument.kind == "SIZE":
        refused, accepted = [1, -1, 2 ** 31], [0, 2, 4096]
    elif argument.kind == "TURN":
        refused, accepted = [0, 45, 360, -720, 2 ** 31, -(2 ** 31) - 1], [90, 180, 270, -90, 450]
    elif argument.kind == "CHOICE":
        choices = argument.choices()
        refused, accepted = ["bogus", "", choices[0].upper(), choices[0] + "\0"], list(choices)
    elif argument.kind == "MUXER":
        refused, accepted = ["nosuchmuxer", "mp4\0"], ["", "matroska", "mpegts"]
    else:
        assert argument.kind == "ANY_TEXT"
        refused, accepted = ["a\0b"], ["", "title", "é"]
    return refused, accepted


ARGUMENTS = [(op, a) for op in _operations.operations() for a in op.arguments]


@pytest.mark.parametrize("operation, argument", ARGUMENTS,
                         ids=[f"{op.python_name}-{a.name}" for op, a in ARGUMENTS])
def test_every_declared_argument_is_checked_before_the_input_is_read(operation, argument):
    # Refused values raise KorvelArgumentError naming the argument and what is
    # accepted; accepted ones reach the library, which then finds no media.
    function = getattr(korvel, operation.python_name)
    others = {a.name: a.fallback for a in operation.arguments if a.required}
    inputs = [b""] * operation.inputs
    refused, accepted = edges(argument)
    for value in refused:
        with pytest.raises(korvel.KorvelArgumentError) as caught:
            function(*inputs, **{**others, argument.name: value})
        message = str(caught.value)
        assert message.startswith(f"{operation.c_name}: {argument.name}"), message
        if isinstance(value, str) and "\0" in value:
            assert "NUL" in message
        else:
            assert message.endswith(f" refused; accepted: {argument.accepted}"), message
    for value in accepted:
        with pytest.raises(korvel.KorvelInputError):
            function(*inputs, **{**others, argument.name: value})
    if argument.required:
        with pytest.raises(TypeError):
            function(*inputs, **{**others, argument.name: None})
    else:  # None stands for the fallback
        with pytest.raises(korvel.KorvelInputError):
            function(*inputs, **{**others, argument.name: None})


def _views(data: bytes):
    padded = bytearray(b"xx" + data + b"yy")
    return {
        "bytes": data,
        "bytearray": bytearray(data),
        "memoryview": memoryview(data),
        "memoryview slice at an offset": memoryview(padded)[2:-2],
        "array": array("B", data),
    }


@pytest.mark.parametrize("kind", list(_views(b"").keys()))
def test_every_bytes_like_input_gives_the_same_result(media, kind):
    data = media["av.mp4"]
    assert korvel.info(_views(data)[kind]) == korvel.info(data)
    assert korvel.mute(_views(data)[kind]) == korvel.mute(data)


def test_input_is_passed_by_pointer_not_copied():
    buffer = bytearray(b"\x01\x02\x03\x04" * 16)
    address = ctypes.addressof((ctypes.c_char * len(buffer)).from_buffer(buffer))
    window = memoryview(buffer)[8:40]
    with _native.borrowed(window) as (pointer, length):
        assert ctypes.cast(pointer, ctypes.c_void_p).value == address + 8
        assert length == 32
        # The export is held: the buffer cannot move under the library.
        with pytest.raises(BufferError):
            buffer.extend(b"more")
    window.release()
    buffer.extend(b"more")  # free to move again once the call is over


@pytest.mark.parametrize("bad", [42, memoryview(bytes(16))[::2]])
def test_non_buffer_or_non_contiguous_input_is_refused(bad):
    with pytest.raises((TypeError, BufferError)):
        korvel.info(bad)


@pytest.mark.parametrize("data", [b"", b"no media file at all" * 50], ids=["empty", "garbage"])
@pytest.mark.parametrize("call, operation", [
    (korvel.info, "get_video_info"),
    (korvel.mute, "mute_video"),
    (lambda d: korvel.trim(d, start=1.0), "trim_video"),
])
def test_unusable_input_raises_korvel_error_naming_the_operation(data, call, operation):
    with pytest.raises(korvel.KorvelError) as caught:
        call(data)
    assert not isinstance(caught.value, ValueError)
    assert caught.value.operation == operation
    assert operation in str(caught.value)


@pytest.mark.parametrize("call", [
    lambda d: korvel.reencode(d, crf=2 ** 31),
    lambda d: korvel.reencode(d, width=-(2 ** 31) - 1),
    lambda d: korvel.rotate(d, 2 ** 32 + 90),  # would wrap to 90 in C
    lambda d: korvel.to_gif(d, fps=2 ** 40),
    lambda d: korvel.convert(d, "mp4\0junk"),
])
def test_values_c_cannot_hold_are_refused_before_the_call(call):
    with pytest.raises(korvel.KorvelArgumentError) as caught:
        call(b"")
    assert isinstance(caught.value, ValueError)


class FreeCounter:
    def __init__(self, real):
        self.real = real
        self.freed = []

    def __call__(self, block):
        self.freed.append(ctypes.cast(block, ctypes.c_void_p).value)
        self.real(block)


@pytest.fixture
def free_counter(monkeypatch):
    counter = FreeCounter(_native._free)
    monkeypatch.setattr(_native, "_free", counter)
    return counter


def test_each_result_block_is_freed_exactly_once(media, free_counter):
    data = media["av.mp4"]
    korvel.info(data)
    korvel.convert(data, "matroska")
    korvel.trim(data, start=0.5, end=1.5)
    korvel.mute(data)
    assert len(free_counter.freed) == 4 and all(free_counter.freed)


def test_a_null_result_frees_nothing(free_counter):
    with pytest.raises(korvel.KorvelError):
        korvel.mute(b"nothing")
    assert free_counter.freed == []


def test_block_is_freed_when_copying_it_fails(media, free_counter, monkeypatch):
    def failing_copy(*args):
        raise MemoryError("no room for the copy")
    monkeypatch.setattr(ctypes, "string_at", failing_copy)
    with pytest.raises(MemoryError):
        korvel.mute(media["av.mp4"])
    with pytest.raises(MemoryError):
        korvel.info(media["av.mp4"])
    assert len(free_counter.freed) == 2 and all(free_counter.freed)
