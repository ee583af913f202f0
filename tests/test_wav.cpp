// The WAV reader and writer: every supported encoding with exact values,
// the chunk walk, every refusal with its exact message, data cut short by the end of the file,
// the writer's header, clipping and failures, and bad input that must never crash the reader.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kaltrane.h"
#include "testutil.h"
#include "wav.h"
#include "wav_fixture.h"

using namespace wav_fixture;
using kt_test::bits_of;
using kt_test::case_name;
using kt_test::exists;

namespace {

// A record that no read may leave as it is (except the refusal of a null argument).
float g_sentinel_samples[1];
// The pointer leads to a static array, so a reader that freed the old record would fail loudly,
// and one that left the record alone is recognised by the address and by 77 and 88.
qx_wav_t sentinel_record() { return qx_wav_t{g_sentinel_samples, 77, 88}; }

// A copy of everything one read produced, kept after the record itself has been freed. samples is
// filled on success only.
struct read_outcome {
    int rc = 0;
    std::string err;
    bool samples_null = true;
    int frames = 0;
    int rate = 0;
    std::vector<float> samples;
};

read_outcome read_path(const std::string &path) {
    read_outcome o;
    char err[512];
    // Marks the buffer so that a test can see whether the reader wrote a message; on success this
    // text must still be there.
    strcpy(err, "untouched");
    qx_wav_t rec = sentinel_record();
    o.rc = qx_wav_read(path.c_str(), &rec, err, sizeof err);
    o.err = err;
    o.samples_null = rec.samples == nullptr;
    o.frames = rec.num_frames;
    o.rate = rec.sample_rate;
    // If a read claimed success without setting the pointer, copying would run over the
    // one-element sentinel and qx_wav_free would get a static array. Such a read keeps samples
    // empty here.
    if (o.rc == 0 && rec.samples != g_sentinel_samples) {
        o.samples.assign(rec.samples, rec.samples + rec.num_frames);
        qx_wav_free(&rec);
    }
    return o;
}

// A temporary folder for one test. put() writes to in.wav unless another name is given, so a test
// that needs two files at once has to name them; the loops further down reuse the one name.
class wav_files {
public:
    std::string put(const bytes &b, const std::string &name = "in.wav") {
        const std::string p = dir_.file(name);
        kt_test::write_file(p, b);
        return p;
    }
    read_outcome read(const bytes &b) { return read_path(put(b)); }
    std::string file(const std::string &name) const { return dir_.file(name); }

private:
    kt_test::temp_dir dir_;
};

}  // namespace

// --- supported encodings, the chunk walk and data cut short, exact values --------------------

struct read_case {
    const char *name;
    bytes file;
    int rate;
    std::vector<float> want;  // compared bit for bit
};

void PrintTo(const read_case &c, std::ostream *os) { *os << c.name; }

class WavReads : public ::testing::TestWithParam<read_case> {};

// Reads each file through read_path and compares message, rate, frame count and samples. The count
// is asserted before the loop, as the loop indexes both arrays by the expected size.
TEST_P(WavReads, ExactValues) {
    const read_case &c = GetParam();
    wav_files files;
    read_outcome o = files.read(c.file);
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.err, "untouched") << "a success writes no message";
    EXPECT_FALSE(o.samples_null) << "a successful read holds an array, even of 0 frames";
    EXPECT_EQ(o.rate, c.rate);
    ASSERT_EQ(o.samples.size(), c.want.size());
    // Bits are compared instead of values because NaN is not equal to itself, and because -0.0 ==
    // +0.0 would hide the sign that the float32 row fixes.
    for (size_t i = 0; i < c.want.size(); ++i)
        EXPECT_EQ(bits_of(o.samples[i]), bits_of(c.want[i])) << "sample " << i << ": " << o.samples[i] << " want " << c.want[i];
}

const float k_nan = std::numeric_limits<float>::quiet_NaN();
const float k_inf = std::numeric_limits<float>::infinity();

// Shortens a chunk body. With n = 14 a format body loses its last field, the bits per sample at
// offset 14; n must not exceed the size, or resize would pad with zeros.
static bytes first_bytes(bytes b, size_t n) {
    b.resize(n);
    return b;
}

// Takes one byte off the end, so b must not be empty. A file whose data has 8 bytes then ends in
// the middle of its fourth 16-bit sample.
static bytes without_last_byte(bytes b) {
    b.pop_back();
    return b;
}

// A mono format body of 16 bytes at 16000 Hz followed by the extension: two extension bytes make a
// chunk of 18, one makes 17, twenty-four make 40.
static bytes fmt_with_extension(unsigned format, unsigned bits, const bytes &extension) {
    return chunk("fmt ", cat({fmt_body(format, 1, 16000, bits), extension}));
}

// Integers are divided by 2 to the power of bits - 1: 16384 / 32768 = 0.5, and the bytes FF FF 7F
// are 8388607, little-endian, over 2^23. Channels are averaged: 1.0 and 0.5 give 0.75. After the
// 14-byte fmt chunk the bits stay 16 while channels become 2, so 8192 and 0 give 0.125. In the
// stereo 24-bit row 60 declared bytes would be 10 frames of 6, but 13 are present: 2 frames, one
// byte dropped. The float stereo row has 12 bytes and frames of 8, so one frame: (1 + 2) / 2 =
// 1.5.
INSTANTIATE_TEST_SUITE_P(
    Table, WavReads,
    ::testing::Values(
        // Every supported encoding.
        read_case{"pcm16_mono", wav(1, 1, 16000, 16, pcm16({-32768, 32767, 0, 1, -1, 16384, -16384})), 16000,
                  {-1.0f, 0.999969482f, 0.0f, 0x1p-15f, -0x1p-15f, 0.5f, -0.5f}},
        read_case{"pcm16_32767_is_32767_over_32768", wav(1, 1, 8000, 16, pcm16({32767})), 8000,
                  {32767.0f / 32768.0f}},
        read_case{"pcm24_mono",
                  wav(1, 1, 48000, 24,
                      {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x40,
                       0x00, 0x00, 0x00}),
                  48000, {0.99999988f, -1.0f, 0x1p-23f, -0x1p-23f, 0.5f, 0.0f}},
        read_case{"pcm24_ff_ff_7f_is_8388607_over_2pow23", wav(1, 1, 48000, 24, {0xFF, 0xFF, 0x7F}), 48000,
                  {8388607.0f * 0x1p-23f}},
        read_case{"pcm32_mono",
                  wav(1, 1, 44100, 32, pcm32({2147483647, INT32_MIN, 1073741824, 1, -1, 16777217, 2147483520})),
                  44100,
                  // 2147483647 rounds up to 2^31 as a float: exactly 1.0. 16777217 rounds to 2^24.
                  {1.0f, -1.0f, 0.5f, 0x1p-31f, -0x1p-31f, 0x1p-7f, 2147483520.0f * 0x1p-31f}},
        read_case{"float32_unscaled_unclamped",
                  wav(3, 1, 22050, 32, float32({0.25f, -1.5f, 3.0f, 1e-3f, -0.0f, 1e30f, -k_inf, k_nan})), 22050,
                  // -0.0 comes out as +0.0: the channel sum starts at +0.0f.
                  {0.25f, -1.5f, 3.0f, 1e-3f, 0.0f, 1e30f, -k_inf, k_nan}},
        read_case{"pcm16_stereo_averaged", wav(1, 2, 16000, 16, pcm16({16384, -16384, 16384, 16384, -32768, -32768})),
                  16000, {0.0f, 0.5f, -1.0f}},
        read_case{"float32_stereo_averaged", wav(3, 2, 16000, 32, float32({1.0f, 0.5f, -3.0f, 1.0f})), 16000,
                  {0.75f, -1.0f}},
        // Three channels: a single-precision sum in channel order, divided by 3.0f.
        read_case{"pcm24_three_channels",
                  wav(1, 3, 32000, 24, {0x00, 0x00, 0x40, 0x00, 0x00, 0x20, 0x01, 0x00, 0x00}), 32000,
                  {((0.5f + 0.25f) + 0x1p-23f) / 3.0f}},
        read_case{"pcm32_stereo", wav(1, 2, 96000, 32, pcm32({2147483647, 1073741824})), 96000, {0.75f}},
        read_case{"sample_rate_zero_is_returned_as_zero", wav(1, 1, 0, 16, pcm16({16384})), 0, {0.5f}},
        read_case{"sample_rate_large", wav(1, 1, 2147483647u, 16, pcm16({16384})), 2147483647, {0.5f}},
        // Block align and byte rate are ignored: the frame size is bits / 8 * channels.
        read_case{"block_align_ignored",
                  riff({chunk("fmt ", cat({pcm16({1, 1}), pcm32({16000, 999}), pcm16({7, 16})})),
                        chunk("data", pcm16({16384, -16384}))}),
                  16000, {0.5f, -0.5f}},
        // The chunk walk. A LIST chunk of 5 bytes is followed by its pad byte, which the size
        // does not count.
        read_case{"odd_list_chunk_before_fmt",
                  riff({chunk("LIST", {'I', 'N', 'F', 'O', 'x'}), fmt_chunk(1, 1, 16000, 16),
                        chunk("data", pcm16({16384}))}),
                  16000, {0.5f}},
        read_case{"odd_chunks_between_fmt_and_data",
                  riff({fmt_chunk(1, 1, 16000, 16), chunk("junk", {1}), chunk("fact", {1, 2, 3}),
                        chunk("data", pcm16({-16384}))}),
                  16000, {-0.5f}},
        read_case{"fmt_18_bytes_pcm", riff({fmt_with_extension(1, 16, {0, 0}), chunk("data", pcm16({16384}))}),
                  16000, {0.5f}},
        read_case{"fmt_18_bytes_float",
                  riff({fmt_with_extension(3, 32, {0, 0}), chunk("data", float32({1.25f}))}), 16000, {1.25f}},
        // An odd fmt size: the extension byte and the pad byte are both skipped.
        read_case{"fmt_17_bytes_padded", riff({fmt_with_extension(1, 16, {0x55}), chunk("data", pcm16({8192}))}),
                  16000, {0.25f}},
        read_case{"fmt_40_bytes_extension",
                  riff({fmt_with_extension(1, 16, bytes(24, 0xEE)), chunk("data", pcm16({8192}))}), 16000,
                  {0.25f}},
        // Several fmt chunks: the last before the data wins, whole.
        read_case{"last_fmt_wins",
                  riff({fmt_chunk(1, 2, 44100, 24), chunk("LIST", {1, 2, 3}), fmt_chunk(3, 1, 8000, 32),
                        chunk("data", float32({2.5f, -0.125f}))}),
                  8000, {2.5f, -0.125f}},
        // A short fmt chunk fills the fields it covers; the others keep the earlier chunk's.
        read_case{"short_fmt_then_full_fmt",
                  riff({chunk("fmt ", bytes(15, 0)), fmt_chunk(1, 1, 16000, 16), chunk("data", pcm16({16384}))}), 16000,
                  {0.5f}},
        read_case{"full_fmt_then_fmt_of_14_keeps_the_bits",  // channels 2 and rate 8000 from the second
                  riff({fmt_chunk(1, 1, 16000, 16), chunk("fmt ", first_bytes(fmt_body(1, 2, 8000, 24), 14)),
                        chunk("data", pcm16({16384, 16384, 8192, 0}))}),
                  8000, {0.5f, 0.125f}},
        read_case{"full_fmt_then_empty_fmt", riff({fmt_chunk(1, 1, 11025, 16), chunk("fmt ", {}), chunk("data", pcm16({-32768}))}),
                  11025, {-1.0f}},
        read_case{"unsupported_fmt_overwritten_by_later_one",
                  riff({fmt_chunk(2, 0, 1, 8), fmt_chunk(1, 1, 11025, 16), chunk("data", pcm16({-32768}))}), 11025,
                  {-1.0f}},
        // Nothing after the data chunk is read: a later fmt chunk changes nothing.
        read_case{"fmt_after_data_ignored",
                  riff({fmt_chunk(1, 1, 16000, 16), chunk("data", pcm16({16384, 8192})), fmt_chunk(3, 2, 8000, 32)}),
                  16000, {0.5f, 0.25f}},
        // The RIFF size field is not examined.
        read_case{"riff_size_ignored",
                  cat({{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, fmt_chunk(1, 1, 16000, 16),
                       chunk("data", pcm16({16384}))}),
                  16000, {0.5f}},
        // A data size that is not a whole number of frames: the remainder is dropped.
        read_case{"partial_frame_dropped", riff({fmt_chunk(1, 2, 16000, 16), chunk("data", pcm16({16384, 16384, 5}))}),
                  16000, {0.5f}},
        // Data cut short by the end of the file: the complete frames that arrived. 16 bytes
        // declared, 7 present: 3 complete frames.
        read_case{"pcm16_three_of_eight",
                  without_last_byte(riff({fmt_chunk(1, 1, 16000, 16),
                                          chunk_declared("data", 16, pcm16({16384, 8192, -16384, 5}))})),
                  16000, {0.5f, 0.25f, -0.5f}},
        read_case{"pcm24_stereo_two_of_ten",
                  riff({fmt_chunk(1, 2, 16000, 24),
                        chunk_declared("data", 60, {0, 0, 0x40, 0, 0, 0x40, 0, 0, 0x20, 0, 0, 0x20, 0})}),
                  16000, {0.5f, 0.25f}},
        // Less than one frame present: success with 0 frames.
        read_case{"one_byte_of_a_frame", riff({fmt_chunk(1, 1, 16000, 16), chunk_declared("data", 100, {0x12})}),
                  16000, {}},
        read_case{"data_header_at_end_of_file", riff({fmt_chunk(1, 1, 16000, 16), chunk_declared("data", 2)}), 16000,
                  {}},
        // A header that declares 4 GiB in a file of a few dozen bytes.
        read_case{"huge_declared_size",
                  riff({fmt_chunk(1, 1, 16000, 16), chunk_declared("data", 0xFFFFFFFFu, pcm16({16384, -16384}))}),
                  16000, {0.5f, -0.5f}},
        read_case{"huge_declared_size_float_stereo",
                  riff({fmt_chunk(3, 2, 16000, 32), chunk_declared("data", 0xFFFFFFF8u, float32({1.0f, 2.0f, 3.0f}))}),
                  16000, {1.5f}}),
    case_name{});

// --- refusals, with their exact messages -------------------------------------------------------

struct refusal_case {
    const char *name;
    bytes file;
    const char *message;
};

void PrintTo(const refusal_case &c, std::ostream *os) { *os << c.name; }

class WavRefusals : public ::testing::TestWithParam<refusal_case> {};

// Each bad file goes through three entry points: the reader itself, the file conversion and the
// voice loader. The last two must add only their own prefix, so a changed reader message shows up
// in all three checks.
TEST_P(WavRefusals, FailsWithMessageAndEmptyRecord) {
    const refusal_case &c = GetParam();
    wav_files files;
    read_outcome o = files.read(c.file);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.err, c.message);
    EXPECT_TRUE(o.samples_null);
    EXPECT_EQ(o.frames, 0);
    EXPECT_EQ(o.rate, 0);

    // The library's two readers of WAV files refuse it in the same words, behind their own.
    ASSERT_EQ(kaltrane_init(kt_test::test_model("observe").c_str(), nullptr), 0) << kt_test::error_text();
    const std::string in = files.put(c.file), out = files.file("out.wav");
    EXPECT_EQ(kaltrane_convert_file(in.c_str(), out.c_str(), "deep", nullptr), -1);
    EXPECT_EQ(kt_test::error_text(), std::string("WAV read failed: ") + c.message);
    // The input is refused before an output file comes into being.
    EXPECT_FALSE(exists(out));
    EXPECT_EQ(kaltrane_load_voice(in.c_str(), nullptr), -1);
    EXPECT_EQ(kt_test::error_text(), std::string("Failed to read reference clip: ") + c.message);
    // The initialisation is process-wide and has to be undone here, as this suite has no TearDown
    // to do it.
    kaltrane_cleanup();
}

// The 12-byte RIFF/WAVE header with no chunk after it, the shortest file that passes the header
// test.
static bytes riff_wave_only() { return riff({}); }

// The rows fix the order of the tests: header, chunk walk, and at the data chunk the fmt size,
// format, bits, channels and last the frame count. With two short fmt chunks the message names the
// later size, 9. The frame count here comes from the declared size: 5 declared bytes with frames
// of 6 are refused, and so are 1000 bytes with 65535 channels of 4 bytes, a frame of 262140. Data
// that is declared long enough but missing from the file is a success with 0 frames instead, as
// the table above shows.
INSTANTIATE_TEST_SUITE_P(
    Table, WavRefusals,
    ::testing::Values(
        refusal_case{"empty_file", {}, "Failed to read RIFF header"},
        refusal_case{"short_riff_header", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'}, "Failed to read RIFF header"},
        refusal_case{"not_riff", {'R', 'I', 'F', 'X', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, "Not a valid RIFF/WAVE file"},
        refusal_case{"not_wave", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}, "Not a valid RIFF/WAVE file"},
        refusal_case{"no_chunks", riff_wave_only(), "Missing fmt or data chunk in WAV file"},
        refusal_case{"fmt_without_data", riff({fmt_chunk(1, 1, 16000, 16)}), "Missing fmt or data chunk in WAV file"},
        refusal_case{"fmt_and_other_chunks_without_data", riff({fmt_chunk(1, 1, 16000, 16), chunk("LIST", {1, 2, 3})}),
                     "Missing fmt or data chunk in WAV file"},
        refusal_case{"data_before_fmt", riff({chunk("data", pcm16({1, 2})), fmt_chunk(1, 1, 16000, 16)}),
                     "Missing fmt or data chunk in WAV file"},
        refusal_case{"data_size_zero", riff({fmt_chunk(1, 1, 16000, 16), chunk("data", {})}),
                     "Missing fmt or data chunk in WAV file"},
        refusal_case{"chunk_header_cut_short", cat({riff({fmt_chunk(1, 1, 16000, 16)}), {'d', 'a', 't', 'a', 2}}),
                     "Missing fmt or data chunk in WAV file"},
        refusal_case{"skip_past_end_of_file",
                     riff({chunk_declared("LIST", 1000, {1, 2}), fmt_chunk(1, 1, 16000, 16), chunk("data", pcm16({1}))}),
                     "Missing fmt or data chunk in WAV file"},
        refusal_case{"fmt_cut_short_by_end_of_file", riff({chunk_declared("fmt ", 16, {1, 0, 1, 0, 0x80, 0x3E})}),
                     "Truncated fmt chunk"},
        refusal_case{"fmt_18_cut_short_in_first_16", riff({chunk_declared("fmt ", 18, bytes(15, 1))}),
                     "Truncated fmt chunk"},
        // Fields of the format record that no fmt chunk gave a value are refused at the data.
        refusal_case{"fmt_declared_14", riff({chunk_declared("fmt ", 14, bytes(14, 0)), chunk("data", pcm16({1}))}),
                     "Invalid fmt chunk size: 14 (at least 16 bytes required)"},
        refusal_case{"fmt_declared_0", riff({chunk_declared("fmt ", 0), chunk("data", pcm16({1}))}),
                     "Invalid fmt chunk size: 0 (at least 16 bytes required)"},
        refusal_case{"fmt_5_then_fmt_9", riff({chunk("fmt ", bytes(5, 1)), chunk("fmt ", bytes(9, 1)), chunk("data", pcm16({1}))}),
                     "Invalid fmt chunk size: 9 (at least 16 bytes required)"},
        refusal_case{"format_0", wav(0, 1, 16000, 16, pcm16({1})),
                     "Unsupported WAV audio format: 0 (only PCM or IEEE float supported)"},
        refusal_case{"format_2_adpcm", wav(2, 1, 16000, 16, pcm16({1})),
                     "Unsupported WAV audio format: 2 (only PCM or IEEE float supported)"},
        refusal_case{"format_65534_extensible", wav(65534, 2, 48000, 24, bytes(6, 0)),
                     "Unsupported WAV audio format: 65534 (only PCM or IEEE float supported)"},
        refusal_case{"format_65535", wav(65535, 1, 16000, 16, pcm16({1})),
                     "Unsupported WAV audio format: 65535 (only PCM or IEEE float supported)"},
        // The format test comes first: it wins over bad bits and zero channels.
        refusal_case{"format_tested_before_bits_and_channels", wav(7, 0, 16000, 8, bytes(2, 0)),
                     "Unsupported WAV audio format: 7 (only PCM or IEEE float supported)"},
        refusal_case{"pcm_8_bits", wav(1, 1, 16000, 8, bytes(4, 0x80)), "Unsupported bits per sample: 8"},
        refusal_case{"pcm_12_bits", wav(1, 1, 16000, 12, bytes(4, 0)), "Unsupported bits per sample: 12"},
        refusal_case{"pcm_0_bits", wav(1, 1, 16000, 0, bytes(4, 0)), "Unsupported bits per sample: 0"},
        refusal_case{"pcm_64_bits", wav(1, 1, 16000, 64, bytes(8, 0)), "Unsupported bits per sample: 64"},
        refusal_case{"float_64_bits", wav(3, 1, 16000, 64, bytes(16, 0)), "Unsupported bits per sample: 64"},
        // IEEE float exists in 32 bits only here: 16 and 24 bits have no conversion.
        refusal_case{"float_16_bits", wav(3, 1, 16000, 16, pcm16({16384})), "Unsupported bits per sample: 16"},
        refusal_case{"float_24_bits", wav(3, 1, 16000, 24, bytes(3, 0)), "Unsupported bits per sample: 24"},
        refusal_case{"bits_tested_before_channels", wav(1, 0, 16000, 8, bytes(2, 0)), "Unsupported bits per sample: 8"},
        refusal_case{"zero_channels", wav(1, 0, 16000, 16, pcm16({1, 2})), "Invalid WAV channels/bits"},
        refusal_case{"zero_channels_float", wav(3, 0, 16000, 32, float32({1.0f})), "Invalid WAV channels/bits"},
        refusal_case{"zero_frames_16_mono", wav(1, 1, 16000, 16, {0x01}), "WAV data contains 0 frames"},
        refusal_case{"zero_frames_24_stereo", wav(1, 2, 16000, 24, bytes(5, 0)), "WAV data contains 0 frames"},
        refusal_case{"zero_frames_many_channels", wav(1, 65535, 16000, 32, bytes(1000, 0)),
                     "WAV data contains 0 frames"}),
    case_name{});

TEST(WavRead, MissingFileNamesThePath) {
    kt_test::temp_dir dir;
    const std::string path = dir.file("nowhere.wav");
    read_outcome o = read_path(path);
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.err, "Failed to open input file: " + path);
    EXPECT_TRUE(o.samples_null);
    EXPECT_EQ(o.frames, 0);
    EXPECT_EQ(o.rate, 0);
}

// Asks only for a failure with some message; the exact words for a folder are checked in
// NonRegularInputIsRefusedWithoutWaiting.
TEST(WavRead, DirectoryIsNoWavFile) {
    kt_test::temp_dir dir;
    read_outcome o = read_path(dir.path());
    EXPECT_EQ(o.rc, -1);
    EXPECT_FALSE(o.err.empty());
    EXPECT_TRUE(o.samples_null);
}

// The one kind of failure that does not empty the record: the arguments are refused before
// anything is written to it, so the sentinel values survive.
TEST(WavRead, NullArgumentsLeaveTheRecordAlone) {
    wav_files files;
    const std::string path = files.put(wav16({1, 2, 3}));
    char err[64] = "untouched";
    qx_wav_t rec = sentinel_record();
    EXPECT_EQ(qx_wav_read(nullptr, &rec, err, sizeof err), -1);
    EXPECT_STREQ(err, "Invalid arguments");
    EXPECT_EQ(rec.samples, g_sentinel_samples);
    EXPECT_EQ(rec.num_frames, 77);
    EXPECT_EQ(rec.sample_rate, 88);
    // Reset so that the second message is known to come from the second call.
    strcpy(err, "untouched");
    EXPECT_EQ(qx_wav_read(path.c_str(), nullptr, err, sizeof err), -1);
    EXPECT_STREQ(err, "Invalid arguments");
    // No path, no record and no buffer: the call still has to return -1 without writing through
    // any of them.
    EXPECT_EQ(qx_wav_read(nullptr, nullptr, nullptr, 0), -1);
}

TEST(WavRead, NullOrSmallMessageBufferIsAccepted) {
    wav_files files;
    const std::string bad = files.put(wav(1, 1, 16000, 8, bytes(4, 0)), "bad.wav");
    const std::string good = files.put(wav16({16384}), "good.wav");
    qx_wav_t rec{};
    EXPECT_EQ(qx_wav_read(bad.c_str(), &rec, nullptr, 0), -1);
    // A size of 256 with a null buffer: the pointer decides, not the size.
    EXPECT_EQ(qx_wav_read(bad.c_str(), &rec, nullptr, 256), -1);
    EXPECT_EQ(rec.samples, nullptr);
    // snprintf's truncation: err_size is passed through unchanged.
    char small[8];
    memset(small, 'z', sizeof small);
    // Size 5 leaves room for four characters and the terminator, so "Unsupported bits per sample:
    // 8" becomes "Unsu" and the byte at index 5 stays 'z'.
    EXPECT_EQ(qx_wav_read(bad.c_str(), &rec, small, 5), -1);
    EXPECT_STREQ(small, "Unsu");
    EXPECT_EQ(small[5], 'z');
    memset(small, 'z', sizeof small);
    EXPECT_EQ(qx_wav_read(bad.c_str(), &rec, small, 0), -1);
    EXPECT_EQ(small[0], 'z') << "a size of 0 writes nothing";
    // rec can be used again without a free, since the failed reads left its samples null.
    ASSERT_EQ(qx_wav_read(good.c_str(), &rec, nullptr, 0), 0);
    EXPECT_EQ(rec.num_frames, 1);
    qx_wav_free(&rec);
}

TEST(WavRead, ReplacesWhatTheRecordHeldWithoutFreeingIt) {
    // The record is an out-parameter: whatever it held is the caller's business, not freed.
    wav_files files;
    const std::string path = files.put(wav16({16384, 8192}));
    qx_wav_t rec = sentinel_record();
    ASSERT_EQ(qx_wav_read(path.c_str(), &rec, nullptr, 0), 0);
    // The old pointer was a static array, so getting here at all shows that the reader did not
    // pass it to free.
    EXPECT_NE(rec.samples, g_sentinel_samples);
    EXPECT_EQ(rec.num_frames, 2);
    qx_wav_free(&rec);
}

// --- data cut short by the end of the file -----------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// GCC announces the sanitizers with the __SANITIZE_ macros, Clang through __has_feature. The
// __has_feature test is nested because a compiler without it could not parse the call in the same
// #elif line.
#define KT_SANITIZED 1
#endif
#endif
#ifndef KT_SANITIZED
// Always defined, as 0 or 1, so that the test can use a plain if and both branches are compiled in
// every build.
#define KT_SANITIZED 0
#endif

// The reader must not ask for the declared 4 GiB (and the 8 GiB of floats it would announce)
// when the file holds a few bytes. Proven in a child process whose address space is capped at
// what it uses plus 256 MiB: a giant allocation would fail there and the read with it. The
// sanitizers reserve terabytes of shadow memory, so under them only the result is checked.
TEST(WavRead, HugeDeclaredDataSizeAllocatesOnlyWhatTheFileHolds) {
    wav_files files;
    const std::string path =
        files.put(riff({fmt_chunk(1, 1, 16000, 16), chunk_declared("data", 0xFFFFFFFFu, pcm16({16384, 8192, 4096}))}));
    if (KT_SANITIZED) {
        read_outcome o = read_path(path);
        ASSERT_EQ(o.rc, 0) << o.err;
        EXPECT_EQ(o.frames, 3);
        return;
    }
    // fork copies unwritten stdio buffers into the child, so they are emptied first. The child
    // leaves through _exit, which flushes nothing and runs no destructors, so the temporary folder
    // is left to the parent.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child reports by exit code: 0 for a correct read, 1 for a wrong one, 2 if the cap
        // does not work, 3 if it could not be set up. gtest assertions would be lost in this
        // process.
        long vm_kb = -1;
        std::ifstream status("/proc/self/status");
        // VmSize is given in kB, and the 7 skips the label "VmSize:"; strtol passes over the
        // blanks that follow. Without such a line vm_kb stays -1 and the child exits with 3.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) vm_kb = strtol(line.c_str() + 7, nullptr, 10);
        if (vm_kb <= 0) _exit(3);
        // kB times 1024 gives bytes, and 256 shifted left by 20 is 256 MiB of headroom. A cap
        // below what the process already uses would make even small allocations fail.
        const rlim_t cap = static_cast<rlim_t>(vm_kb) * 1024 + (256ull << 20);
        // Sets the soft and the hard limit. An ordinary process cannot raise the hard one again,
        // which is one more reason to do this in a child.
        struct rlimit lim = {cap, cap};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
        // Without this probe a passing read would prove nothing, since the cap might not be in
        // force.
        void *probe = malloc(size_t{4} << 30);  // the cap must make a 4 GiB request fail
        if (probe) _exit(2);
        qx_wav_t rec{};
        char err[256] = "";
        const int rc = qx_wav_read(path.c_str(), &rec, err, sizeof err);
        // The samples are looked at only once the return code and the count are right. 16384 /
        // 32768 is 0.5 and 4096 / 32768 is 0.125, both exact as floats.
        const bool ok = rc == 0 && rec.num_frames == 3 && rec.samples[0] == 0.5f && rec.samples[2] == 0.125f;
        qx_wav_free(&rec);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // False if a signal ended the child, as a crash in the reader would; the exit code means
    // something only after this check.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "the address-space cap did not hold back a 4 GiB malloc";
    EXPECT_NE(WEXITSTATUS(status), 3) << "could not set up the address-space cap";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the read failed or returned the wrong frames under the cap";
}

// A pipe has no size and no positions: refused with a message, never hanging or crashing.
TEST(WavRead, NonRegularInputIsRefusedWithoutWaiting) {
    // A FIFO with no writer would block the open for ever, a device would never end: refused at
    // once, through a symbolic link too.
    kt_test::temp_dir dir;
    const std::string fifo = dir.file("pipe.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero_link = dir.file("zero.wav");
    ASSERT_EQ(symlink("/dev/zero", zero_link.c_str()), 0);
    // The message has to name the path as it was given, so for the symbolic link it is the link
    // and not /dev/zero. The folder gets the same words.
    for (const std::string &path : {fifo, zero_link, dir.path()}) {
        SCOPED_TRACE(path);
        read_outcome o = read_path(path);
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.err, "Not a regular file: " + path);
        EXPECT_TRUE(o.samples_null);
    }
}

// --- qx_wav_free -----------------------------------------------------------------------------

TEST(WavFree, NullEmptyAndTwiceAreHarmless) {
    qx_wav_free(nullptr);
    qx_wav_t empty{};
    qx_wav_free(&empty);
    EXPECT_EQ(empty.samples, nullptr);
    // A record without samples is left as it is.
    qx_wav_t odd{nullptr, 5, 16000};
    // With null samples the function returns without touching the other fields, so 5 and 16000
    // remain. A record that held samples has all three fields set to zero, as checked below.
    qx_wav_free(&odd);
    EXPECT_EQ(odd.num_frames, 5);
    EXPECT_EQ(odd.sample_rate, 16000);

    wav_files files;
    const std::string path = files.put(wav16({1, 2, 3}, 1, 44100));
    qx_wav_t rec{};
    ASSERT_EQ(qx_wav_read(path.c_str(), &rec, nullptr, 0), 0);
    qx_wav_free(&rec);
    EXPECT_EQ(rec.samples, nullptr);
    EXPECT_EQ(rec.num_frames, 0);
    EXPECT_EQ(rec.sample_rate, 0);
    // The first call set samples to null, which is what turns the second into a no-op.
    qx_wav_free(&rec);
    EXPECT_EQ(rec.samples, nullptr);
}

// --- the writer ------------------------------------------------------------------------------

static std::vector<int16_t> pcm_of(const bytes &file) {
    std::vector<int16_t> out;
    // The samples start after the 44 header bytes the writer produces. The test at + 1 < size
    // drops a lone last byte and gives an empty list for a shorter file; the cast restores the
    // sign, so 0x8001 becomes -32767.
    for (size_t at = 44; at + 1 < file.size(); at += 2) out.push_back(static_cast<int16_t>(get_u16(file, at)));
    return out;
}

TEST(WavWrite, HeaderFieldsAndExactSize) {
    // 2147483647 is the largest rate an int can hold; twice that, 4294967294, still fits the
    // unsigned 32-bit byte rate field.
    struct {
        int count;
        int rate;
    } cases[] = {{1, 22050}, {2, 16000}, {3, 1}, {1000, 48000}, {7, 2147483647}};
    kt_test::temp_dir dir;
    // The rows share one path, so each write replaces the file before it. The last one is shorter
    // than its predecessor, 58 bytes after 2044, and the exact size check would notice leftovers.
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " samples at " << c.rate);
        std::vector<float> samples(static_cast<size_t>(c.count), 0.25f);
        const std::string path = dir.file("out.wav");
        char err[256] = "untouched";
        ASSERT_EQ(qx_wav_write(path.c_str(), samples.data(), c.count, c.rate, err, sizeof err), 0) << err;
        EXPECT_STREQ(err, "untouched");
        const bytes f = kt_test::read_file(path);
        const uint32_t n = static_cast<uint32_t>(c.count);
        ASSERT_EQ(f.size(), 44u + 2u * n);
        EXPECT_EQ(memcmp(f.data(), "RIFF", 4), 0);
        // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36 plus the data. Three
        // samples make a file of 50 bytes with 42 here and 6 in the data chunk.
        EXPECT_EQ(get_u32(f, 4), 36u + 2u * n);
        EXPECT_EQ(memcmp(f.data() + 8, "WAVE", 4), 0);
        EXPECT_EQ(memcmp(f.data() + 12, "fmt ", 4), 0);
        EXPECT_EQ(get_u32(f, 16), 16u);
        EXPECT_EQ(get_u16(f, 20), 1u);
        EXPECT_EQ(get_u16(f, 22), 1u);
        EXPECT_EQ(get_u32(f, 24), static_cast<uint32_t>(c.rate));
        // Bytes per second: rate times one channel times two bytes.
        EXPECT_EQ(get_u32(f, 28), static_cast<uint32_t>(c.rate) * 2u);
        EXPECT_EQ(get_u16(f, 32), 2u);
        EXPECT_EQ(get_u16(f, 34), 16u);
        EXPECT_EQ(memcmp(f.data() + 36, "data", 4), 0);
        EXPECT_EQ(get_u32(f, 40), 2u * n);
        for (int16_t s : pcm_of(f)) EXPECT_EQ(s, 8191);  // 0.25 * 32767 = 8191.75, truncated
    }
}

TEST(WavWrite, ClippingAndTruncation) {
    // The value is limited to -1 to 1, multiplied by 32767 and cut toward zero: 0.5 gives 16383.5
    // and so 16383, 0.99999 gives 32766.67 and so 32766. 3.0e-5 is just under one step (0.98) and
    // becomes 0, 3.1e-5 just over (1.02) and becomes 1. NaN of either sign becomes 0, the
    // infinities the two limits.
    struct {
        float in;
        int16_t want;
    } cases[] = {
        {1.0f, 32767},      {-1.0f, -32767},    {0.5f, 16383},         {1.5f, 32767},
        {-1.5f, -32767},    {k_nan, 0},         {-k_nan, 0},           {0.0f, 0},
        {-0.0f, 0},         {k_inf, 32767},     {-k_inf, -32767},      {1e30f, 32767},
        {-0.5f, -16383},    {0.99999f, 32766},  {1.0000001f, 32767},   {-1.0000001f, -32767},
        {3.0e-5f, 0},       {-3.0e-5f, 0},      {3.1e-5f, 1},          {-3.1e-5f, -1},
        {0x1p-15f, 0},      {-0.999969482f, -32766},
    };
    std::vector<float> in;
    for (const auto &c : cases) in.push_back(c.in);
    kt_test::temp_dir dir;
    const std::string path = dir.file("clip.wav");
    ASSERT_EQ(qx_wav_write(path.c_str(), in.data(), static_cast<int>(in.size()), 22050, nullptr, 0), 0);
    const std::vector<int16_t> out = pcm_of(kt_test::read_file(path));
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], cases[i].want) << "input " << cases[i].in;
}

TEST(WavWrite, NeverWritesMinus32768) {
    std::vector<float> in;
    // nextafter moves to the neighbouring float, so no representable value between -1 and -0.9999
    // is left out, some 1700 of them. Going on to +1 would take millions of steps.
    for (float x = -1.0f; x <= 1.0f; x = std::nextafter(x, 2.0f)) {
        if (x > -0.9999f) break;  // the values next to -1 are the ones that could reach -32768
        in.push_back(x);
    }
    in.push_back(-1.0f);
    in.push_back(-2.0f);
    kt_test::temp_dir dir;
    const std::string path = dir.file("min.wav");
    ASSERT_EQ(qx_wav_write(path.c_str(), in.data(), static_cast<int>(in.size()), 8000, nullptr, 0), 0);
    // Scaling by 32767 gives -32767 at -1.0; a factor of 32768 would reach -32768 and fail here.
    for (int16_t s : pcm_of(kt_test::read_file(path))) EXPECT_GE(s, -32767);
}

TEST(WavWrite, TruncatesAnExistingFile) {
    kt_test::temp_dir dir;
    const std::string path = dir.file("old.wav");
    kt_test::write_file(path, bytes(5000, 0xAA));
    const float one = 0.5f;
    ASSERT_EQ(qx_wav_write(path.c_str(), &one, 1, 16000, nullptr, 0), 0);
    // 44 header bytes and one sample of 2. If the old file were not cut, its remaining bytes would
    // follow and the size would stay 5000.
    EXPECT_EQ(kt_test::read_file(path).size(), 46u);
}

TEST(WavWrite, InvalidArgumentsCreateNoFile) {
    // Only four samples exist, while two rows announce over two thousand million, so the count
    // must be refused before the array is read. The limit follows from the 32-bit size field: 36 +
    // 2 * 2147483629 = 4294967294 fits, one sample more gives 4294967296, which is 2^32 and does
    // not.
    const float samples[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    struct {
        const char *name;
        // A flag and not a path, because the path depends on the temporary folder made after the
        // table.
        bool null_path;
        const float *samples;
        int count;
        int rate;
        const char *message;
    } cases[] = {
        {"null path", true, samples, 4, 16000, "Invalid WAV write arguments"},
        {"null samples", false, nullptr, 4, 16000, "Invalid WAV write arguments"},
        {"count 0", false, samples, 0, 16000, "Invalid WAV write arguments"},
        {"count -1", false, samples, -1, 16000, "Invalid WAV write arguments"},
        {"count INT_MIN", false, samples, INT_MIN, 16000, "Invalid WAV write arguments"},
        {"rate 0", false, samples, 4, 0, "Invalid WAV write arguments"},
        {"rate -22050", false, samples, 4, -22050, "Invalid WAV write arguments"},
        {"rate INT_MIN", false, samples, 4, INT_MIN, "Invalid WAV write arguments"},
        // 36 + 2 * count must fit the 32-bit RIFF size: refused before anything is read or created.
        {"count 2147483630", false, samples, 2147483630, 16000,
         "Too many samples for a WAV file: 2147483630 (at most 2147483629)"},
        {"count INT_MAX", false, samples, INT_MAX, 16000,
         "Too many samples for a WAV file: 2147483647 (at most 2147483629)"},
    };
    kt_test::temp_dir dir;
    const std::string path = dir.file("never.wav");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char err[256] = "untouched";
        EXPECT_EQ(qx_wav_write(c.null_path ? nullptr : path.c_str(), c.samples, c.count, c.rate, err, sizeof err), -1);
        EXPECT_STREQ(err, c.message);
        EXPECT_FALSE(exists(path));
        // The same call without a message buffer: the refusal must not depend on having somewhere
        // to write the text.
        EXPECT_EQ(qx_wav_write(c.null_path ? nullptr : path.c_str(), c.samples, c.count, c.rate, nullptr, 0), -1);
        EXPECT_FALSE(exists(path));
    }
}

TEST(WavWrite, CreateFailureNamesThePath) {
    kt_test::temp_dir dir;
    const float one = 0.5f;
    // The folders no/such do not exist, and the writer does not create them.
    const std::string missing = dir.file("no/such/dir.wav");
    char err[256] = "";
    EXPECT_EQ(qx_wav_write(missing.c_str(), &one, 1, 16000, err, sizeof err), -1);
    EXPECT_EQ(std::string(err), "Failed to create output WAV file: " + missing);
    EXPECT_FALSE(exists(missing));
    // A directory cannot be opened for writing either.
    EXPECT_EQ(qx_wav_write(dir.path().c_str(), &one, 1, 16000, err, sizeof err), -1);
    EXPECT_EQ(std::string(err), "Failed to create output WAV file: " + dir.path());
    EXPECT_EQ(qx_wav_write(missing.c_str(), &one, 1, 16000, nullptr, 0), -1);
}

// /dev/full accepts the open and fails every write with ENOSPC: a small file fails when fclose
// flushes the stream's buffer, a large one already in fwrite. Both must be reported.
TEST(WavWrite, FullDiskIsReported) {
    // The device exists on Linux only; elsewhere the test is skipped and not failed.
    if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // The files would be 46, 244 and 400044 bytes. The first two fit a usual stdio buffer, so
    // their error first appears when the stream is closed; the third is larger than the buffer and
    // meets it while writing.
    for (int count : {1, 100, 200000}) {
        SCOPED_TRACE(count);
        std::vector<float> samples(static_cast<size_t>(count), 0.5f);
        char err[256] = "untouched";
        EXPECT_EQ(qx_wav_write("/dev/full", samples.data(), count, 22050, err, sizeof err), -1);
        EXPECT_STREQ(err, "Failed to write output WAV file: /dev/full: No space left on device");
        EXPECT_EQ(qx_wav_write("/dev/full", samples.data(), count, 22050, nullptr, 0), -1);
    }
}

// --- round trips -------------------------------------------------------------------------------

// Reading scales by 1/32768 and writing by 32767 with truncation: every non-zero sample moves one
// step toward zero. Checked for all 65536 values.
TEST(WavRoundTrip, MovesEverySampleOneStepTowardZero) {
    std::vector<int16_t> all;
    // The counter is an int because an int16_t could never exceed 32767 and the loop would not
    // end. The value s lands at index s + 32768, which the last checks rely on.
    for (int s = -32768; s <= 32767; ++s) all.push_back(static_cast<int16_t>(s));
    wav_files files;
    const std::string in = files.put(wav16(all, 1, 22050), "in.wav");
    qx_wav_t rec{};
    char err[256] = "";
    ASSERT_EQ(qx_wav_read(in.c_str(), &rec, err, sizeof err), 0) << err;
    ASSERT_EQ(rec.num_frames, 65536);
    const std::string out = files.file("out.wav");
    ASSERT_EQ(qx_wav_write(out.c_str(), rec.samples, rec.num_frames, rec.sample_rate, err, sizeof err), 0) << err;
    qx_wav_free(&rec);
    const bytes written = kt_test::read_file(out);
    EXPECT_EQ(get_u32(written, 24), 22050u);
    const std::vector<int16_t> back = pcm_of(written);
    ASSERT_EQ(back.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const int s = all[i];
        // A sample s comes back as s * 32767 / 32768, which is s minus s / 32768. For sizes below
        // 32768 that takes off less than one, and the truncation makes it a full step: 16384 gives
        // 16383.5 and so 16383, 1 gives 0.99997 and so 0. -32768 is read as -1.0 and written as
        // -32767 exactly.
        const int want = s > 0 ? s - 1 : s < 0 ? s + 1 : 0;
        ASSERT_EQ(back[i], want) << "input " << s;
    }
    // The documented clipping values.
    EXPECT_EQ(back[32767 + 32768], 32766);
    EXPECT_EQ(back[16384 + 32768], 16383);
    EXPECT_EQ(back[0], -32767);
}

TEST(WavRoundTrip, WrittenFileReadsBack) {
    kt_test::temp_dir dir;
    const std::string path = dir.file("rt.wav");
    const float in[] = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f};
    ASSERT_EQ(qx_wav_write(path.c_str(), in, 5, 44100, nullptr, 0), 0);
    read_outcome o = read_path(path);
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.rate, 44100);
    // Writing multiplies by 32767 and reading divides by 32768, so 1.0 returns as 32767 / 32768
    // and 0.5 as 16383 / 32768. Division by a power of two is exact for these integers, hence the
    // plain comparison.
    const float want[] = {0.0f, 16383.0f / 32768.0f, -16383.0f / 32768.0f, 32767.0f / 32768.0f, -32767.0f / 32768.0f};
    ASSERT_EQ(o.samples.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(o.samples[static_cast<size_t>(i)], want[i]);
}

// Different files on different threads at the same time: no shared state.
TEST(WavConcurrency, ThreadsReadAndWriteDifferentFiles) {
    kt_test::temp_dir dir;
    std::vector<std::thread> threads;
    // One slot for each thread, so no two threads write the same int and no lock is needed. The
    // checks on the counts run in the main thread after the joins.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while earlier threads are running.
        // dir and failures are captured by reference and outlive the threads, which are joined
        // below.
        threads.emplace_back([&, t] {
            const std::string path = dir.file("t" + std::to_string(t) + ".wav");
            std::vector<float> in(4000, static_cast<float>(t) / 8.0f);
            // The 16-bit value the writer should produce for this thread, with the same scaling
            // and truncation: thread 4 uses 0.5, so 16383, and expects 16383 / 32768 when reading
            // back.
            const int written = static_cast<int>(in[0] * 32767.0f);
            for (int k = 0; k < 20; ++k) {
                qx_wav_t rec{};
                // The order of the conditions matters: rec is examined only after the write and
                // the read both succeeded. Level and rate differ from thread to thread, so samples
                // or a header taken from another thread's file would be counted as a failure.
                if (qx_wav_write(path.c_str(), in.data(), 4000, 16000 + t, nullptr, 0) != 0 ||
                    qx_wav_read(path.c_str(), &rec, nullptr, 0) != 0 || rec.num_frames != 4000 ||
                    rec.sample_rate != 16000 + t || rec.samples[3999] != static_cast<float>(written) * 0x1p-15f)
                    ++failures[static_cast<size_t>(t)];
                // rec starts out empty, so this call is harmless when the write failed and no read
                // took place.
                qx_wav_free(&rec);
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
}

// --- bad input never crashes ---------------------------------------------------------------------

namespace {

// What any read must satisfy, whatever the bytes.
void check_any_read(const std::string &path, size_t file_size, read_outcome *out = nullptr) {
    char err[256];
    // The buffer is filled with bytes that are not zero, so the memchr below proves that the
    // reader itself ended its message; strlen may run only after that.
    memset(err, 0x7F, sizeof err);
    qx_wav_t rec = sentinel_record();
    const int rc = qx_wav_read(path.c_str(), &rec, err, sizeof err);
    // The ASSERT macros leave just this function, which has to be void for them. The callers wrap
    // the call in ASSERT_NO_FATAL_FAILURE so that their loops stop too.
    ASSERT_TRUE(rc == 0 || rc == -1);
    if (rc == 0) {
        ASSERT_NE(rec.samples, nullptr);
        ASSERT_NE(rec.samples, g_sentinel_samples);
        ASSERT_GE(rec.num_frames, 0);
        // The smallest frame is one 16-bit sample of 2 bytes, so more frames than half the file
        // size would mean that samples were made up from a declared size.
        ASSERT_LE(static_cast<size_t>(rec.num_frames), file_size / 2);
        // volatile keeps the compiler from dropping the loop, whose result is not used. Touching
        // each element lets a sanitizer or a crash show an array shorter than num_frames.
        volatile float sink = 0.0f;
        for (int i = 0; i < rec.num_frames; ++i) sink = sink + rec.samples[i];  // every element readable
        (void)sink;
    } else {
        ASSERT_EQ(rec.samples, nullptr);
        ASSERT_EQ(rec.num_frames, 0);
        ASSERT_EQ(rec.sample_rate, 0);
        ASSERT_NE(memchr(err, '\0', sizeof err), nullptr);
        ASSERT_GT(strlen(err), 0u);
    }
    if (out) {
        out->rc = rc;
        // After a success err still holds the fill bytes without a terminator, so it must not be
        // read as a string.
        out->err = rc == 0 ? "" : err;
        out->frames = rec.num_frames;
    }
    if (rc == 0) qx_wav_free(&rec);
}

// Small valid files that cover the sample formats, several channels, extra chunks and a repeated
// fmt chunk. The first has to remain the plain mono 16-bit file, because EveryPrefixOfValidFiles
// counts on its 44-byte header.
std::vector<bytes> seed_files() {
    return {
        wav16({16384, -16384, 32767, -32768, 1, 2, 3}),
        wav16({100, 200, 300, 400}, 2, 44100),
        wav(1, 2, 48000, 24, {0, 0, 0x40, 0xFF, 0xFF, 0x7F, 0, 0, 0x80, 1, 2, 3}),
        wav(1, 1, 96000, 32, pcm32({2147483647, -5, 77})),
        wav(3, 3, 22050, 32, float32({1.0f, 2.0f, 3.0f, -1.0f, 0.5f, 0.25f})),
        riff({chunk("LIST", {'I', 'N', 'F', 'O', 'x'}), fmt_with_extension(1, 16, {0, 0}), chunk("junk", {9}),
              chunk("data", pcm16({5, 6, 7}))}),
        riff({fmt_chunk(1, 2, 8000, 24), fmt_chunk(3, 1, 16000, 32), chunk("data", float32({0.5f})),
              chunk("LIST", {1, 2})}),
    };
}

}  // namespace

// Every prefix of valid files: a prefix that ends inside the data returns its complete frames.
TEST(WavFuzz, EveryPrefixOfValidFiles) {
    wav_files files;
    const std::vector<bytes> seeds = seed_files();
    for (size_t s = 0; s < seeds.size(); ++s) {
        const bytes &full = seeds[s];
        // Runs up to and including the full size, so the uncut file is read as well, and starts
        // with an empty one.
        for (size_t n = 0; n <= full.size(); ++n) {
            SCOPED_TRACE(::testing::Message() << "seed " << s << ", prefix " << n);
            const bytes prefix(full.begin(), full.begin() + static_cast<long>(n));
            const std::string path = files.put(prefix);
            read_outcome o;
            ASSERT_NO_FATAL_FAILURE(check_any_read(path, n, &o));
            // Twelve bytes make up the RIFF/WAVE header; any shorter prefix has to fail there,
            // whichever seed it comes from.
            if (n < 12) {
                EXPECT_EQ(o.err, "Failed to read RIFF header");
            }
        }
    }
    // The canonical mono 16-bit file: 44 bytes of header, then 2 bytes a frame.
    const bytes &mono = seeds[0];
    // From 44 bytes on the header is complete and the read succeeds, even with no sample present.
    // With n = 47 there are 3 data bytes: (47 - 44) / 2 = 1 frame, and the odd byte is dropped.
    // The whole file of 58 bytes gives 7.
    for (size_t n = 44; n <= mono.size(); ++n) {
        read_outcome o;
        const std::string path = files.put(bytes(mono.begin(), mono.begin() + static_cast<long>(n)));
        ASSERT_NO_FATAL_FAILURE(check_any_read(path, n, &o));
        EXPECT_EQ(o.rc, 0) << n;
        EXPECT_EQ(o.frames, static_cast<int>((n - 44) / 2)) << n;
    }
}

// Seeded random mutations of valid files: flipped, replaced, inserted and removed bytes, sizes
// set to extremes, and the file cut at random.
TEST(WavFuzz, SeededRandomMutations) {
    wav_files files;
    const std::vector<bytes> seeds = seed_files();
    // A fixed seed gives the same files on each run, so an iteration number in a failure can be
    // run again. The standard fixes the output of mt19937 but not that of its distributions, and
    // the code here takes plain remainders.
    std::mt19937 rng(20240603u);
    // Values around the smallest fmt size of 16, around the change of sign in 32 bits, and at the
    // top of the unsigned range, where adding a pad byte or a header would wrap around.
    const uint32_t extremes[] = {0u, 1u, 15u, 16u, 17u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    int successes = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        bytes b = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        // Erasing or cutting can leave nothing, and the remainder by a size of 0 on the next line
        // would be undefined, so the edits stop there.
        for (int e = 0; e < edits && !b.empty(); ++e) {
            const size_t at = rng() % b.size();
            switch (rng() % 6) {
                case 0: b[at] = static_cast<uint8_t>(b[at] ^ (1u << (rng() % 8))); break;
                case 1: b[at] = static_cast<uint8_t>(rng()); break;
                case 2: b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
                case 3: b.erase(b.begin() + static_cast<long>(at)); break;
                case 4:
                    // Four bytes must be left from this position, otherwise the edit is dropped.
                    // The position is random, so it hits size fields, other header fields or
                    // samples alike.
                    if (at + 4 <= b.size()) {
                        const uint32_t v = extremes[rng() % (sizeof extremes / sizeof extremes[0])];
                        // Lowest byte first, as in the file: 0x80000000 is stored as 00 00 00 80.
                        for (int k = 0; k < 4; ++k) b[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
                    }
                    break;
                // Cuts the file at this position; with at = 0 it becomes empty, which is a valid
                // input for the check.
                default: b.resize(at); break;
            }
        }
        SCOPED_TRACE(::testing::Message() << "iteration " << iter);
        const std::string path = files.put(b);
        read_outcome o;
        ASSERT_NO_FATAL_FAILURE(check_any_read(path, b.size(), &o));
        if (o.rc == 0) ++successes;
    }
    // The mutations must leave enough files readable to exercise the conversion too.
    EXPECT_GT(successes, 200);
}

TEST(WavFuzz, RandomByteStrings) {
    wav_files files;
    std::mt19937 rng(7u);
    for (int iter = 0; iter < 1000; ++iter) {
        // Lengths run from 0 to 127, so some strings are too short even for the header.
        bytes b(rng() % 128);
        for (auto &x : b) x = static_cast<uint8_t>(rng());
        // Without the two marks nearly all random strings would be refused at the header and the
        // chunk walk would hardly run. Bytes 4 to 7, the RIFF size, stay random, as the reader
        // does not examine them.
        if (iter % 2 == 0 && b.size() >= 12) {  // half of them pass the RIFF/WAVE test
            memcpy(b.data(), "RIFF", 4);
            memcpy(b.data() + 8, "WAVE", 4);
        }
        SCOPED_TRACE(::testing::Message() << "iteration " << iter);
        const std::string path = files.put(b);
        // Success or failure is left open here; what counts is that the result keeps to the rules
        // in check_any_read.
        ASSERT_NO_FATAL_FAILURE(check_any_read(path, b.size()));
    }
}
