#!/usr/bin/env bash
# Makes the test inputs with the ffmpeg CLI from its synthetic sources.
# Usage: make-fixtures.sh OUTPUT_DIR LIST...
# Each list line is "name<TAB>ffmpeg arguments"; the container follows from the
# name's extension. A last argument "@MATRIX=TURN" or "@MATRIX=TURN,mirror"
# is no ffmpeg argument: once ffmpeg has written the file (MP4 or QuickTime),
# scripts/set-display-matrix.py writes that display matrix into its video
# track, as a phone does (the system CLI cannot set one). An existing file is
# kept while its line stays the same (.line-NAME holds the line it was made
# from; a file from before those notes is taken as made from its line), so
# inputs are made once per build tree and again when their line changes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1; shift
mkdir -p "$out"
subtitles="$out/subtitles.srt"
if [ ! -s "$subtitles" ]; then
  printf '1\n00:00:00,000 --> 00:00:01,000\nhello\n\n2\n00:00:01,000 --> 00:00:02,000\nworld\n' > "$subtitles.tmp"
  mv "$subtitles.tmp" "$subtitles"
fi
for list in "$@"; do
  while IFS=$'\t' read -r name args; do
    case "$name" in ''|'#'*) continue ;; esac
    line="$out/.line-$name" asked=$args
    if [ -s "$out/$name" ]; then
      [ -f "$line" ] || printf '%s\n' "$asked" > "$line"
      [ "$(cat "$line")" = "$asked" ] && continue
    fi
    args=${args//@SUBTITLES@/$subtitles}
    matrix=
    case "$args" in
      *' @MATRIX='*)
        matrix=${args##* @MATRIX=}
        args=${args% @MATRIX=*} ;;
    esac
    # The extension picks the muxer, so the temporary name keeps it.
    tmp="$out/.tmp-$name"
    # The CLI is the system's, whatever library path the build tests with.
    # shellcheck disable=SC2086  # the arguments are meant to split
    env -u LD_LIBRARY_PATH ffmpeg -nostdin -hide_banner -loglevel error -y $args "$tmp"
    if [ -n "$matrix" ]; then
      # "90,mirror" -> 90 mirror
      python3 "$here/set-display-matrix.py" "$tmp" ${matrix//,/ }
    fi
    mv "$tmp" "$out/$name"
    printf '%s\n' "$asked" > "$line"
  done < "$list"
done
