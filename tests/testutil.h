// Helpers shared by the tests: temporary folders, model folders assembled from the generated
// test models, files of bytes, the stream's output read back, and JSON replies taken apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <yyjson.h>

namespace kt_test {

// The library's last error, as a string to compare and to print beside a failed assertion.
std::string error_text();
// A float's bit pattern: comparisons that must be exact, NaN and -0.0 included.
uint32_t bits_of(float f);
// Whether anything is at path, a dangling symbolic link included.
bool exists(const std::string &path);

// Names the cases of a value-parameterised test after the `name` field of its table's rows.
struct case_name {
    template <typename Info>
    std::string operator()(const Info &info) const {
        return info.param.name;
    }
};

// A fresh folder under the system's temporary directory, removed with its contents.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Path of one generated test model (e.g. "converter_echo.onnx") or folder ("observe").
std::string test_model(const std::string &name);

// Fills dir with "openvoice_converter.onnx" and "openvoice_speaker.onnx" linked to the named
// test models (an empty name leaves that file out).
void make_models_dir(const std::string &dir, const std::string &converter, const std::string &speaker);
// make_models_dir, then kaltrane_init on dir (no reply): a failure names the library's message.
::testing::AssertionResult init_with_models(const std::string &dir, const std::string &converter,
                                            const std::string &speaker);

void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> read_file(const std::string &path);
// 256 little-endian float32 values, as a voice file holds them, optionally padded.
std::vector<uint8_t> voice_bytes(const std::vector<float> &values, size_t extra_bytes = 0);

// A 16-bit PCM WAV file; samples are interleaved when channels > 1.
void write_wav16(const std::string &path, const std::vector<int16_t> &samples, int channels, int rate);
// A 16-bit WAV file of noise (peak 3000) in dir, named after its length and rate: samples frames
// of channels samples each. Hands back its path.
std::string noise_wav(const temp_dir &dir, int samples, int rate, int channels = 1);
// The samples of a 16-bit PCM WAV file and its rate (through the library's own reader).
std::vector<int16_t> read_wav16(const std::string &path, int *rate = nullptr);
// A float as the library writes it into 16-bit PCM: times 32767, truncated, clipped at +-32767.
int16_t as_written(float x);
// count values as as_written leaves them.
std::vector<int16_t> written(const float *values, size_t count);
// The target embedding that reached the echo converter (converter_echo.onnx), read back from
// the file it wrote: the last 256 of its 519 samples; empty, with a failure, for another length.
std::vector<int16_t> echoed_target(const std::string &path);
// Deterministic noise of the given peak amplitude.
std::vector<int16_t> noise16(size_t count, int peak, unsigned seed = 1);

// Whether pred() comes true within a minute, asked every millisecond: waits for the stream's
// worker without depending on how fast the machine is.
template <class Pred>
bool eventually(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs fn in a forked child and hands back the samples it returned; the parent's state (the
// library's process-wide state included) is untouched.
std::vector<int16_t> in_child(const std::function<std::vector<int16_t>()> &fn);
// Everything the stream's output ring holds; with no stream running, reads never wait.
std::vector<int16_t> drain_output();
// Reads the running stream's output, at most max_read samples a call, until count samples have
// come (never more) or a minute has passed: a fault shows as a short result, not a hang.
std::vector<int16_t> read_until(size_t count, size_t max_read = 4096);
// Entries of a folder of /proc/self: "fd" counts open descriptors, "task" threads.
int count_proc_entries(const char *name);
// The process's thread count once it has settled at or below expected (waiting up to 1 s): a
// joined thread can stay listed for a moment while the kernel finishes its exit. Below is no
// leak: a thread of the runtime or the sanitizer that was there when expected was counted may
// have ended since (seen once on a loaded machine).
int settled_thread_count(int expected);

// What a conversion's progress callback was told; the call numbered cancel_at (from 1) asks to
// stop, none when it is 0.
struct progress_log {
    std::vector<double> fractions;
    size_t cancel_at = 0;
};
// The progress callback of kaltrane_convert_file_ex, recording into the progress_log at user.
int record_progress(double fraction, void *user);

// A parsed JSON reply; the root must be an object.
class json {
public:
    explicit json(const char *text);
    ~json();
    json(const json &) = delete;
    json &operator=(const json &) = delete;
    yyjson_val *root() const { return yyjson_doc_get_root(doc_); }
    yyjson_val *get(const char *key) const { return yyjson_obj_get(root(), key); }
    std::vector<std::string> keys() const;
    bool ok() const { return doc_ != nullptr && yyjson_is_obj(root()); }

private:
    yyjson_doc *doc_;
};
// The integer member key of a JSON reply; a failure names the reply when it holds no such integer.
int64_t int_member(const std::string &reply, const char *key);

// What a failure must leave in the last-error text: exactly `text`, or, for a label such as
// "Run Converter: ", the label followed by the runtime's own words.
struct expected_error {
    expected_error(const char *t, bool is_label = false) : text(t), label(is_label) {}
    expected_error(std::string t) : text(std::move(t)) {}
    std::string text;
    bool label = false;
};
expected_error label(const char *text);
::testing::AssertionResult error_is(const expected_error &want);

// A conversion of in to out (voice "deep") that must fail with want, hand out no reply, leave
// this thread's reply buffer as it was and close every descriptor it opened.
void expect_convert_failure(const std::string &in, const std::string &out, const expected_error &want);
// A clone of clip that must fail with want and keep the custom voice that was there (one that
// this function puts in place, standing for an earlier clone).
void expect_clone_failure(const std::string &clip, const expected_error &want);
// A conversion (voice "deep") that must succeed; its report's "duration_s", -1 without one.
double convert_ok(const std::string &in, const std::string &out);
// A clone that must succeed; its report's "reference_s" and "reference_rate".
std::pair<double, double> clone_ok(const std::string &clip);

// Sets a variable for as long as it lives and puts its value back after, also when an assertion
// leaves the test early.
template <class T> class scoped_value {
public:
    scoped_value(T &ref, T value) : ref_(ref), saved_(ref) { ref_ = value; }
    ~scoped_value() { ref_ = saved_; }
    scoped_value(const scoped_value &) = delete;
    scoped_value &operator=(const scoped_value &) = delete;

private:
    T &ref_;
    T saved_;
};

}  // namespace kt_test
