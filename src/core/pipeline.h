// The conversion pipeline (pipeline.cpp): mono audio at 22 050 Hz through the speaker encoder and
// the converter, whole or in two halves; cloning runs the same speaker encoder.
#pragma once

#include <cstdint>

#include "heap_ptr.h"
#include "sampling.h"

namespace kt {

// Converts mono audio at 22 050 Hz (at least 1024 samples) into the voice of target_emb (256
// values, read in place for the whole call). On success *out_audio is a new malloc'ed array of
// *out_num_samples samples at 22 050 Hz that the caller frees; on failure -1 with the last error
// set and the out-parameters untouched. Thread-safe once initialised. The converter gets zero
// noise and tau 0.3 unless sampling asks for draws; those of the input's first frame are the
// draws of frame first_frame of the whole conversion (see sampling.h).
int convert_voice(const float *audio, int num_samples, const float *target_emb, float **out_audio, int *out_num_samples,
                  const sampling_noise &sampling = sampling_noise{}, int64_t first_frame = 0);

// The same conversion with a say in the source embedding: once the speaker encoder has measured
// the input's embedding (256 values), hook(src_emb, ctx) may replace it in place before the
// converter runs. A null hook is convert_voice.
using source_embedding_hook = void (*)(float *src_emb, void *ctx);
int convert_voice_with(const float *audio, int num_samples, const float *target_emb, source_embedding_hook hook,
                       void *ctx, float **out_audio, int *out_num_samples,
                       const sampling_noise &sampling = sampling_noise{}, int64_t first_frame = 0);

// --- the pipeline in two halves ----------------------------------------------------------------
// The magnitude spectrogram of count samples at 22 050 Hz (qx_compute_spectrogram), which both
// halves take: on success *spectrogram holds it (N_BINS x *frames, bin-major); a failure, or no
// frame at all, is -1 with failure as the last error and the out-parameters untouched.
int compute_spectrogram(const float *audio, int count, heap_ptr<float> *spectrogram, int *frames,
                        const char *failure = "Failed to compute spectrogram");
// The two halves of the pipeline, for conversions that measure the source once and convert in
// pieces. measure_speaker runs the speaker encoder on a spectrogram of frames frames (bin-major,
// N_BINS x frames) and stores the first 256 values of its output in emb (untouched on failure);
// cloning measures its reference clip with it too, and source names the spectrogram in the
// failure messages. run_converter runs the converter on a spectrogram, which it releases right
// after the run, with the two embeddings (read in place); its result is as for convert_voice.
// Both -1 with the last error set.
enum speaker_source { SPEAKER_OF_INPUT = 0, SPEAKER_OF_REFERENCE_CLIP = 1 };
// With release_memory (either half), the run's arena memory goes back to the system when it ends
// (g_release_run_options): for the runs of a segmented conversion, which do not repeat fast
// enough for the reuse to count.
int measure_speaker(float *spectrogram, int frames, float *emb, speaker_source source = SPEAKER_OF_INPUT,
                    bool release_memory = false);
int run_converter(heap_ptr<float> &spectrogram, int frames, const float *src_emb, const float *target_emb,
                  float **out_audio, int *out_num_samples, const sampling_noise &sampling = sampling_noise{},
                  int64_t first_frame = 0, bool release_memory = false);

}  // namespace kt
