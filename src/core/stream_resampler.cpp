// Continuous resampling for the seamless stream. Each window the stream converts is cut out of
// one resampled signal instead of being resampled on its own, so no window has resampler edges.
//
// The filter: a linear-phase Kaiser-windowed sinc with its transition band from 7.5 to 8.5 kHz,
// symmetric about the 16 kHz side's Nyquist frequency so that both directions need the same
// band, and STOP_DB there. Its half length is what the stream's delay pays for each direction:
// 2.3 ms here. libsoxr's "high quality" recipe, used before, held back 26 ms up and 18 ms down
// (its DFT blocks) for a stopband below the 16-bit floor that speech does not need; the 25-tap
// direct evaluation lets an 8.5 kHz tone through at -17 dBFS (bench/: kt_seam alias has the
// table of both directions).
#include <cmath>

#include "sample_queue.h"
#include "stream_resampler.h"

namespace kt {

static constexpr double PASS_EDGE_HZ = 7500.0;
static constexpr double STOP_EDGE_HZ = 8500.0;
// A -6 dBFS tone at 8.5 kHz comes back as an alias or image at -83 dBFS, 23 dB under the
// -60 dBFS that the stream must keep.
static constexpr double STOP_DB = 76.0;

int stream_resampler::open(int in_rate, int out_rate) {
    return fir_.open(in_rate, out_rate, PASS_EDGE_HZ, STOP_EDGE_HZ, STOP_DB);
}

int stream_resampler::process(const float *in, int n, sample_queue *out) {
    if (n < 0) return -1;
    const int room = fir_.max_out_frames(n);
    float *dst = out->back_room(room);
    if (!dst && room > 0) return -1;
    const int written = fir_.process_frames(in, n, dst, room);
    if (written < 0) return -1;
    out->commit(written);
    return 0;
}

int stream_resampler::max_lag(int in_rate, int out_rate) {
    // After n input samples the filter has released ceil((n - half) * out / in) outputs, so the
    // lag behind n * out / in is at most half * out / in.
    qx_fir_resampler probe;
    if (probe.open(in_rate, out_rate, PASS_EDGE_HZ, STOP_EDGE_HZ, STOP_DB) != 0) return 4096;
    return static_cast<int>(std::ceil(static_cast<double>(probe.half_taps()) * out_rate / in_rate));
}

}  // namespace kt
