// How the stream's worker converts one chunk (chunk_processor.cpp): one implementation per way,
// DSP effect, chunked neural and seamless neural, chosen once at start.
#pragma once

#include <cstdint>
#include <memory>

#include "sampling.h"
#include "stream_options.h"

namespace kt {

// What went wrong with one chunk, counted by cause in the extended statistics.
enum class chunk_fault {
    none,
    passed_through,  // the networks failed on it: it went out unchanged
    empty_return,    // the networks' answer was empty or could not be brought back to 16 kHz
    capped,          // the answer was longer than 2 x N at 16 kHz: its first 2 x N went out
};

// One stream's chunk conversion and what it carries from chunk to chunk. Made by
// kaltrane_rt_start (so that running out of memory refuses the start), then the worker's alone.
class chunk_processor {
public:
    virtual ~chunk_processor() = default;
    // Output samples one call of convert can write.
    virtual int out_capacity() const = 0;
    // n samples in, of which the first valid are input (the rest pads the last chunk of a
    // flushing stop, flagged by last). Writes the chunk's output to out, returns its count, and
    // says through *fault what went wrong, if anything (the reason is then in the last error).
    virtual int convert(const int16_t *in, int n, int valid, bool last, int16_t *out, chunk_fault *fault) = 0;
    // Whether a flushing stop runs one last call even with no input left (to release what the
    // conversion still holds).
    virtual bool holds_output() const { return false; }
    virtual int delay() const { return 0; }       // start-up delay, 16 kHz samples
    virtual int64_t padded() const { return 0; }  // output that went out as silence
    // What the continuous pitch shifter in front adds to the content's delay, 16 kHz samples
    // (0 without one): the output's content lags the input by delay() + pitch_delay().
    virtual int pitch_delay() const { return 0; }
    // Converts into target_emb from the next call on, without a new processor: only where the
    // processor's own joins already crossfade (the seamless windows). false: not here.
    virtual bool retarget(const float *) { return false; }
    // The part of delay() that resamplers hold back (the rest is the seamless windows' overlap).
    virtual int resampler_delay() const { return 0; }
    // Brings a processor made while the stream runs up to the stream's state: count samples of
    // the input it would have seen (whole chunks of n), whose output is thrown away (written to
    // scratch, out_capacity() samples). The networks of the chunked stream keep nothing from
    // chunk to chunk, so that one only runs its pitch shifter.
    virtual void warm(const int16_t *in, int count, int n, int16_t *scratch) {
        chunk_fault fault = chunk_fault::none;
        for (int done = 0; done + n <= count; done += n) convert(in + done, n, n, false, scratch, &fault);
    }
};

// The processor the options ask for, or null when out of memory. voice_name and target_emb are
// read while it lives: they must outlive it.
std::unique_ptr<chunk_processor> make_chunk_processor(const rt_options &options, const char *voice_name,
                                                      const float *target_emb);

// One neural chunk of the chunked stream: n int16 samples at 16 kHz -> 22 050 Hz float -> the
// networks into the voice of target_emb -> 16 kHz int16 in out. Returns the samples written (at
// most 2 x n: a longer answer gives its first 2 x n, and only those are resampled), or -1 with
// out untouched and the last error set (but for a failed allocation), which the stream passes
// through. An answer that is empty or cannot be brought back to 16 kHz gives 0 samples and the
// last error. *fault says which of these (or none) it was. The converter's draws of sampling
// start at frame *noise_frame, which moves on by the chunk's frames. The benchmark times the
// same function.
int convert_neural_chunk(const int16_t *in, int n, const float *target_emb, const sampling_noise &sampling,
                         int64_t *noise_frame, int16_t *out, chunk_fault *fault);

}  // namespace kt
