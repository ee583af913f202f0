// Resampler. Every output sample is defined by the direct evaluation of the windowed-sinc kernel
// over the input samples around its position, in double precision, with each product and sum
// rounded on its own (the file is built with -ffp-contract=off): the results are fixed to the
// last bit, and tests/reference/resample_reference.h keeps a plain transcription of this
// arithmetic, which the unit tests and the fuzz target check the fast evaluation against.
//
// The fast evaluation (fast_sample) gets the same floats for a fraction of the cost:
//   - the 25 taps of one output share their trigonometric terms. With d = pos - j = f - k
//     (f = pos - floor(pos), k = j - floor(pos) in -12..12), the window angle 2 pi u is
//     pi + a d with a = 2 pi / 24, so cos(2 pi u) = -cos(a f - a k) and cos(4 pi u) =
//     2 cos^2(a f - a k) - 1; the sinc angle is b f - b k with b = pi * cutoff. Angle addition
//     with cos and sin of a k and b k (25 values each, once per call) leaves two sine-cosine
//     pairs per output, evaluated by short series, instead of 75 calls;
//   - every weight then differs from the exact kernel value by at most WEIGHT_ERROR_BOUND (the
//     derivation is at the constant), and so does the direct evaluation's weight. From the sums
//     the output already needs (|s|, |s w|, |w|), fast_sample bounds how far its double result
//     can lie from the direct evaluation's, and keeps it only when the whole interval rounds to
//     one float (same bits, signed zeros included); otherwise the output is evaluated directly.
//     On speech and noise that happens for about one output in a thousand;
//   - the one or two taps nearest the position, where sin(p) / p would lose digits, take the
//     series of sin(p) / p on the direct evaluation's own p, and every guard (|d| < 12, |x| below
//     1e-9, the taps inside the signal) is decided on the same values as there.
// Large calls also spread their outputs over a few threads; every output is computed alone, so
// the split cannot change a bit.
#include "resample.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "split_work.h"

namespace {

constexpr double TWO_PI = 6.283185307179586;
constexpr double FOUR_PI = 12.566370614359172;
constexpr double PI = 3.141592653589793;
// Blackman window 0.42 - 0.5 cos(2 pi u) + 0.08 cos(4 pi u), u running 0...1 over 24 samples.
constexpr double WINDOW_A0 = 0.42;
constexpr double WINDOW_A1 = 0.5;
constexpr double WINDOW_A2 = 0.08;
constexpr double HALF_WIDTH = SINC_HALF_WIDTH;       // input samples
constexpr double FULL_WIDTH = 2.0 * SINC_HALF_WIDTH;  // input samples
// Below this absolute argument the sinc factor is 1 (sin(p) / p would be 0 / 0 at p = 0).
constexpr double SINC_GUARD = 1e-9;
// At or below this absolute weight sum the output sample is 0 rather than a division by ~0.
constexpr double WEIGHT_SUM_GUARD = 1e-9;
// Spare output elements that qx_resample allocates beyond ceil(ratio * src_len).
constexpr double ALLOCATION_ALLOWANCE = 16.0;
// Counts are ints: a scaled length or capacity of 2^31 or more is refused.
constexpr double COUNT_LIMIT = 2147483648.0;

// The output sample at position pos (in input samples, 0 <= pos < src_len). src[0] is input
// sample `offset`: the caller holds every sample the taps reach.
float kernel_sample(const float *src, long long offset, int src_len, double pos, double cutoff) {
    const long long c = static_cast<long long>(std::floor(pos));
    const long long lo = c - SINC_HALF_WIDTH > 0 ? c - SINC_HALF_WIDTH : 0;
    const long long hi = c + SINC_HALF_WIDTH < src_len - 1LL ? c + SINC_HALF_WIDTH : src_len - 1LL;
    if (hi < lo) return 0.0f;  // not reached for positions below src_len
    double acc = 0.0;
    double wsum = 0.0;
    for (long long j = lo; j <= hi; ++j) {
        const double d = pos - static_cast<double>(j);
        double win = 0.0;
        if (std::fabs(d) < HALF_WIDTH) {
            const double u = (d + HALF_WIDTH) / FULL_WIDTH;
            win = (WINDOW_A0 - WINDOW_A1 * std::cos(TWO_PI * u)) + WINDOW_A2 * std::cos(FOUR_PI * u);
        }
        const double x = cutoff * d;
        if (!(std::fabs(x) < SINC_GUARD)) {
            const double p = x * PI;
            win = win * (std::sin(p) / p);
        }
        const double weight = win * cutoff;
        acc = acc + static_cast<double>(src[j - offset]) * weight;
        wsum = wsum + weight;
    }
    return std::fabs(wsum) > WEIGHT_SUM_GUARD ? static_cast<float>(acc / wsum) : 0.0f;
}

// ---- fast evaluation ----------------------------------------------------------------------------

constexpr int TAPS = 2 * SINC_HALF_WIDTH + 1;  // k = -12...12
constexpr int LANES = 28;                      // TAPS rounded up to whole vectors

// Bound on |weight - exact kernel value| for both evaluations, where the exact value is the real
// function of the computed d with the double constants above. Worst cases, in units of 1e-15:
//   direct: u = (d + 12) / 24 and the angles 2 pi u, 4 pi u rounded (< 4), cos at most 1 ulp
//     (< 0.3), the window's sums (< 0.3); sinc through the rounded p = cutoff d pi (|sinc'(p) p|
//     <= 2, so < 0.5), sin at most 1 ulp relative, the division (< 0.3); products (< 0.3).
//   fast: pi - 2 pi / 2 of the constants (0.12 per angle); the angles a k, b k and a f, b f
//     rounded (< 8 for |b k| < 38); angle addition (< 1); 2 c^2 - 1 quadruples the cosine's
//     error (< 6 in the window, which is scaled by 0.08); d = f - k itself rounded
//     (< 3); the series for |p| < 1 and for sin, cos of a f (< 1 each) and of b f through the
//     half angle (< 2; truncation below 1e-17 everywhere); products (< 0.5).
// Both stay below 3e-14; the bound is three times that. (Measured over 3.5e8 taps of random
// positions at seven rate pairs, the two evaluations' weights differ by at most 5.6e-16.)
// The wider the bound, the more outputs fall back: about 0.1 % at this value, 1 % at 1e-12.
constexpr double WEIGHT_ERROR_BOUND = 1e-13;
// gamma(26) = 26 u / (1 - 26 u), u = 2^-53, rounded up: the error of a sum of at most 25 rounded
// products, relative to the sum of their magnitudes, in any order.
constexpr double SUM_ERROR = 3e-15;
constexpr double UNIT_ROUNDOFF = 0x1p-53;
// sin(p) / p for |p| < 1 by its series: 1 - p^2/3! + p^4/5! - ..., through p^18 / 19!.
constexpr double SINC_SERIES_LIMIT = 1.0;

[[gnu::always_inline]] inline double sinc_series(double p) {
    // Estrin's scheme: pairs of terms first, so the chain of dependent operations stays short.
    const double q = p * p, q2 = q * q, q4 = q2 * q2, q8 = q4 * q4;
    const double e0 = 1.0 - q * (1.0 / 6.0);
    const double e1 = 1.0 / 120.0 - q * (1.0 / 5040.0);
    const double e2 = 1.0 / 362880.0 - q * (1.0 / 39916800.0);
    const double e3 = 1.0 / 6227020800.0 - q * (1.0 / 1307674368000.0);
    const double e4 = 1.0 / 355687428096000.0 - q * (1.0 / 121645100408832000.0);
    return ((e0 + q2 * e1) + q4 * (e2 + q2 * e3)) + q8 * e4;
}

// sin and cos of x in [0, 0.27) (the window angle a f) by their series through x^13 and x^14;
// the first omitted terms are below 2e-21.
[[gnu::always_inline]] inline void small_sincos(double x, double *sin_x, double *cos_x);

// sin and cos of y in [0, pi] (the sinc angle b f) from the series of y / 2 in [0, pi/2]
// through (y/2)^21 and (y/2)^22 (first omitted terms below 2e-18) and the double-angle formulas.
[[gnu::always_inline]] inline void half_angle_sincos(double y, double *sin_y, double *cos_y) {
    const double h = y * 0.5, q = h * h, q2 = q * q, q4 = q2 * q2, q8 = q4 * q4;
    const double s0 = 1.0 - q * (1.0 / 6.0);
    const double s1 = 1.0 / 120.0 - q * (1.0 / 5040.0);
    const double s2 = 1.0 / 362880.0 - q * (1.0 / 39916800.0);
    const double s3 = 1.0 / 6227020800.0 - q * (1.0 / 1307674368000.0);
    const double s4 = 1.0 / 355687428096000.0 - q * (1.0 / 121645100408832000.0);
    const double s5 = 1.0 / 51090942171709440000.0;
    const double sh = h * (((s0 + q2 * s1) + q4 * (s2 + q2 * s3)) + q8 * (s4 + q2 * s5));
    const double c0 = 1.0 - q * 0.5;
    const double c1 = 1.0 / 24.0 - q * (1.0 / 720.0);
    const double c2 = 1.0 / 40320.0 - q * (1.0 / 3628800.0);
    const double c3 = 1.0 / 479001600.0 - q * (1.0 / 87178291200.0);
    const double c4 = 1.0 / 20922789888000.0 - q * (1.0 / 6402373705728000.0);
    const double c5 = 1.0 / 2432902008176640000.0 - q * (1.0 / 1124000727777607680000.0);
    const double ch = ((c0 + q2 * c1) + q4 * (c2 + q2 * c3)) + q8 * (c4 + q2 * c5);
    *sin_y = 2.0 * (sh * ch);
    *cos_y = (ch - sh) * (ch + sh);
}

[[gnu::always_inline]] inline void small_sincos(double x, double *sin_x, double *cos_x) {
    const double q = x * x, q2 = q * q, q4 = q2 * q2;
    const double s0 = 1.0 - q * (1.0 / 6.0);
    const double s1 = 1.0 / 120.0 - q * (1.0 / 5040.0);
    const double s2 = 1.0 / 362880.0 - q * (1.0 / 39916800.0);
    const double s3 = 1.0 / 6227020800.0;
    *sin_x = x * ((s0 + q2 * s1) + q4 * (s2 + q2 * s3));
    const double c0 = 1.0 - q * 0.5;
    const double c1 = 1.0 / 24.0 - q * (1.0 / 720.0);
    const double c2 = 1.0 / 40320.0 - q * (1.0 / 3628800.0);
    const double c3 = 1.0 / 479001600.0 - q * (1.0 / 87178291200.0);
    *cos_x = (c0 + q2 * c1) + q4 * (c2 + q2 * c3);
}

// Four doubles at a time (GCC vector extensions: two SSE2 registers, or one AVX register where
// the compiler may use it); every lane is rounded as the scalar operation would be.
// The helpers that pass them by value are internal to this file, so their calling convention
// is nobody else's concern.
#pragma GCC diagnostic ignored "-Wpsabi"
using v4 = double __attribute__((vector_size(32)));
using m4 = long long __attribute__((vector_size(32)));
using f4 = float __attribute__((vector_size(16)));
constexpr int VECTORS = LANES / 4;

[[gnu::always_inline]] inline v4 splat(double x) { return v4{x, x, x, x}; }
[[gnu::always_inline]] inline v4 vabs(v4 x) { return reinterpret_cast<v4>(reinterpret_cast<m4>(x) & 0x7fffffffffffffffLL); }

// Per-call tables: cos and sin of the tap offsets' window and sinc angles, lane k + 12.
struct fast_tables {
    double cutoff;
    double window_step;  // a = 2 pi / 24, window angle per input sample
    double sinc_step;    // b = pi * cutoff, sinc angle per input sample
    double series_reach;  // |d| below which |p| can be below SINC_SERIES_LIMIT, with room to spare
    v4 cos_wk[VECTORS], sin_wk[VECTORS], cos_sk[VECTORS], sin_sk[VECTORS], offset[VECTORS];
    m4 in_taps[VECTORS];  // all ones in the 25 tap lanes, zero in the spare ones

    explicit fast_tables(double cut)
        : cutoff(cut), window_step(TWO_PI / FULL_WIDTH), sinc_step(PI * cut),
          series_reach(1.001 * SINC_SERIES_LIMIT / (PI * cut)) {
        for (int l = 0; l < LANES; ++l) {
            in_taps[l / 4][l % 4] = l < TAPS ? -1 : 0;
            const double k = l < TAPS ? static_cast<double>(l - SINC_HALF_WIDTH) : 0.0;
            double sw, cw, ss, cs;
            sincos(window_step * k, &sw, &cw);
            sincos(sinc_step * k, &ss, &cs);
            offset[l / 4][l % 4] = k;
            sin_wk[l / 4][l % 4] = sw;
            cos_wk[l / 4][l % 4] = cw;
            sin_sk[l / 4][l % 4] = ss;
            cos_sk[l / 4][l % 4] = cs;
        }
    }
};

// Bits of a float, so that +0 and -0 count as different results.
uint32_t float_bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

[[gnu::always_inline]] inline double horizontal_sum(v4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// The float of acc / wsum when it provably equals the direct evaluation's, else the direct
// evaluation. abs_s, abs_sw and abs_w are the sums of |s|, |s w| and |w| over the taps.
float checked_result(const float *src, long long offset, int src_len, double pos, double cutoff, double acc,
                     double wsum, double abs_s, double abs_sw, double abs_w) {
    // Both evaluations' sums lie within err_acc and err_wsum of the exact ones (see the file
    // comment), so both |wsum| are at least min_wsum.
    const double ew = WEIGHT_ERROR_BOUND;
    const double err_acc = ew * abs_s + SUM_ERROR * (abs_sw + 2.0 * ew * abs_s);
    const double err_wsum = TAPS * ew + SUM_ERROR * (abs_w + 2.0 * TAPS * ew);
    const double min_wsum = std::fabs(wsum) - 2.0 * err_wsum;
    const double r = acc / wsum;
    // A result that is not finite (NaN or infinite input) takes the direct path: the bound means
    // nothing for it, and which of several input NaNs comes out depends on the order of the sums.
    if (min_wsum > WEIGHT_SUM_GUARD && std::isfinite(r)) {
        // |exact quotient| <= max_result; each evaluation's quotient within quotient_err of it,
        // and its rounding to double within u of the quotient.
        const double max_result = (abs_sw + ew * abs_s) / min_wsum;
        const double quotient_err = (err_acc + max_result * err_wsum) / min_wsum;
        const double err = 2.0 * (quotient_err + UNIT_ROUNDOFF * (max_result + quotient_err));
        // 1% for the rounding of this bound itself, 2u for that of r -+ margin.
        const double margin = err * 1.01 + 2.0 * UNIT_ROUNDOFF * (std::fabs(r) + err);
        const float low = static_cast<float>(r - margin);
        const float high = static_cast<float>(r + margin);
        // Rounding to float is monotonic: every value between rounds to the same float.
        if (float_bits(low) == float_bits(high)) return low;
    }
    return kernel_sample(src, offset, src_len, pos, cutoff);
}

// The output sample at pos, bit for bit the direct evaluation's.
// Inlined into each build of fast_range, so that it takes that build's instruction set.
[[gnu::always_inline]] inline float fast_sample(const float *src, long long offset, int src_len, double pos,
                                                const fast_tables &t) {
    const double floor_pos = std::floor(pos);
    const long long c = static_cast<long long>(floor_pos);
    const long long lo = c - SINC_HALF_WIDTH > 0 ? c - SINC_HALF_WIDTH : 0;
    const long long hi = c + SINC_HALF_WIDTH < src_len - 1LL ? c + SINC_HALF_WIDTH : src_len - 1LL;
    if (hi < lo) return 0.0f;
    const double f = pos - floor_pos;  // exact
    double sin_wf, cos_wf, sin_sf, cos_sf;
    small_sincos(t.window_step * f, &sin_wf, &cos_wf);
    half_angle_sincos(t.sinc_step * f, &sin_sf, &cos_sf);

    // Lanes past the 25 taps, and taps outside the signal, take part with s = w = 0.
    const bool interior = lo == c - SINC_HALF_WIDTH && hi == c + SINC_HALF_WIDTH;
    v4 s[VECTORS], w[VECTORS], p[VECTORS];
    if (interior) {
        // Taps 0...23 four at a time (never past tap 24, the last one in the signal), then tap 24.
        const float *base = src + (lo - offset);
        for (int v = 0; v < VECTORS - 1; ++v) {
            f4 four;
            memcpy(&four, base + 4 * v, sizeof four);
            s[v] = __builtin_convertvector(four, v4);
        }
        s[VECTORS - 1] = v4{static_cast<double>(base[TAPS - 1]), 0.0, 0.0, 0.0};
    } else {
        for (int l = 0; l < LANES; ++l) {
            const long long j = c + l - SINC_HALF_WIDTH;
            s[l / 4][l % 4] = l < TAPS && j >= lo && j <= hi ? static_cast<double>(src[j - offset]) : 0.0;
        }
    }
    const v4 vpos = splat(pos), vfloor = splat(floor_pos), vcut = splat(t.cutoff);
    const v4 vcos_wf = splat(cos_wf), vsin_wf = splat(sin_wf), vcos_sf = splat(cos_sf), vsin_sf = splat(sin_sf);
    for (int v = 0; v < VECTORS; ++v) {
        const v4 d = vpos - (vfloor + t.offset[v]);  // pos - j, as the direct evaluation forms it
        const v4 cw = vcos_wf * t.cos_wk[v] + vsin_wf * t.sin_wk[v];  // cos(a d) = -cos(2 pi u)
        v4 win = (splat(WINDOW_A0) + splat(WINDOW_A1) * cw) + splat(WINDOW_A2) * (splat(2.0) * (cw * cw) - splat(1.0));
        win = vabs(d) < splat(HALF_WIDTH) ? win : splat(0.0);
        p[v] = (vcut * d) * splat(PI);
        const v4 sin_p = vsin_sf * t.cos_sk[v] - vcos_sf * t.sin_sk[v];  // sin(b f - b k)
        w[v] = win * (sin_p / p[v]);
        w[v] = t.in_taps[v] ? w[v] : splat(0.0);
    }
    // Near the centre the quotient loses digits (and is 0/0 at p = 0): the taps with |p| < 1,
    // that is |d| < 1 / (pi cutoff), take the series, or 1 below the guard, on the direct
    // evaluation's own x and p. Lanes first_k...last_k hold every such tap.
    const int first_k = static_cast<int>(std::ceil(f - t.series_reach));
    const int last_k = static_cast<int>(std::floor(f + t.series_reach));
    for (int k = first_k < -SINC_HALF_WIDTH ? -SINC_HALF_WIDTH : first_k;
         k <= (last_k > SINC_HALF_WIDTH ? SINC_HALF_WIDTH : last_k); ++k) {
        const int l = k + SINC_HALF_WIDTH;
        const double pl = p[l / 4][l % 4];
        if (!(std::fabs(pl) < SINC_SERIES_LIMIT)) continue;
        const double d = pos - (floor_pos + t.offset[l / 4][l % 4]);
        double win = 0.0;
        if (std::fabs(d) < HALF_WIDTH) {
            const double cw = cos_wf * t.cos_wk[l / 4][l % 4] + sin_wf * t.sin_wk[l / 4][l % 4];
            win = (WINDOW_A0 + WINDOW_A1 * cw) + WINDOW_A2 * (2.0 * (cw * cw) - 1.0);
        }
        const double x = t.cutoff * d;
        w[l / 4][l % 4] = win * (std::fabs(x) < SINC_GUARD ? 1.0 : sinc_series(pl));
    }
    if (!interior) {
        for (int l = 0; l < TAPS; ++l) {
            const long long j = c + l - SINC_HALF_WIDTH;
            if (j < lo || j > hi) w[l / 4][l % 4] = 0.0;
        }
    }
    v4 acc = splat(0.0), wsum = splat(0.0), abs_s = splat(0.0), abs_sw = splat(0.0), abs_w = splat(0.0);
    for (int v = 0; v < VECTORS; ++v) {
        const v4 wv = w[v] * vcut;
        const v4 sw = s[v] * wv;
        acc = acc + sw;
        wsum = wsum + wv;
        abs_s = abs_s + vabs(s[v]);
        abs_sw = abs_sw + vabs(sw);
        abs_w = abs_w + vabs(wv);
    }
    return checked_result(src, offset, src_len, pos, t.cutoff, horizontal_sum(acc), horizontal_sum(wsum),
                          horizontal_sum(abs_s), horizontal_sum(abs_sw), horizontal_sum(abs_w));
}

}  // namespace

namespace {

// Arguments checked and the count formed as both evaluations need them; false when refused.
struct resample_plan {
    int m = 0;
    double step = 0.0;
    double cutoff = 0.0;
    bool copy = false;
};

bool plan_resample(const float *src, int src_len, int src_rate, const float *dst, int dst_capacity,
                   const int *out_len, int dst_rate, resample_plan *plan) {
    if (!src || src_len <= 0 || src_rate <= 0 || !dst || !out_len || dst_rate <= 0 || dst_capacity < 0) return false;
    if (src_rate == dst_rate) {
        plan->copy = true;
        plan->m = src_len < dst_capacity ? src_len : dst_capacity;
        return true;
    }
    const double ratio = static_cast<double>(dst_rate) / static_cast<double>(src_rate);
    const double scaled = static_cast<double>(src_len) * ratio;
    if (!(scaled < COUNT_LIMIT)) return false;
    int m = static_cast<int>(std::floor(scaled));
    if (m > dst_capacity) m = dst_capacity;
    plan->m = m;
    // Positions are i * step with step computed once, not i / ratio: the two differ in the last bit.
    plan->step = 1.0 / ratio;
    // Downsampling stretches the sinc to the new band edge; the window keeps its width.
    plan->cutoff = ratio < 1.0 ? ratio : 1.0;
    return true;
}

// Outputs [begin, end) of a plan. Built twice, for AVX2 and for the baseline, and chosen at run
// time: the arithmetic is the same lane by lane (no fused multiply-add either way). The choice
// is made by a plain test rather than an ifunc, whose resolver would run before a sanitizer's
// runtime is up.
// dst[0] is output `begin`; src[0] is input sample `offset`.
[[gnu::always_inline]] inline void fast_range_body(const float *src, long long offset, int src_len, float *dst,
                                                   const resample_plan &plan, const fast_tables &tables,
                                                   int begin, int end) {
    for (int i = begin; i < end; ++i)
        dst[i - begin] = fast_sample(src, offset, src_len, static_cast<double>(i) * plan.step, tables);
}

__attribute__((target("avx2"))) void fast_range_avx2(const float *src, long long offset, int src_len, float *dst,
                                                     const resample_plan &plan, const fast_tables &tables,
                                                     int begin, int end) {
    fast_range_body(src, offset, src_len, dst, plan, tables, begin, end);
}

void fast_range_baseline(const float *src, long long offset, int src_len, float *dst, const resample_plan &plan,
                         const fast_tables &tables, int begin, int end) {
    fast_range_body(src, offset, src_len, dst, plan, tables, begin, end);
}

bool cpu_has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

void fast_range(const float *src, long long offset, int src_len, float *dst, const resample_plan &plan,
                const fast_tables &tables, int begin, int end) {
    if (cpu_has_avx2()) {
        fast_range_avx2(src, offset, src_len, dst, plan, tables, begin, end);
    } else {
        fast_range_baseline(src, offset, src_len, dst, plan, tables, begin, end);
    }
}

// Below this many outputs per thread (some 4 ms of work) a call stays on the caller's thread:
// a stream chunk has 4410 outputs, about 0.5 ms, less than starting threads would save.
constexpr int THREAD_MIN_OUTPUTS = 32768;

}  // namespace

int qx_resample_buffer(const float *src, int src_len, int src_rate, float *dst, int dst_capacity, int *out_len,
                       int dst_rate) {
    resample_plan plan;
    if (!plan_resample(src, src_len, src_rate, dst, dst_capacity, out_len, dst_rate, &plan)) return -1;
    if (plan.copy) {
        memcpy(dst, src, static_cast<size_t>(plan.m) * sizeof(float));
        *out_len = plan.m;
        return 0;
    }
    const fast_tables tables(plan.cutoff);
    // Whole files are split into a few contiguous ranges of outputs, one per thread.
    run_split(plan.m, THREAD_MIN_OUTPUTS,
              [&](int begin, int end) { fast_range(src, 0, src_len, dst + begin, plan, tables, begin, end); });
    *out_len = plan.m;
    return 0;
}

int qx_resample_buffer_direct(const float *src, int src_len, int src_rate, float *dst, int dst_capacity,
                              int *out_len, int dst_rate) {
    resample_plan plan;
    if (!plan_resample(src, src_len, src_rate, dst, dst_capacity, out_len, dst_rate, &plan)) return -1;
    if (plan.copy) {
        memcpy(dst, src, static_cast<size_t>(plan.m) * sizeof(float));
    } else {
        for (int i = 0; i < plan.m; ++i)
            dst[i] = kernel_sample(src, 0, src_len, static_cast<double>(i) * plan.step, plan.cutoff);
    }
    *out_len = plan.m;
    return 0;
}

int qx_resample(const float *src, int src_len, int src_rate, float **out_dst, int *out_len, int dst_rate) {
    if (!src || src_len <= 0 || src_rate <= 0 || !out_dst || !out_len || dst_rate <= 0) return -1;
    const double ratio = static_cast<double>(dst_rate) / static_cast<double>(src_rate);
    const double wanted = std::ceil(ratio * static_cast<double>(src_len)) + ALLOCATION_ALLOWANCE;
    if (!(wanted < COUNT_LIMIT)) return -1;
    const int capacity = static_cast<int>(wanted);
    float *dst = static_cast<float *>(malloc(static_cast<size_t>(capacity) * sizeof(float)));
    if (!dst) return -1;
    int count = 0;
    if (qx_resample_buffer(src, src_len, src_rate, dst, capacity, &count, dst_rate) != 0) {
        free(dst);
        return -1;
    }
    *out_dst = dst;
    *out_len = count;
    return 0;
}

int qx_resample_length(int src_len, int src_rate, int dst_rate) {
    // Any non-null pointers do for the plan, which only checks them.
    const float probe = 0.0f;
    float sink = 0.0f;
    int whole = 0;
    resample_plan plan;
    if (!plan_resample(&probe, src_len, src_rate, &sink, INT_MAX, &whole, dst_rate, &plan)) return -1;
    return plan.m;
}

int qx_resample_range(const float *src, int src_first, int src_count, int src_len, int src_rate, int dst_rate,
                      int first, int count, float *dst) {
    if (!src || !dst || src_first < 0 || src_count <= 0 || src_len <= 0 || src_first > src_len - src_count ||
        src_rate <= 0 || dst_rate <= 0 || first < 0 || count < 0)
        return -1;
    int whole = 0;
    resample_plan plan;
    if (!plan_resample(src, src_len, src_rate, dst, INT_MAX, &whole, dst_rate, &plan)) return -1;
    if (count == 0) return first <= plan.m ? 0 : -1;
    if (count > plan.m || first > plan.m - count) return -1;
    if (plan.copy) {
        if (first < src_first || first + count > src_first + src_count) return -1;
        memcpy(dst, src + (first - src_first), static_cast<size_t>(count) * sizeof(float));
        return 0;
    }
    // The taps of the first and the last output must lie in what the caller holds; positions
    // grow with the index, so those of every output between do too.
    const auto reach = [&](int i, bool low) {
        const long long c = static_cast<long long>(std::floor(static_cast<double>(i) * plan.step));
        return low ? std::max(c - SINC_HALF_WIDTH, 0LL) : std::min(c + SINC_HALF_WIDTH, src_len - 1LL);
    };
    if (reach(first, true) < src_first || reach(first + count - 1, false) >= static_cast<long long>(src_first) + src_count)
        return -1;
    const fast_tables tables(plan.cutoff);
    // A long range (a segment of a file, or all of it) is split as a whole file is: on one thread,
    // 10 s at 48 kHz took some 9 ms more than qx_resample_buffer.
    run_split(count, THREAD_MIN_OUTPUTS, [&](int begin, int end) {
        fast_range(src, src_first, src_len, dst + begin, plan, tables, first + begin, first + end);
    });
    return 0;
}