"""korvel: media-file operations over bytes in memory.

Each function takes a whole media file and returns the new file as bytes.
The input may be any bytes-like object (bytes, bytearray, memoryview, mmap,
array, ...: handed to the C library without a copy), a file name (str or
os.PathLike: the file is mapped, not copied) or a binary file object (read
once). Nothing is written to disk. The library runs without the interpreter
lock, so calls from several threads run in parallel.

Times are seconds. A call that produces nothing raises a subclass of
:class:`KorvelError` that says why: :class:`KorvelArgumentError` (also a
:class:`ValueError`) for a refused argument, :class:`KorvelInputError` for an
input that is not readable media, :class:`KorvelMissingStreamError` for an
input without the video or audio stream the operation needs, and
:class:`KorvelEncodingError` when an encoder or the muxer failed. Each carries
``operation``, ``reason`` and FFmpeg's own error lines from that call
(``lines``).

With ``copy=False`` a producing function returns, instead of bytes, a
``memoryview`` over the library's own result block, with no copy made; the
block is freed once the last view of it is released or collected (see
``korvel._result``).

FFmpeg's messages go to the ``korvel`` logger of the :mod:`logging` module
and are shown only when the application configures logging;
:func:`set_log_level` sets FFmpeg's threshold ("warning" by default).
"""

from __future__ import annotations

import ctypes
import importlib
import operator
import os
from contextlib import ExitStack

from . import _errors, _log, _native, _operations
from ._errors import (KorvelArgumentError, KorvelEncodingError, KorvelError, KorvelInputError,
                      KorvelMissingStreamError)
from ._log import get_log_level, set_log_level

# typing is for the type checker only: importing it, and building the
# TypedDict, would cost a cold process more than the package's own start-up.
TYPE_CHECKING = False
if TYPE_CHECKING:  # the names, for run-time use too, are in korvel._hints
    from typing import Any, Dict, List, Optional, Tuple, Union

    from ._hints import Media, Output
    from ._operations import Operation, Param
    from ._types import MediaInfo

    AUDIO_FORMATS: Tuple[str, ...]
    IMAGE_FORMATS: Tuple[str, ...]
    PRESETS: Tuple[str, ...]
    SPEED_FACTOR_RANGE: Tuple[float, float]
else:
    def __getattr__(name: str) -> object:
        # Made when first asked for: korvel.MediaInfo, the info report's
        # TypedDict, and the accepted values read from the operations table
        # (neither is needed to import the package and describe a file).
        if name == "MediaInfo":
            from ._types import MediaInfo as value
        elif name in _FROM_THE_TABLE:
            operation, argument, read = _FROM_THE_TABLE[name]
            value = read(_operations.find(operation).argument(argument))
        else:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        globals()[name] = value
        return value

    def __dir__() -> List[str]:
        return sorted(set(globals()) | set(__all__))


def _package_version() -> str:
    try:  # written into installed packages from the one version number
        return str(importlib.import_module("._version", __name__).__version__)
    except ImportError:  # a source checkout: read it where it is declared
        return _native.checkout_version()


__version__: str = _package_version()

__all__ = [
    "KorvelError", "KorvelArgumentError", "KorvelInputError", "KorvelMissingStreamError",
    "KorvelEncodingError", "MediaInfo", "info", "convert", "trim", "mute",
    "strip_metadata", "set_metadata", "change_speed", "merge", "extract_audio",
    "adjust_volume", "reencode", "rotate", "reverse", "to_gif", "extract_frame",
    "set_log_level", "get_log_level", "AUDIO_FORMATS", "IMAGE_FORMATS", "PRESETS",
    "SPEED_FACTOR_RANGE", "__version__",
]

# Public name: (operation, argument, what of it). Each is the argument's
# accepted values; the library refuses other speed factors because beyond
# them timestamps overflow the 64-bit range or collapse to zero.
_FROM_THE_TABLE = {
    "AUDIO_FORMATS": ("extract_audio", "format", lambda p: p.choices()),
    "IMAGE_FORMATS": ("extract_frame", "format", lambda p: p.choices()),
    "PRESETS": ("reencode", "preset", lambda p: p.choices()),
    "SPEED_FACTOR_RANGE": ("change_speed", "factor", lambda p: (p.minimum, p.maximum)),
}

_INT32_MIN, _INT32_MAX = -(2 ** 31), 2 ** 31 - 1

_log.install()

_guess_format = _native.ffmpeg_function("av_guess_format", ctypes.c_void_p,
                                        (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p))


# ---- arguments: every one is checked by its declared kind before any input is opened ----

def _c_value(operation: Operation, param: Param, value: Any) -> Union[bytes, int, float, None]:
    """The value to hand the C function for one argument, checked as the
    table declares it; a refused value raises KorvelArgumentError, one of the
    wrong type TypeError."""
    if value is None:
        if param.required:
            wanted = "a text" if param.type == "TEXT" else "a number"
            raise TypeError(f"{operation.python_name}: {param.name} must be {wanted}")
        if param.fallback == "":
            return None  # a null text: the C function's own default
        value = param.fallback
    c_value: Union[bytes, int, float]
    if param.type == "TEXT":
        if not isinstance(value, str):
            raise TypeError(f"{operation.c_name}: {param.name} must be a str, not "
                            f"{type(value).__name__}")
        encoded = value.encode("utf-8")
        if b"\0" in encoded:
            raise KorvelArgumentError(operation.c_name, f"{param.name} contains a NUL character")
        if param.kind == "CHOICE":
            accepted = value in param.choices()
        elif param.kind == "MUXER":  # "" keeps the input's own container
            accepted = not encoded or bool(_guess_format(encoded, None, None))
        else:
            accepted = True
        c_value = encoded
    elif param.type == "DOUBLE":
        value = c_value = float(value)
        # NaN compares false; numbers without bounds stop at +-1e300.
        accepted = param.minimum <= value <= param.maximum
    else:
        # ctypes would silently wrap an integer outside the C type's range.
        value = c_value = operator.index(value)
        accepted = max(param.minimum, _INT32_MIN) <= value <= min(param.maximum, _INT32_MAX)
        if param.kind == "SIZE":  # 0 (the source's) or at least 2
            accepted = accepted and value != 1
        elif param.kind == "TURN":  # a quarter, half or three-quarter turn
            accepted = accepted and value % 360 in (90, 180, 270)
    if not accepted:
        raise KorvelArgumentError(operation.c_name,
                                  f"{param.name}={value!r} refused; accepted: {param.accepted}")
    return c_value


# ---- calls ---------------------------------------------------------------------

def _parse_report(text: str) -> Dict[str, Any]:
    """The info report: one flat JSON object of numbers, true/false and
    codec names, as the library writes it. Read here without the json
    module, whose import (re, enum) costs a cold process as much as starting
    the interpreter; anything of another shape goes to json after all."""
    body = text.strip()
    if body.startswith("{") and body.endswith("}") and "\\" not in body:
        parsed: Dict[str, Any] = {}
        for field in body[1:-1].split(","):
            key, colon, value = field.partition(":")
            if not (colon and len(key) >= 2 and key[0] == key[-1] == '"'):
                break
            if value in ("true", "false"):
                parsed[key[1:-1]] = value == "true"
            elif len(value) >= 2 and value[0] == value[-1] == '"' and '"' not in value[1:-1]:
                parsed[key[1:-1]] = value[1:-1]
            else:
                digits = value[1:] if value.startswith("-") else value
                if not digits.isascii():
                    break
                if digits.isdigit():
                    parsed[key[1:-1]] = int(value)
                elif digits.replace(".", "", 1).isdigit():
                    parsed[key[1:-1]] = float(value)
                else:
                    break
        else:
            return parsed
    import json
    result: Dict[str, Any] = json.loads(text)
    return result


def _report(fn: Any, view: _native.View) -> Optional[Dict[str, Any]]:
    block = fn(view[0], view[1])
    if not block:
        return None
    return _parse_report(_native.take_text(block))


def _call(name: str, *inputs: Media, copy: bool = True, **given: object) -> Output:
    """Runs the operation the table declares as ``name``: checks every
    argument before any input is opened, opens the inputs, passes all in the
    order of the C signature and takes the result block. A null result
    raises the exception that says why."""
    operation = _operations.find(name)
    values = {param.name: _c_value(operation, param, given.pop(param.name))
              for param in operation.arguments}
    if given or len(inputs) != operation.inputs:
        raise TypeError(f"{name}: called with {len(inputs)} inputs and {sorted(given)} besides "
                        "the declared arguments")
    fn = _native.function(operation.c_name)
    size = _native.out_size()
    with ExitStack() as stack:
        views = [stack.enter_context(_native.opened(item)) for item in inputs]
        unused = iter(views)
        c_arguments: List[Any] = []
        for param in operation.params:
            if param.role == "input":
                c_arguments.extend(next(unused))
            elif param.role == "out_size":
                c_arguments.append(ctypes.byref(size))
            else:
                c_arguments.append(values[param.name])
        with _log.captured() as lines:
            block = fn(*c_arguments)
        if not block:
            info_fn = _native.function(_native.INFO)
            with _log.captured():  # the look is not part of the reason
                reports = [_report(info_fn, view) for view in views]
            raise _errors.classify(operation.c_name, lines, reports)
    if not copy:
        from . import _result  # imported on first use: weakref costs start-up
        return _result.adopt(block, size.value)
    return _native.take_block(block, size.value)


def _types_info(raw: Dict[str, Any]) -> MediaInfo:
    result: MediaInfo = {
        "duration": float(raw["duration"]), "bitrate": int(raw["bitrate"]),
        "num_streams": int(raw["num_streams"]), "has_video": bool(raw["has_video"]),
        "has_audio": bool(raw["has_audio"]),
    }
    if "width" in raw:
        result["width"] = int(raw["width"])
        result["height"] = int(raw["height"])
        result["video_codec"] = str(raw["video_codec"])
        result["fps"] = float(raw["fps"])
        if "rotation" in raw:
            result["rotation"] = int(raw["rotation"])
    if "audio_codec" in raw:
        result["audio_codec"] = str(raw["audio_codec"])
        result["sample_rate"] = int(raw["sample_rate"])
        result["channels"] = int(raw["channels"])
    return result


def _describe(data: Media) -> MediaInfo:
    """The info report, on a path of its own that reads no table: importing
    the package and describing one file is a cold process's whole work."""
    fn = _native.function(_native.INFO)
    with _native.opened(data) as view:
        with _log.captured() as lines:
            block = fn(view[0], view[1])
    if not block:
        raise _errors.classify(_native.INFO, lines, [None])
    return _types_info(_parse_report(_native.take_text(block)))


# ---- the operations ---------------------------------------------------------------

def info(data: Media) -> MediaInfo:
    """Describes a media file (C: ``get_video_info``).

    Always: ``duration`` (seconds, float), ``bitrate`` (bits per second, int;
    0 when unknown), ``num_streams`` (int), ``has_video``, ``has_audio``
    (bool). With a video stream also ``width``, ``height`` (pixels, int; 0
    when unknown; the stored picture's), ``video_codec`` (str), ``fps``
    (float), and ``rotation`` (int: 90, 180 or 270) when the stored picture
    is to be turned clockwise by that much to be shown; with an audio
    stream ``audio_codec`` (str), ``sample_rate`` (Hz, int), ``channels``
    (int). The first stream of each type is described.
    """
    return _describe(data)


def convert(data: Media, format: Optional[str] = None, *, copy: bool = True) -> Output:
    """Copies the streams into another container (C: ``convert_format``).

    ``format`` is an FFmpeg muxer short name such as ``"matroska"``, ``"mp4"``
    or ``"mpegts"``; ``None`` (the default) or ``""`` keeps the input's own
    container. No stream is re-encoded. A name FFmpeg does not know raises
    :class:`KorvelArgumentError`.
    """
    return _call("convert", data, format=format, copy=copy)


def trim(data: Media, *, start: Optional[float] = None,
         end: Optional[float] = None, copy: bool = True) -> Output:
    """Keeps the packets between ``start`` and ``end`` seconds (C:
    ``trim_video``), moved back to begin at 0 when a start is given.

    A time of ``None`` (the default) or 0 or less is no bound. Stream copy:
    the cut falls on packet boundaries, not on key frames.
    """
    return _call("trim", data, start=start, end=end, copy=copy)


def mute(data: Media, *, copy: bool = True) -> Output:
    """Drops every audio stream, copying the rest (C: ``mute_video``)."""
    return _call("mute", data, copy=copy)


def strip_metadata(data: Media, *, copy: bool = True) -> Output:
    """MP4 copy of the video and audio streams without the container
    metadata (C: ``strip_metadata``)."""
    return _call("strip_metadata", data, copy=copy)


def set_metadata(data: Media, key: str, value: str, *, copy: bool = True) -> Output:
    """MP4 copy with the container metadata kept and ``key`` set to ``value``
    (C: ``set_metadata``); an existing key is matched case-insensitively."""
    return _call("set_metadata", data, key=key, value=value, copy=copy)


def change_speed(data: Media, factor: float, *, copy: bool = True) -> Output:
    """MP4 copy whose timestamps are divided by ``factor`` (C:
    ``change_speed``): 2.0 plays twice as fast, 0.5 half as fast.

    ``factor`` must lie in ``SPEED_FACTOR_RANGE`` (0.001 to 1000). The
    compressed data is not touched, so audio keeps its pitch and rate per
    packet.
    """
    return _call("change_speed", data, factor=factor, copy=copy)


def merge(first: Media, second: Media, *, copy: bool = True) -> Output:
    """MP4 with the second file's video and audio appended to the first's
    (C: ``merge_videos``). Stream copy: the output takes the first file's
    codec parameters, so both should be coded alike."""
    return _call("merge", first, second, copy=copy)


def extract_audio(data: Media, format: str = "mp3", *, copy: bool = True) -> Output:
    """The first audio stream as a 44100 Hz stereo audio file (C:
    ``extract_audio``).

    ``format`` is one of ``"mp3"`` (the default; LAME, 128 kb/s), ``"aac"``
    (ADTS, 128 kb/s), ``"ogg"`` (Vorbis, 128 kb/s) or ``"wav"`` (16-bit PCM),
    lower case.
    """
    return _call("extract_audio", data, format=format, copy=copy)


def adjust_volume(data: Media, factor: float, *, copy: bool = True) -> Output:
    """MP4 with the first audio stream re-encoded to AAC (128 kb/s) at
    ``factor`` times its level, clipped at full scale (C: ``adjust_volume``);
    the first video stream is copied. 1.0 keeps the level; 0 or a negative
    factor gives silence."""
    return _call("adjust_volume", data, factor=factor, copy=copy)


def reencode(data: Media, *, crf: int = 23, preset: Optional[str] = None,
             width: int = 0, height: int = 0, copy: bool = True) -> Output:
    """H.264 MP4 of the first video stream, first audio stream copied (C:
    ``reencode_video``).

    ``crf`` is the quality, 0 to 51 (default 23; lower is better); ``preset``
    one of ``PRESETS``, ``None`` for ``"medium"``; ``width`` and ``height``
    are pixels (default 0: the source's size; given only one, the other
    follows the source's aspect ratio), rounded down to even numbers.
    """
    return _call("reencode", data, crf=crf, preset=preset, width=width, height=height,
                 copy=copy)


def rotate(data: Media, degrees: int, *, copy: bool = True) -> Output:
    """H.264 MP4 (crf 18, preset medium) turned clockwise by ``degrees`` (C:
    ``rotate_video``): 90, 180 or 270, or an equivalent such as -90 or 450;
    first audio stream copied."""
    return _call("rotate", data, degrees=degrees, copy=copy)


def reverse(data: Media, *, copy: bool = True) -> Output:
    """H.264 MP4 (crf 18, preset medium) of the first video stream played
    backwards, without audio (C: ``reverse_video``). Holds at most 192 MiB of
    decoded pictures, working backwards from key frame to key frame; an input
    without usable timestamps is held whole and fails beyond that."""
    return _call("reverse", data, copy=copy)


def to_gif(data: Media, *, fps: int = 10, width: int = 320,
           start: Optional[float] = None, duration: Optional[float] = None,
           copy: bool = True) -> Output:
    """Animated GIF of the window [start, start + duration) seconds (C:
    ``video_to_gif``) at most ``fps`` pictures a second (default 10) and
    ``width`` pixels wide (default 320, rounded down to even; the height keeps
    the aspect ratio). ``fps`` or ``width`` 0 also means the default;
    ``start`` None (default) is the beginning, ``duration`` None to the end."""
    return _call("to_gif", data, fps=fps, width=width, start=start, duration=duration,
                 copy=copy)


def extract_frame(data: Media, *, time: float = 0.0, format: Optional[str] = "jpeg",
                  copy: bool = True) -> Output:
    """One picture of the first video stream as an image at its own size (C:
    ``extract_frame``): the first picture at or after ``time`` seconds
    (default 0: the first picture; past the end: the last), as ``format``
    ``"jpeg"`` (the default), ``"jpg"`` (also ``None``) or ``"png"``."""
    return _call("extract_frame", data, format=format, time=time, copy=copy)
