// A short linear-phase resampler with state across calls (fir_resampler.cpp), for live audio
// whose delay counts: consecutive calls give the output of one long signal, and the output is
// released as soon as the filter has what it needs, a fixed few milliseconds behind the input.
#pragma once

#include <cstdint>
#include <vector>

// Rational polyphase FIR: a Kaiser-windowed sinc whose transition band runs from
// pass_edge_hz to stop_edge_hz, attenuating stop_db from there on. Output frame k lies at input
// time k / out_rate (time-aligned, frame 0 at input frame 0; the signal before the first input
// frame is silence), and leaves once input frame floor(k * in_rate / out_rate) + half_taps()
// has come in. Not thread-safe; allocates only in open() and when a call brings more frames than
// any before.
class qx_fir_resampler {
public:
    // 0, or -1 for rates below 1, a ratio whose reduced terms exceed 10^5, edges not in
    // 0 < pass < stop, an attenuation outside 20..150 dB, or no memory.
    int open(int in_rate, int out_rate, double pass_edge_hz, double stop_edge_hz, double stop_db);
    // The most frames the next process_frames of in_frames input frames can write.
    int max_out_frames(int in_frames) const;
    // Takes in_frames input frames and writes every output frame now complete to out (room for
    // out_capacity); returns their count, or -1 (nothing taken) when out_capacity is below
    // max_out_frames(in_frames), in is null with in_frames above 0, or open() did not succeed.
    int process_frames(const float *in, int in_frames, float *out, int out_capacity);
    // Taps on either side of an output's position, in input frames.
    int half_taps() const { return half_; }
    // Output frames released after in_total input frames (a pure function of the count).
    int64_t released_after(int64_t in_total) const;

private:
    int64_t in_per_out_ = 1, out_per_in_ = 1;  // the reduced ratio: M input frames per L output
    int half_ = 0;                             // taps each side; 2 * half_ per phase
    std::vector<float> taps_;                  // L phases of 2 * half_ taps, unit DC gain each
    std::vector<float> history_;               // input from absolute frame base_ on
    int64_t base_ = 0, received_ = 0, next_out_ = 0;
};
