/*
 * Implements the helpers the tests use to set up files and model folders, call the library and
 * check what it leaves behind. File helpers throw when they cannot set up or parse something,
 * while the checking helpers record gtest expectations and carry on, so a caller still gets a
 * value back after a failure. The failure checkers share one pattern: they plant known values in
 * the library's process state, take a descriptor count, make the call, and compare everything
 * afterwards. The stream readers poll the library until it runs dry, or until enough samples or a
 * deadline arrive.
 */
#include "testutil.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "kaltrane.h"
#include "reply.h"
#include "sizes.h"
#include "voices.h"
#include "wav.h"
#include "wav_fixture.h"

using namespace kt;

namespace kt_test {

std::string error_text() { return kaltrane_last_error(); }

uint32_t bits_of(float f) {
    uint32_t u;
    // Copying the bytes is the defined way to see the bits; reading the float through a uint32_t
    // pointer would break the aliasing rules.
    memcpy(&u, &f, sizeof u);
    return u;
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

temp_dir::temp_dir() {
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the folder would be created directly under the
    // root.
    std::string templ = std::string(base && base[0] ? base : "/tmp") + "/kaltrane-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    // mkdtemp replaces the X's in place, so it needs a writable, terminated buffer, which then
    // holds the real name.
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing; an exception leaving a
    // destructor would end the test program.
    std::filesystem::remove_all(path_, ec);
}

std::string test_model(const std::string &name) { return std::string(KT_TEST_MODELS_DIR) + "/" + name; }

void make_models_dir(const std::string &dir, const std::string &converter, const std::string &speaker) {
    std::filesystem::create_directories(dir);
    // An existing dir is accepted, but create_symlink throws if the link is already there, so a
    // folder can be given each model once.
    if (!converter.empty())
        std::filesystem::create_symlink(test_model(converter), dir + "/openvoice_converter.onnx");
    if (!speaker.empty())
        std::filesystem::create_symlink(test_model(speaker), dir + "/openvoice_speaker.onnx");
}

::testing::AssertionResult init_with_models(const std::string &dir, const std::string &converter,
                                            const std::string &speaker) {
    make_models_dir(dir, converter, speaker);
    if (kaltrane_init(dir.c_str(), nullptr) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "kaltrane_init failed: " << error_text();
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path);
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        fclose(f);
        throw std::runtime_error("cannot write " + path);
    }
    // Buffered bytes may reach the disk only here, so a full disk can show up as a failed close
    // after every fwrite succeeded.
    if (fclose(f) != 0) throw std::runtime_error("cannot close " + path);
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    // A file that cannot be opened and an empty file both give an empty vector; use exists() to
    // tell them apart.
    if (!f) return bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    return bytes;
}

std::vector<uint8_t> voice_bytes(const std::vector<float> &values, size_t extra_bytes) {
    // The fill value survives only in the padding: 256 values with 2 extra bytes give 1026 bytes,
    // the last two 0xAB.
    std::vector<uint8_t> bytes(values.size() * 4 + extra_bytes, 0xAB);
    memcpy(bytes.data(), values.data(), values.size() * 4);  // this machine is little-endian
    return bytes;
}

void write_wav16(const std::string &path, const std::vector<int16_t> &samples, int channels, int rate) {
    write_file(path, wav_fixture::wav16(samples, static_cast<unsigned>(channels), static_cast<uint32_t>(rate)));
}

std::string noise_wav(const temp_dir &dir, int samples, int rate, int channels) {
    // The channel count is not part of the name, so a mono and a stereo file of equal length and
    // rate in one dir share a path, and the later one replaces the earlier.
    const std::string path = dir.file("in-" + std::to_string(samples) + "-" + std::to_string(rate) + ".wav");
    write_wav16(path, noise16(static_cast<size_t>(samples) * static_cast<size_t>(channels), 3000), channels, rate);
    return path;
}

std::vector<int16_t> read_wav16(const std::string &path, int *rate) {
    qx_wav_t wav{};
    char err[256];
    if (qx_wav_read(path.c_str(), &wav, err, sizeof err) != 0) throw std::runtime_error(err);
    std::vector<int16_t> out(static_cast<size_t>(wav.num_frames));
    for (int i = 0; i < wav.num_frames; ++i) out[i] = static_cast<int16_t>(wav.samples[i] * 32768.0f);
    if (rate) *rate = wav.sample_rate;
    qx_wav_free(&wav);
    return out;
}

// The cast truncates toward zero: 0.5 becomes 16383.5, then 16383, and -1.5 is clipped to -32767,
// so -32768 is never produced.
int16_t as_written(float x) { return static_cast<int16_t>(x > 1.0f ? 32767 : x < -1.0f ? -32767 : x * 32767.0f); }

std::vector<int16_t> written(const float *values, size_t count) {
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = as_written(values[i]);
    return out;
}

std::vector<int16_t> echoed_target(const std::string &path) {
    const std::vector<int16_t> s = read_wav16(path);
    if (s.size() != 519u) {
        ADD_FAILURE() << path << " holds " << s.size() << " samples, not the echo converter's 519";
        return {};
    }
    // Samples 263 to 518 are the 256 wanted; the length check above keeps this range inside the
    // vector.
    return std::vector<int16_t>(s.begin() + 263, s.end());
}

std::vector<int16_t> noise16(size_t count, int peak, unsigned seed) {
    // The generator starts afresh on each call, so equal count, peak and seed give equal samples;
    // pass another seed for a different signal.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-peak, peak);
    std::vector<int16_t> out(count);
    for (auto &s : out) s = static_cast<int16_t>(dist(rng));
    return out;
}

std::vector<int16_t> in_child(const std::function<std::vector<int16_t>()> &fn) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // A gtest failure inside fn is recorded only in the child's copy of the test state, so fn
        // should return what needs checking and leave the assertions to the parent.
        const std::vector<int16_t> out = fn();
        const char *p = reinterpret_cast<const char *>(out.data());
        size_t left = out.size() * sizeof(int16_t);
        while (left > 0) {
            const ssize_t n = ::write(fds[1], p, left);
            if (n <= 0) _exit(1);
            p += n;
            left -= static_cast<size_t>(n);
        }
        // _exit skips the exit handlers and static destructors inherited from the parent, and does
        // not flush its copied stdio buffers a second time.
        _exit(0);
    }
    // The parent must drop its own write end first: read reports end of file only when no writer
    // is left.
    close(fds[1]);
    std::string bytes;
    char buf[4096];
    // Reading comes before waitpid because a pipe holds a limited amount; a child with more to
    // send would block in write while the parent waited for it to exit.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<int16_t> out(bytes.size() / sizeof(int16_t));
    memcpy(out.data(), bytes.data(), out.size() * sizeof(int16_t));
    return out;
}

std::vector<int16_t> drain_output() {
    std::vector<int16_t> got;
    int16_t buf[4096];
    // Starting count at 1 lets the first read happen; the loop ends at the first read that
    // delivers nothing.
    for (int count = 1; count > 0;) {
        EXPECT_EQ(kaltrane_rt_read(buf, 4096, &count), 0);
        got.insert(got.end(), buf, buf + count);
    }
    return got;
}

std::vector<int16_t> read_until(size_t count, size_t max_read) {
    std::vector<int16_t> got;
    std::vector<int16_t> buf(max_read);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
        int n = 0;
        // Capping by what is still missing keeps the total exact: for 10000 samples and full reads
        // of 4096, the last request is 1808.
        const int want = static_cast<int>(std::min(max_read, count - got.size()));
        if (kaltrane_rt_read(buf.data(), want, &n) != 0) {
            ADD_FAILURE() << "kaltrane_rt_read refused: " << error_text();
            break;
        }
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    return got;
}

int count_proc_entries(const char *name) {
    const std::string path = std::string("/proc/self/") + name;
    DIR *dir = opendir(path.c_str());
    if (!dir) return -1;
    int n = 0;
    while (const dirent *e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    // That descriptor is listed while the folder is being read, hence the subtraction for "fd"
    // alone. A folder that cannot be opened gives -1 above.
    return n - (strcmp(name, "fd") == 0 ? 1 : 0);  // the descriptor opendir itself holds
}

int settled_thread_count(int expected) {
    int n = count_proc_entries("task");
    for (int waited_ms = 0; waited_ms < 1000 && n > expected; ++waited_ms) {
        usleep(1000);
        n = count_proc_entries("task");
    }
    return n;
}

int record_progress(double fraction, void *user) {
    auto *log = static_cast<progress_log *>(user);
    log->fractions.push_back(fraction);
    // The fraction is stored first, so the size is this call's number from 1: with cancel_at 3 the
    // third call returns 1, and 0 never matches.
    return log->fractions.size() == log->cancel_at ? 1 : 0;
}

// Null or malformed text leaves doc_ null; yyjson's accessors and its free function accept null,
// so lookups then yield null values and no crash.
json::json(const char *text) : doc_(text ? yyjson_read(text, strlen(text), 0) : nullptr) {}

json::~json() { yyjson_doc_free(doc_); }

std::vector<std::string> json::keys() const {
    std::vector<std::string> out;
    yyjson_obj_iter it;
    yyjson_obj_iter_init(root(), &it);
    for (yyjson_val *k; (k = yyjson_obj_iter_next(&it));) out.emplace_back(yyjson_get_str(k));
    return out;
}

int64_t int_member(const std::string &reply, const char *key) {
    json j(reply.c_str());
    EXPECT_TRUE(yyjson_is_int(j.get(key))) << key << " in " << reply;
    // The expectation above does not stop the function; a missing or non-integer member comes back
    // as 0.
    return yyjson_get_sint(j.get(key));
}

expected_error label(const char *text) { return {text, true}; }

::testing::AssertionResult error_is(const expected_error &want) {
    const std::string got = error_text();
    // rfind from position 0 tests for a prefix only. A label must also be followed by something:
    // "Run Converter: " alone fails, "Run Converter: bad shape" passes.
    if (want.label ? got.rfind(want.text, 0) == 0 && got.size() > want.text.size() : got == want.text)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "last error [" << got << "], wanted " << (want.label ? "label " : "") << "["
                                         << want.text << "]";
}

void expect_convert_failure(const std::string &in, const std::string &out, const expected_error &want) {
    const int fds = count_proc_entries("fd");
    // A known text in the buffer makes any write by the failing call visible, even if no reply is
    // handed out.
    strcpy(reply_buffer(), "previous");
    const char *reply = "untouched";
    EXPECT_EQ(kaltrane_convert_file(in.c_str(), out.c_str(), "deep", &reply), -1);
    EXPECT_TRUE(error_is(want));
    EXPECT_STREQ(reply, "untouched");
    EXPECT_STREQ(reply_buffer(), "previous");
    EXPECT_EQ(count_proc_entries("fd"), fds);
}

static std::vector<float> custom_voice() { return std::vector<float>(g_custom_emb, g_custom_emb + EMBEDDING_DIM); }

void expect_clone_failure(const std::string &clip, const expected_error &want) {
    // Each element gets its own value (0.25, 1.25, 2.25 and so on), so a partial or shifted
    // overwrite shows in the comparison. The planted voice and its loaded flag stay set after
    // return.
    for (int i = 0; i < EMBEDDING_DIM; ++i) g_custom_emb[i] = 0.25f + static_cast<float>(i);
    g_custom_loaded = 1;
    const std::vector<float> before = custom_voice();
    const int fds = count_proc_entries("fd");
    strcpy(reply_buffer(), "previous");
    const char *reply = "untouched";
    EXPECT_EQ(kaltrane_load_voice(clip.c_str(), &reply), -1);
    EXPECT_TRUE(error_is(want));
    EXPECT_STREQ(reply, "untouched");
    EXPECT_STREQ(reply_buffer(), "previous");
    EXPECT_EQ(custom_voice(), before);
    EXPECT_EQ(g_custom_loaded, 1);
    EXPECT_EQ(count_proc_entries("fd"), fds);
}

double convert_ok(const std::string &in, const std::string &out) {
    const char *reply = nullptr;
    EXPECT_EQ(kaltrane_convert_file(in.c_str(), out.c_str(), "deep", &reply), 0) << error_text();
    if (!reply) return -1.0;
    json j(reply);
    // yyjson_get_real gives 0 for a number written as an integer, so the report must spell the
    // duration as 2.0, not 2.
    return yyjson_get_real(j.get("duration_s"));
}

std::pair<double, double> clone_ok(const std::string &clip) {
    const char *reply = nullptr;
    EXPECT_EQ(kaltrane_load_voice(clip.c_str(), &reply), 0) << error_text();
    // No reply gives -1 for both numbers, after the expectation above has already recorded a
    // failed call.
    if (!reply) return {-1.0, -1.0};
    EXPECT_EQ(g_custom_loaded, 1);
    json j(reply);
    return {yyjson_get_real(j.get("reference_s")), yyjson_get_real(j.get("reference_rate"))};
}

}  // namespace kt_test
