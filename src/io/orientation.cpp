#include "io/orientation.h"

#include <cstdlib>
#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace korvel {

namespace {

// FFmpeg's display matrix maps a stored point (p, q) to the shown point
// (a p + c q + x, b p + d q + y), in pixels with y pointing down; a, b, c, d
// are m[0], m[1], m[3], m[4] in 16.16 fixed point and m[8] is 1 in 2.30.
struct Linear {
  int a, b, c, d;
};

// Index: mirror * 4 + turn / 90. A clockwise quarter turn maps (p, q) to
// (-q, p); mirroring maps (p, q) to (-p, q).
constexpr Linear kLinear[8] = {
    {1, 0, 0, 1},  {0, 1, -1, 0},  {-1, 0, 0, -1}, {0, -1, 1, 0},
    {-1, 0, 0, 1}, {0, -1, -1, 0}, {1, 0, 0, -1},  {0, 1, 1, 0},
};

constexpr int32_t kOne = 1 << 16;
constexpr int32_t kTolerance = kOne / 64;

bool near(int32_t value, int unit) {
  return std::abs(static_cast<int64_t>(value) - static_cast<int64_t>(unit) * kOne) <= kTolerance;
}

// Bytes of one sample of each plane; 0 when the format has no plain
// whole-byte samples (bit-packed, palette, hardware, mixed steps in a plane).
bool plane_steps(const AVPixFmtDescriptor* desc, int steps[4]) {
  if (desc->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL))
    return false;
  for (int p = 0; p < 4; ++p) steps[p] = 0;
  for (int i = 0; i < desc->nb_components; ++i) {
    const AVComponentDescriptor& comp = desc->comp[i];
    if (comp.step < 1 || comp.step > 8) return false;
    if (steps[comp.plane] != 0 && steps[comp.plane] != comp.step) return false;
    steps[comp.plane] = comp.step;
  }
  return true;
}

// Whether plane `p` holds chroma, and so is subsampled.
bool is_chroma_plane(const AVPixFmtDescriptor* desc, int p) {
  if ((desc->flags & AV_PIX_FMT_FLAG_RGB) || desc->nb_components < 3) return false;
  return desc->comp[1].plane == p || desc->comp[2].plane == p;
}

// Fills the `dst_w` x `dst_h` plane `dst` from the `w` x `h` plane `src`:
// each shown sample (X, Y) comes from the stored sample the orientation
// takes there. Along a shown row the stored sample moves by a fixed step,
// so each row is one walk through the source.
void orient_plane(const uint8_t* src, int src_linesize, int w, int h, uint8_t* dst,
                  int dst_linesize, int dst_w, int dst_h, int step, const Orientation& o) {
  for (int Y = 0; Y < dst_h; ++Y) {
    // (u, v): the first sample of the row in the mirrored picture, and how
    // it moves per shown sample.
    int u, v, du, dv;
    switch (o.turn) {
      case 90: u = Y, v = h - 1, du = 0, dv = -1; break;
      case 180: u = w - 1, v = h - 1 - Y, du = -1, dv = 0; break;
      case 270: u = w - 1 - Y, v = 0, du = 0, dv = 1; break;
      default: u = 0, v = Y, du = 1, dv = 0; break;
    }
    if (o.mirror) u = w - 1 - u, du = -du;
    const uint8_t* from = src + static_cast<ptrdiff_t>(v) * src_linesize +
                          static_cast<ptrdiff_t>(u) * step;
    const ptrdiff_t stride = static_cast<ptrdiff_t>(dv) * src_linesize +
                             static_cast<ptrdiff_t>(du) * step;
    uint8_t* out = dst + static_cast<ptrdiff_t>(Y) * dst_linesize;
    if (step == 1) {
      for (int X = 0; X < dst_w; ++X, from += stride) out[X] = *from;
    } else {
      for (int X = 0; X < dst_w; ++X, from += stride, out += step)
        std::memcpy(out, from, static_cast<size_t>(step));
    }
  }
}

}  // namespace

bool orientation_from_matrix(const int32_t matrix[9], Orientation* orientation) {
  if (matrix[2] != 0 || matrix[5] != 0) return false;  // a projection
  for (int i = 0; i < 8; ++i) {
    const Linear& l = kLinear[i];
    if (near(matrix[0], l.a) && near(matrix[1], l.b) && near(matrix[3], l.c) &&
        near(matrix[4], l.d)) {
      *orientation = Orientation{(i % 4) * 90, i >= 4};
      return true;
    }
  }
  return false;
}

void matrix_from_orientation(const Orientation& orientation, int32_t matrix[9]) {
  const Linear& l = kLinear[(orientation.mirror ? 4 : 0) + orientation.turn / 90];
  std::memset(matrix, 0, 9 * sizeof(int32_t));
  matrix[0] = l.a * kOne;
  matrix[1] = l.b * kOne;
  matrix[3] = l.c * kOne;
  matrix[4] = l.d * kOne;
  matrix[8] = 1 << 30;
}

Orientation turned_further(const Orientation& o, int degrees) {
  return Orientation{(((o.turn + degrees) % 360) + 360) % 360, o.mirror};
}

bool can_orient(int format, const Orientation& o) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  int steps[4];
  if (desc == nullptr || !plane_steps(desc, steps)) return false;
  return !o.quarter() || desc->log2_chroma_w == desc->log2_chroma_h;
}

FramePtr orient_frame(const AVFrame* src, const Orientation& o) {
  if (!can_orient(src->format, o)) return nullptr;
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(src->format));
  int steps[4];
  plane_steps(desc, steps);
  FramePtr dst = make_frame();
  if (!dst) return nullptr;
  dst->format = src->format;
  shown_size(o, src->width, src->height, &dst->width, &dst->height);
  if (av_frame_get_buffer(dst.get(), 0) < 0 || av_frame_copy_props(dst.get(), src) < 0)
    return nullptr;
  // The shown picture is upright: a matrix the decoder attached no longer
  // applies, and quarter turns swap the sample aspect ratio.
  av_frame_remove_side_data(dst.get(), AV_FRAME_DATA_DISPLAYMATRIX);
  AVRational& sar = dst->sample_aspect_ratio;
  if (o.quarter() && sar.num > 0 && sar.den > 0) std::swap(sar.num, sar.den);
  for (int p = 0; p < 4 && src->data[p] != nullptr; ++p) {
    const bool chroma = is_chroma_plane(desc, p);
    const int w = chroma ? AV_CEIL_RSHIFT(src->width, desc->log2_chroma_w) : src->width;
    const int h = chroma ? AV_CEIL_RSHIFT(src->height, desc->log2_chroma_h) : src->height;
    const int dst_w = o.quarter() ? h : w, dst_h = o.quarter() ? w : h;
    orient_plane(src->data[p], src->linesize[p], w, h, dst->data[p], dst->linesize[p], dst_w,
                 dst_h, steps[p], o);
  }
  return dst;
}

}  // namespace korvel
