// Sample-rate conversion of mono float audio: direct evaluation of a
// Blackman-windowed sinc kernel in double precision for every output sample. No state; every
// call treats its input as a complete signal, with its own edges. Neither function records a
// message: the result is 0 on success and -1 on failure, and callers report in their own words.
#pragma once

// Half width of the kernel in input samples: the window is non-zero only for distances below it.
constexpr int SINC_HALF_WIDTH = 12;

// Resamples src_len samples of src_rate Hz into the caller's dst (room for dst_capacity samples)
// at dst_rate Hz and stores the number written through out_len: floor(src_len * dst_rate /
// src_rate), at most dst_capacity (for equal rates, a copy of min(src_len, dst_capacity)).
// Refuses, writing nothing: null src, dst or out_len; src_len, src_rate or dst_rate below 1;
// a negative dst_capacity; a scaled length src_len * dst_rate / src_rate of 2^31 or more.
// Allocates nothing itself; calls of 65 536 outputs or more (about 3 s at 22 050 Hz) are spread
// over up to 4 threads that the call starts and joins. Every output is the same to the last
// bit whichever way it is computed. Thread-safe: no state.
int qx_resample_buffer(const float *src, int src_len, int src_rate, float *dst, int dst_capacity, int *out_len,
                       int dst_rate);

// The same results as qx_resample_buffer, by the plain direct evaluation of every output sample
// on the calling thread (three trigonometric calls per tap): the arithmetic that defines the
// results, which the fast evaluation falls back to. Slow; for checks and benchmarks.
int qx_resample_buffer_direct(const float *src, int src_len, int src_rate, float *dst, int dst_capacity,
                              int *out_len, int dst_rate);

// As qx_resample_buffer, into a fresh malloc'ed array of ceil(ratio * src_len) + 16 elements,
// stored through out_dst (out), with the count through out_len (out); the caller frees the
// array with free. The count is never limited by the array. Refuses (-1, nothing written,
// nothing allocated) what qx_resample_buffer refuses, a null out_dst, and a capacity beyond
// INT_MAX; -1 also on allocation failure.
int qx_resample(const float *src, int src_len, int src_rate, float **out_dst, int *out_len, int dst_rate);

// The number of outputs qx_resample_buffer gives for src_len samples without a capacity limit,
// or -1 for what it refuses (lengths or rates below 1, a scaled length of 2^31 or more).
int qx_resample_length(int src_len, int src_rate, int dst_rate);

// Outputs first ... first + count - 1 of the resampling of a signal of src_len samples (those
// of qx_resample_buffer with these indices, to the bit), of which the caller holds samples
// src_first ... src_first + src_count - 1 in src: for converting a long signal piece by piece.
// What the outputs' taps reach (SINC_HALF_WIDTH input samples on either side of each output's
// position, clipped to the signal) must lie in what the caller holds. Refuses (-1, nothing
// written) what qx_resample_buffer refuses, outputs beyond its count, and taps outside src.
// Calls of 65 536 outputs or more are spread over threads as in qx_resample_buffer; no state.
int qx_resample_range(const float *src, int src_first, int src_count, int src_len, int src_rate, int dst_rate,
                      int first, int count, float *dst);
