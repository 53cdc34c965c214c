// merge_videos: an MP4 holding every video and audio packet of a first file,
// then those of a second file moved in time so that each output stream
// continues where the first file's packets of that stream ended.
#include <limits>
#include <vector>

#include "io/c_boundary.h"
#include "korvel.h"
#include "remux/stream_copy.h"

namespace korvel {
namespace {

// Per output stream, in that stream's (post-header) time base.
struct StreamJoin {
  int64_t last_dts = 0;       // of the first file's last packet that had one
  int64_t last_duration = 0;  // that packet's duration; 0 or less counts as 1
  int64_t offset = 0;         // added to the second file's timestamps
  bool start_checked = false; // the second file's first dts has been seen
};

// Timestamp sums of a crafted file must not overflow; they saturate instead,
// staying clear of INT64_MIN (AV_NOPTS_VALUE).
int64_t add_saturating(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<int64_t>::max()
                 : std::numeric_limits<int64_t>::min() + 1;
  return sum == std::numeric_limits<int64_t>::min() ? sum + 1 : sum;
}

// First pass, after rescaling: remember where each stream ends.
void note_end(AVPacket* pkt, StreamJoin* join) {
  if (pkt->dts == AV_NOPTS_VALUE) return;
  join->last_dts = pkt->dts;
  join->last_duration = pkt->duration > 0 ? pkt->duration : 1;
}

// Second pass, after rescaling. Streams with reordered pictures (H.264 with
// B-frames in MP4) start their dts below 0; the plain offset would put those
// first packets at or before the first file's last dts, where the muxer
// refuses them and the second file loses its first key frame. So a negative
// first dts is moved up to the join point as well; a first dts of 0 or more
// keeps the plain offset.
void shift_into_place(AVPacket* pkt, StreamJoin* join) {
  if (!join->start_checked && pkt->dts != AV_NOPTS_VALUE) {
    join->start_checked = true;
    if (pkt->dts < 0) join->offset = add_saturating(join->offset, -pkt->dts);
  }
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = add_saturating(pkt->pts, join->offset);
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = add_saturating(pkt->dts, join->offset);
}

// The first file's packets pass unchanged; where each stream ends is noted.
struct FirstFileHooks : PipelineHooks {
  std::vector<StreamJoin>* joins;
  void on_copied(StreamContext& s, AVPacket* pkt) { note_end(pkt, &(*joins)[s.out_index]); }
};

struct SecondFileHooks : PipelineHooks {
  std::vector<StreamJoin>* joins;
  void on_copied(StreamContext& s, AVPacket* pkt) {
    shift_into_place(pkt, &(*joins)[s.out_index]);
  }
};

uint8_t* join_files(const uint8_t* data, uint64_t size, const uint8_t* data2,
                    uint64_t size2, uint64_t* out_size) {
  // The second input is released after the first.
  PipelineInput second;
  Pipeline p;
  std::vector<StreamJoin> joins;

  if (open_mp4_copy(&p, data, size) < 0) return nullptr;
  if (open_pipeline_input(data2, size2, &second) < 0) return nullptr;
  expect_output_size(&p.output, size + size2);
  attach_by_media_type(&second, p.input);
  if (avformat_write_header(p.muxer(), nullptr) < 0) return nullptr;
  joins.resize(p.muxer()->nb_streams);

  FirstFileHooks first_hooks;
  first_hooks.joins = &joins;
  if (run_pipeline(&p, first_hooks) < 0) return nullptr;
  for (StreamJoin& join : joins)
    join.offset = add_saturating(join.last_dts, join.last_duration);
  SecondFileHooks second_hooks;
  second_hooks.joins = &joins;
  if (run_pipeline(&p, &second, second_hooks) < 0) return nullptr;
  return take_output_bytes(&p.output, out_size);
}

}  // namespace
}  // namespace korvel

extern "C" {

uint8_t* merge_videos(const uint8_t* data, uint64_t size, const uint8_t* data2,
                      uint64_t size2, uint64_t* out_size) {
  return korvel::produce(out_size, [&] {
    return korvel::join_files(data, size, data2, size2, out_size);
  });
}

}  // extern "C"
