// The way a video stream's pictures are shown: the display matrix a phone
// or camera stores beside pictures kept as shot ("turn 90 degrees to show"),
// and turning decoded pictures so that they are stored the way they are shown.
#pragma once

#include <cstdint>

#include "io/ffmpeg_handles.h"

namespace korvel {

// A picture's way from stored to shown: mirrored left to right first when
// `mirror`, then turned clockwise by `turn` degrees (0, 90, 180 or 270).
struct Orientation {
  int turn = 0;
  bool mirror = false;

  bool upright() const { return turn == 0 && !mirror; }
  bool quarter() const { return turn == 90 || turn == 270; }
  bool operator==(const Orientation& o) const { return turn == o.turn && mirror == o.mirror; }
};

// The orientation a display matrix describes. False when it is none of the
// eight quarter-turn and mirror combinations (another angle, a scale, a
// shear): such a matrix cannot be applied by turning pixels.
bool orientation_from_matrix(const int32_t matrix[9], Orientation* orientation);

// The display matrix of `orientation`, as FFmpeg stores it.
void matrix_from_orientation(const Orientation& orientation, int32_t matrix[9]);

// `o` followed by a further clockwise turn of `degrees` (a multiple of 90).
Orientation turned_further(const Orientation& o, int degrees);

// The shown size of a `width` x `height` picture.
inline void shown_size(const Orientation& o, int width, int height, int* shown_width,
                       int* shown_height) {
  *shown_width = o.quarter() ? height : width;
  *shown_height = o.quarter() ? width : height;
}

// True when orient_frame can turn pictures of `format` directly: planar or
// packed formats of whole-byte samples, with chroma subsampled alike in both
// directions for quarter turns.
bool can_orient(int format, const Orientation& o);

// A new frame holding `src` shown the way `o` says, in the same pixel format
// (see can_orient) with its timestamps; null when no frame can be made.
FramePtr orient_frame(const AVFrame* src, const Orientation& o);

}  // namespace korvel
