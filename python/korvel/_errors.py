"""The exceptions of the package and how a failed call is told apart.

The C functions return only null on failure. The reason comes from what
FFmpeg logged on the calling thread during the call, and from a look at the
input: whether it opens as media at all, and whether it has the stream the
operation needs. The reasons' words, the FFmpeg lines that name a refused
argument and what each operation needs come from the operations table
(operations.def), which the command-line tool follows too.
"""

from __future__ import annotations

from . import _operations

TYPE_CHECKING = False
if TYPE_CHECKING:  # for the type checker only, like everywhere in the package
    from typing import Any, Dict, Optional, Sequence, Tuple


class KorvelError(Exception):
    """An operation produced no result.

    ``operation`` names the C function, ``reason`` says why in words,
    ``lines`` holds FFmpeg's own error lines from the call (possibly none).
    """

    category = "failure"

    def __init__(self, operation: str, reason: str, lines: Sequence[str] = ()) -> None:
        super().__init__(f"{operation}: {reason}")
        self.operation = operation
        self.reason = reason
        self.lines: Tuple[str, ...] = tuple(lines)


class KorvelArgumentError(KorvelError, ValueError):
    """An argument was refused (an unknown format, muxer or preset name, an
    angle that is not a quarter or half turn, a number out of range); raised
    before the input is read whenever the package can tell."""

    category = "argument"


class KorvelInputError(KorvelError):
    """The input is not a media file the library can read."""

    category = "input"


class KorvelMissingStreamError(KorvelError):
    """The input lacks what the operation needs (a video or audio stream)."""

    category = "stream"


class KorvelEncodingError(KorvelError):
    """The input was read, but an encoder or the muxer failed."""

    category = "encoding"


def classify(operation: str, lines: Sequence[str],
             reports: Sequence[Optional[Dict[str, Any]]]) -> KorvelError:
    """The exception for a call of ``operation`` (its C name) that returned
    null, in the words of the operations table.

    ``reports`` are the inputs' info reports (None: the input does not open).
    An FFmpeg line the table lists as naming an argument makes it an
    argument's refusal; then an input that does not open, one without what
    the operation needs (``VIDEO_OR_AUDIO``: either stream will do), and
    last the encoders' or the muxer's failure.
    """
    declared = _operations.declarations()
    reasons = declared.reasons
    for line in lines:
        if any(marker in line for marker in declared.argument_lines):
            return KorvelArgumentError(operation, f"{reasons['ARGUMENT']}: {line}", lines)
    detail = "; ".join(dict.fromkeys(lines))
    needs = _operations.find(operation).needs
    missing = reasons.get("MISSING_" + needs)  # none for MEDIA: any readable input will do
    for index, report in enumerate(reports):
        if report is None:
            which = f" (input {index + 1})" if len(reports) > 1 else ""
            return KorvelInputError(
                operation, reasons["INPUT"] + which + (f": {detail}" if detail else ""), lines)
        if missing and not any(report.get("has_" + stream.lower())
                               for stream in needs.split("_OR_")):
            return KorvelMissingStreamError(operation, missing, lines)
    return KorvelEncodingError(
        operation, reasons["ENCODING"] + (f": {detail}" if detail else ""), lines)
