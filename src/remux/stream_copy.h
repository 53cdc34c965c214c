// Which input streams the stream-copy operations carry into their output.
#pragma once

#include "io/pipeline.h"

namespace korvel {

enum class StreamSelection {
  kVideoAudioSubtitle,  // every video, audio and subtitle stream
  kVideoSubtitle,       // the same without audio
  kVideoAudio,          // video and audio only
};

// Copies every selected input stream into a new output stream, densely
// numbered in input order; the others stay dropped. 0, or -1 when a stream
// cannot be made.
int copy_selected_streams(Pipeline* p, StreamSelection selection);

// "mp4", or "mov" when MP4 cannot hold a selected stream's codec (see
// mp4_or_quicktime).
const char* mp4_family_for(const PipelineInput& in, StreamSelection selection);

// The set-up of an MP4 copy of the video and audio streams of (data, size):
// the input, the output (QuickTime where MP4 cannot hold the streams) with
// room for about the input's size, and the copied streams. The header is the
// caller's to write. 0 or -1.
int open_mp4_copy(Pipeline* p, const uint8_t* data, uint64_t size);

// Routes the streams of a further input into the output streams the first
// input's copies already made: each goes to the output of the first input's
// lowest-indexed copied stream of the same media type, or stays dropped when
// there is none. No output stream is made and no codec parameter compared.
void attach_by_media_type(PipelineInput* further, const PipelineInput& first);

}  // namespace korvel
