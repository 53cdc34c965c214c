/*
 * Decides by media type which input streams a stream copy carries, and does the copying.
 * mp4_family_for and copy_selected_streams use the same test, so the container picked for a
 * selection fits the streams copied later. open_mp4_copy runs these two in that order, after
 * opening the input. attach_by_media_type maps a further input onto the output streams that the
 * first input's copies already made.
 */
#include "remux/stream_copy.h"

#include <vector>

namespace korvel {

namespace {

bool is_selected(AVMediaType type, StreamSelection selection) {
  switch (selection) {
    case StreamSelection::kVideoAudioSubtitle:
      return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO ||
             type == AVMEDIA_TYPE_SUBTITLE;
    case StreamSelection::kVideoSubtitle:
      return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_SUBTITLE;
    case StreamSelection::kVideoAudio:
      // Tested as unsigned so that AVMEDIA_TYPE_UNKNOWN (-1) is dropped.
      return static_cast<unsigned>(type) <= AVMEDIA_TYPE_AUDIO;
  }
  // Reached only for a value that is none of the three enumerators.
  return false;
}

}  // namespace

const char* mp4_family_for(const PipelineInput& in, StreamSelection selection) {
  std::vector<const AVStream*> kept;
  for (const StreamContext& s : in.streams)
    if (is_selected(s.in->codecpar->codec_type, selection)) kept.push_back(s.in);
  return mp4_or_quicktime(kept.data(), kept.size());
}

int copy_selected_streams(Pipeline* p, StreamSelection selection) {
  for (StreamContext& s : p->input.streams) {
    if (!is_selected(s.in->codecpar->codec_type, selection)) continue;
    // Stops at the first stream that cannot be copied, and streams already added stay in the
    // output.
    if (copy_stream(p, &s, false) < 0) return -1;
  }
  return 0;
}

int open_mp4_copy(Pipeline* p, const uint8_t* data, uint64_t size) {
  if (open_pipeline(data, size, p) < 0) return -1;
  // The family is chosen from the same selection that is copied below, so the muxer matches the
  // streams it will get.
  if (open_memory_output(&p->output, mp4_family_for(p->input, StreamSelection::kVideoAudio)) < 0)
    return -1;
  expect_output_size(&p->output, size);
  return copy_selected_streams(p, StreamSelection::kVideoAudio);
}

void attach_by_media_type(PipelineInput* further, const PipelineInput& first) {
  for (StreamContext& s : further->streams) {
    const AVMediaType type = s.in->codecpar->codec_type;
    for (const StreamContext& f : first.streams) {
      if (f.role == StreamRole::kCopy && f.in->codecpar->codec_type == type) {
        s.role = StreamRole::kCopy;
        s.out_index = f.out_index;
        // The break makes the first matching copy in first's order win; a stream with no match
        // keeps the role it already had.
        break;
      }
    }
  }
}

}  // namespace korvel
