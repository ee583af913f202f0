// Long inputs in segments (segments.cpp): the source measured once (on excerpts of very long
// inputs), the converter run on overlapping segments, several at once, and the kept parts handed
// on in order.
#pragma once

#include <cstdint>

#include "convert.h"
#include "sizes.h"

namespace kt {

// The speaker encoder measures the source on at most this many samples (its memory grows with
// its input): the whole input up to it, SOURCE_EXCERPTS excerpts spread over longer ones.
inline constexpr int SOURCE_MAX_SAMPLES = 60 * MODEL_SAMPLE_RATE;
inline constexpr int SOURCE_EXCERPTS = 6;
// Context on each side of a segment, in frames of HOP_LENGTH samples, beyond the converter's
// receptive field.
inline constexpr int CONTEXT_FRAMES = 104;
// Progress of a segmented conversion: the source measured, every segment converted.
inline constexpr double PROGRESS_SOURCE = 0.05;
inline constexpr double PROGRESS_CONVERTED = 0.98;
// convert_in_segments's result when the converter does not give HOP_LENGTH samples per frame.
inline constexpr int SEGMENTS_UNSUITABLE = -2;

// Receives the kept samples of each segment in order: count samples at 22 050 Hz that start at
// output sample `first`; may change them in place. -1 (with the last error set) stops.
using piece_fn = int (*)(float *samples, int count, int64_t first, void *user);
// Segments of segment_frames frames with context_frames on each side; the converter runs on up
// to job.options.parallel segments at once (0: default_parallel()). 0 on success with the
// number of segments in *segments; -1 with the last error set; SEGMENTS_UNSUITABLE (no message)
// when the first results show that the converter cannot be cut.
struct model_view;
int convert_in_segments(const model_view &audio, const conversion_job &job, int segment_frames, int context_frames,
                        piece_fn emit, void *emit_user, int *segments);
// "segment_s" in frames.
int segment_frames_for(double segment_s);
// Cores this process may run on / the runtime's threads, at least 1.
int default_parallel();

}  // namespace kt
