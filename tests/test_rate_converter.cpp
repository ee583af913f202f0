// The live tool's rate conversion of a signal that arrives in pieces (tools/rate_converter):
// whatever the pieces, it must give the samples of one resampler call over the whole signal
// (with the silence before the start that the converter assumes), no sample lost, repeated or
// shifted, and nothing beyond what the input so far determines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "rate_converter.h"
#include "resample.h"

namespace {

struct rates {
    int from, to;
};

class RateConverterPieces : public ::testing::TestWithParam<rates> {};

TEST_P(RateConverterPieces, PiecesJoinIntoOneWholeCall) {
    const auto [from, to] = GetParam();
    std::mt19937 rng(from * 7 + to);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::vector<float> signal(static_cast<size_t>(from) * 3 / 4);  // 0.75 s
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] = 0.5f * std::sin(0.01f * static_cast<float>(i)) + noise(rng);

    // The reference: the whole signal after enough silence that no output sees the start's edge.
    const int lead = from;  // a whole second: a multiple of every period
    std::vector<float> padded(static_cast<size_t>(lead), 0.0f);
    padded.insert(padded.end(), signal.begin(), signal.end());
    std::vector<float> whole(padded.size() * static_cast<size_t>(to) / static_cast<size_t>(from) + 16);
    int whole_n = 0;
    ASSERT_EQ(qx_resample_buffer(padded.data(), static_cast<int>(padded.size()), from, whole.data(),
                                 static_cast<int>(whole.size()), &whole_n, to),
              0);
    const int skip = to;  // the outputs of the second of silence
    const std::vector<float> want(whole.begin() + skip, whole.begin() + whole_n);

    // Pieces of every size from 1 sample to 0.1 s, as capture callbacks deliver them.
    for (const int max_piece : {1, 7, 160, 441, from / 10}) {
        SCOPED_TRACE(max_piece);
        kt_tool::rate_converter conv(from, to);
        std::uniform_int_distribution<int> size(1, max_piece);
        std::vector<float> got;
        for (size_t pos = 0; pos < signal.size();) {
            const size_t n = std::min(static_cast<size_t>(size(rng)), signal.size() - pos);
            conv.process(signal.data() + pos, n, got);
            pos += n;
        }
        // Only outputs whose kernel is complete come out: all but the last few.
        const double ratio = static_cast<double>(to) / from;
        const auto expected = static_cast<double>(signal.size()) * ratio;
        ASSERT_LE(static_cast<double>(got.size()), expected);
        ASSERT_GE(static_cast<double>(got.size()), expected - (SINC_HALF_WIDTH + 1) * std::max(1.0, ratio) - 1);
        for (size_t i = 0; i < got.size(); ++i) {
            // Positions are reckoned from the start of each call, so the kernel's arguments can
            // differ in their last bit from the whole call's: equal to rounding.
            ASSERT_NEAR(got[i], want[i], 1e-6) << "output " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RateConverterPieces,
                         ::testing::Values(rates{48000, 16000}, rates{44100, 16000}, rates{16000, 48000},
                                           rates{16000, 44100}, rates{22050, 16000}, rates{8000, 16000}),
                         [](const ::testing::TestParamInfo<rates> &p) {
                             return std::to_string(p.param.from) + "to" + std::to_string(p.param.to);
                         });

TEST(RateConverter, EqualRatesPassThrough) {
    kt_tool::rate_converter conv(16000, 16000);
    const std::vector<float> in{0.1f, -0.2f, 0.3f};
    std::vector<float> out;
    conv.process(in.data(), in.size(), out);
    conv.process(in.data(), 1, out);
    EXPECT_EQ(out, (std::vector<float>{0.1f, -0.2f, 0.3f, 0.1f}));
}

}  // namespace
