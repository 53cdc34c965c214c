#!/usr/bin/env python3
"""Writes a display matrix into the video track of an MP4 or QuickTime file
in place, as phones do: the picture stays stored as shot and the track
header says how to turn it for showing.

Usage: scripts/set-display-matrix.py FILE TURN [mirror]
TURN is the clockwise turn (0, 90, 180 or 270) that shows the stored picture
upright; "mirror" mirrors it left to right before the turn."""

from __future__ import annotations

import struct
import sys
from typing import Iterator, Optional, Tuple

# (a, b, c, d) of the matrix [a b u; c d v; x y w], index mirror * 4 + turn / 90;
# a stored point (p, q) is shown at (a p + c q, b p + d q), y pointing down.
LINEAR = [(1, 0, 0, 1), (0, 1, -1, 0), (-1, 0, 0, -1), (0, -1, 1, 0),
          (-1, 0, 0, 1), (0, -1, -1, 0), (1, 0, 0, -1), (0, 1, 1, 0)]


def boxes(data: bytearray, start: int, end: int) -> Iterator[Tuple[bytes, int, int]]:
    """(type, offset of the payload, end) of each box in data[start:end]."""
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
            header = 16
        elif size == 0:
            size = end - at
        if size < header:
            return
        yield kind, at + header, at + size
        at += size


def child(data: bytearray, start: int, end: int, kind: bytes) -> Optional[Tuple[int, int]]:
    for k, s, e in boxes(data, start, end):
        if k == kind:
            return s, e
    return None


def video_tkhd(data: bytearray) -> int:
    moov = child(data, 0, len(data), b"moov")
    if moov is None:
        raise SystemExit("no moov box")
    for kind, start, end in boxes(data, *moov):
        if kind != b"trak":
            continue
        mdia = child(data, start, end, b"mdia")
        hdlr = mdia and child(data, mdia[0], mdia[1], b"hdlr")
        if hdlr and data[hdlr[0] + 8:hdlr[0] + 12] == b"vide":
            tkhd = child(data, start, end, b"tkhd")
            if tkhd:
                return tkhd[0]
    raise SystemExit("no video track")


def main() -> None:
    path, turn = sys.argv[1], int(sys.argv[2])
    mirror = len(sys.argv) > 3 and sys.argv[3] == "mirror"
    with open(path, "rb") as file:
        data = bytearray(file.read())
    tkhd = video_tkhd(data)
    version = data[tkhd]
    # version, flags, times, track id, reserved, duration, reserved, layer,
    # alternate group, volume, reserved: then the matrix.
    matrix_at = tkhd + (4 + 8 + 8 + 4 + 4 + 8 if version == 1 else 4 + 4 + 4 + 4 + 4 + 4) + 8 + 8
    width, height = struct.unpack(">II", data[matrix_at + 36:matrix_at + 44])
    a, b, c, d = LINEAR[(4 if mirror else 0) + turn // 90]
    # The translation keeps the shown picture at the origin, as writers do.
    w, h = width >> 16, height >> 16
    xs = [a * p + c * q for p, q in ((0, 0), (w, 0), (0, h), (w, h))]
    ys = [b * p + d * q for p, q in ((0, 0), (w, 0), (0, h), (w, h))]
    x, y = -min(xs), -min(ys)
    one = 1 << 16
    values = [a * one, b * one, 0, c * one, d * one, 0, x * one, y * one, 1 << 30]
    data[matrix_at:matrix_at + 36] = struct.pack(">9i", *values)
    with open(path, "wb") as file:
        file.write(data)


if __name__ == "__main__":
    main()
