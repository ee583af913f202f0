/*
 * Gives the subcommands their common ground: default folders, messages, number formatting,
 * command-line checks and the library's lifetime. A library object initialises the library in its
 * constructor, keeps its own copy of the reply for later questions, and cleans up in its
 * destructor. The option functions bind command-line flags to the caller's variables, which are
 * filled at parsing and afterwards turned into JSON members for the library. Errors and warnings
 * go to stderr and report rows to stdout, so the two can be redirected apart.
 */
#include "tool_common.h"

#include <limits.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "kaltrane.h"

namespace kt_tool {

namespace {

namespace fs = std::filesystem;

// The folder of this binary, or empty when /proc cannot tell.
fs::path own_folder() {
    char exe[PATH_MAX];
    // readlink does not end the text with a null byte, so one byte of the buffer is held back for
    // the terminator written below.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    exe[n] = '\0';
    return fs::path(exe).parent_path();
}

// An installed tool lies in PREFIX/bin, beside PREFIX/share/kaltrane; a built one in tools/.
bool installed(const fs::path &folder) { return fs::exists(folder.parent_path() / "share" / "kaltrane"); }

}  // namespace

// An empty KALTRANE_MODELS counts as unset. A binary in /usr/bin with /usr/share/kaltrane present
// gives /usr/share/kaltrane/models; one in build/tools gives build/demo/models. When the binary's
// folder is unknown, the result is relative to the working directory.
std::string default_models_dir() {
    if (const char *env = getenv("KALTRANE_MODELS"); env && env[0]) return env;
    const fs::path folder = own_folder();
    if (folder.empty()) return "models";
    // The folder name is tested too, so that a binary in tools/ keeps to its own tree's demo
    // models even if a share/kaltrane lies beside that folder.
    if (folder.filename() != "tools" && installed(folder))
        return (folder.parent_path() / "share" / "kaltrane" / "models").string();
    return (folder.parent_path() / "demo" / "models").string();
}

std::string default_voices_dir() {
    // The data home must be absolute; a relative one is ignored, as the XDG rules ask.
    if (const char *xdg = getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::string(xdg) + "/kaltrane/voices";
    const char *home = getenv("HOME");
    // Without a usable HOME the password database is asked, and "/" is the last resort. pw_dir
    // points into storage that a later getpwuid call may overwrite; it is copied into the returned
    // string before that can happen.
    if (!home || !home[0]) {
        const passwd *pw = getpwuid(getuid());
        home = pw && pw->pw_dir ? pw->pw_dir : "/";
    }
    return std::string(home) + "/.local/share/kaltrane/voices";
}

// Returns the exit status so that a caller can print and leave in one statement.
int fail(const std::string &message) {
    fprintf(stderr, "kaltrane: %s\n", message.c_str());
    return EXIT_FAILURE;
}

int fail_library() { return fail(kaltrane_last_error()); }

int usage(const std::string &message) {
    fprintf(stderr, "kaltrane: %s\nRun with --help for more information.\n", message.c_str());
    return EXIT_USAGE;
}

void warn(const std::string &message) { fprintf(stderr, "kaltrane: warning: %s\n", message.c_str()); }

// The hint is chosen from the library's message alone, before the path is put in front, so words
// in a file name added here cannot trigger it.
std::string about(const std::string &path, const std::string &message, int code) {
    const std::string named = message.find(path) == std::string::npos ? path + ": " + message : message;
    return named + (code == KALTRANE_ERR_UNSUPPORTED_FORMAT ? not_wav_hint(message) : "");
}

std::string non_wav_output(const std::string &path) {
    static const char *const other[] = {".mp3", ".flac", ".ogg", ".oga", ".opus", ".m4a", ".aac", ".aif", ".aiff",
                                        ".wma", ".mp4", ".webm", ".mka"};
    // Only the last extension counts, in either case of letters: "a.MP3" is refused, while
    // "a.mp3.wav" and a name without an extension pass.
    const std::string ext = fs::path(path).extension().string();
    for (const char *e : other)
        if (strcasecmp(ext.c_str(), e) == 0)
            return path + ": the tool writes WAV files only; name the output .wav (then, for example, ffmpeg -i OUT.wav " +
                   path + ")";
    return "";
}

std::string same_file_output(const std::string &in, const std::string &out, bool in_place) {
    std::error_code ec;
    // An output that does not exist yet cannot be the input, so existence is tested first.
    // equivalent compares the files themselves and not their names, which catches links. With the
    // error code given, a failed lookup does not throw but counts as "not the same".
    if (in_place || !fs::exists(out, ec) || !fs::equivalent(in, out, ec)) return "";
    return out + " is the input itself: writing it would replace the recording (add --in-place if that is what you want)";
}

std::string not_wav_hint(const std::string &message) {
    // The words decide, not a code: KALTRANE_ERR_UNSUPPORTED_FORMAT, the kind of every refusal
    // of a file's content, also covers a WAV file of a kind or rate that is not taken and a
    // damaged header, for which making "a WAV file of it" would not help. The readers refuse a
    // file that is neither RIFF/WAVE nor another format read here with the fixed words of the
    // strict reader's refusal, "Not a valid RIFF/WAVE file", after which the tolerant one says
    // what else it tried.
    if (message.find("Not a valid RIFF/WAVE file") == std::string::npos) return "";
    return " (for audio in another format, make a WAV file of it first: sox IN OUT.wav, or ffmpeg -i IN OUT.wav)";
}

std::string join(const std::vector<std::string> &items) {
    std::string out;
    for (const auto &s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
}

// The format goes to snprintf unchecked, so it must consume exactly one double. Text beyond 63
// characters is cut.
std::string number_text(const char *format, double value) {
    char buf[64];
    snprintf(buf, sizeof buf, format, value);
    return buf;
}

std::string seconds(double s) { return number_text("%.2f s", s); }

std::string duration(double ms) {
    char buf[64];
    // 999.5 gives "999.5 ms" and 1500 gives "1.50 s".
    if (ms < 1000.0) snprintf(buf, sizeof buf, "%.1f ms", ms);
    else snprintf(buf, sizeof buf, "%.2f s", ms / 1000.0);
    return buf;
}

std::string realtime_factor(double rtf) {
    char buf[96];
    // The factor is processing time per time of audio: 0.25 gives "0.250 (4.0x faster than real
    // time)". The test above zero also keeps the division from meeting 0.
    if (rtf > 0.0 && rtf < 1.0) snprintf(buf, sizeof buf, "%.3f (%.1fx faster than real time)", rtf, 1.0 / rtf);
    else snprintf(buf, sizeof buf, "%.3f", rtf);
    return buf;
}

void row(const char *label, const std::string &value) { printf("  %-11s %s\n", label, value.c_str()); }

std::string channels_text(int channels) {
    return channels == 1 ? "mono" : channels == 2 ? "stereo" : std::to_string(channels) + " channels";
}

json_object stream_init_options(bool int8) {
    json_object options;
    options.add_text("threads", "auto").add_bool("spinning", false);
    if (int8) options.add_text("precision", "int8");
    return options;
}

// init_options is taken by value, so the voices folder is added to this object's own copy and not
// to the caller's.
library::library(const global_options &options, json_object init_options) : models_(options.models) {
    const char *reply = nullptr;
    const std::string settings =
        init_options.add_text("voices_dir", options.voices.empty() ? default_voices_dir() : options.voices).text();
    ok_ = kaltrane_init_ex(models_.c_str(), settings.c_str(), &reply) == 0;
    if (ok_) {
        // The reply text belongs to the library, so it is copied before anything else is called,
        // and the document is parsed from the copy.
        info_text_ = reply ? reply : "";
        info_ = json_doc(info_text_);
        for (const auto &skipped : reply_texts(info(), "skipped_voices")) warn("saved voice skipped: " + skipped);
        const auto listed = reply_texts(info(), "skipped_voices").size();
        // The reply may name fewer files than it counts: with 10 listed and a count of 14, the
        // last warning speaks of 4 more.
        if (const double all = reply_number(info(), "skipped_count"); all > static_cast<double>(listed))
            warn("and " + std::to_string(static_cast<long long>(all) - static_cast<long long>(listed)) +
                 " more saved voices skipped");
    } else {
        // Kept now because init_failure may be called later, when the library's last error could
        // be another one.
        error_ = kaltrane_last_error();
    }
}

library::~library() {
    // Cleanup pairs with a successful initialisation only. As the class cannot be copied, it runs
    // once per object.
    if (ok_) kaltrane_cleanup();
}

std::vector<std::string> library::init_failure() const {
    std::vector<std::string> lines = {
        error_, "models folder: " + models_ + " (choose one with --models DIR or KALTRANE_MODELS)"};
    std::error_code ec;
    // The converter's file stands for the whole set: when it is there, the folder does hold
    // models, the failure has another cause, and advice on making models would mislead. A lookup
    // error counts as absent.
    if (fs::exists(fs::path(models_) / "openvoice_converter.onnx", ec)) return lines;
    // No models at all: say how to get some.
    const fs::path folder = own_folder();
    const fs::path generator = folder.parent_path() / "share" / "kaltrane" / "make_reference_models.py";
    // With an unknown binary folder the generator's path would be relative and could match
    // something under the working directory; the test for an empty folder rules that out.
    if (!folder.empty() && fs::exists(generator, ec)) {
        lines.push_back("to make the reference models there: /usr/bin/python3 " + generator.string() + " " + models_ +
                        " (needs Debian's python3 with python3-numpy and python3-onnx); or give --models a folder "
                        "of exported OpenVoice v2 models");
    } else {
        lines.push_back("`make demo` in the source tree generates the reference models into build/demo/models; or "
                        "give --models a folder of exported OpenVoice v2 models");
    }
    return lines;
}

int library::fail_init() const {
    for (const auto &line : init_failure()) fail(line);
    return EXIT_FAILURE;
}

// Letter case is ignored, so "Anna" finds a voice listed as "anna".
bool library::has_voice(const std::string &name) const {
    for (const auto &v : reply_texts(info(), "voices"))
        if (strcasecmp(v.c_str(), name.c_str()) == 0) return true;
    return false;
}

std::string library::first_voice() const {
    const auto voices = reply_texts(info(), "voices");
    // The question mark is a placeholder for messages, not a voice that can be asked for.
    return voices.empty() ? "?" : voices.front();
}

void print_clone_report(yyjson_val *report, const std::string &ref) {
    printf("custom voice learnt from %s\n", ref.c_str());
    char rate[64];
    snprintf(rate, sizeof rate, "%.0f Hz", reply_number(report, "reference_rate"));
    row("reference", seconds(reply_number(report, "reference_s")) + " used");
    row("file rate", rate);
}

bool clone_voice(const std::string &ref, std::string &report) {
    // Every file the conversions read with "wav": "any": WAV of any common kind, and FLAC, Ogg,
    // MP3 and the rest through libsndfile.
    const char *text = nullptr;
    // On failure report is left untouched. On success the library's text is copied, so the
    // caller's string does not depend on later calls.
    if (kaltrane_load_voice_ex(ref.c_str(), R"({"wav":"any"})", &text) != 0) return false;
    report = text ? text : "";
    return true;
}

bool clone_and_report(const std::string &ref, bool json) {
    std::string report;
    if (!clone_voice(ref, report)) return false;
    if (json) printf("%s\n", report.c_str());
    else print_clone_report(json_doc(report).root(), ref);
    return true;
}

// An empty string from a validator means the value passed. "nan", "inf" and "1e999", which strtod
// turns into infinity, are refused here.
const CLI::Validator finite_number(
    [](std::string &text) -> std::string {
        char *end = nullptr;
        const double v = strtod(text.c_str(), &end);
        if (end == text.c_str()) return {};  // not a number at all: the option's own parse says so
        return std::isfinite(v) ? std::string() : "not a finite number: " + text;
    },
    "", "FINITE");

// Built during static initialisation, as are the other validators at this level, so
// namespace-scope initialisers in other source files must not depend on them.
const CLI::Range out_rate_range(KALTRANE_MIN_OUT_RATE, KALTRANE_MAX_OUT_RATE);
CLI::Validator number_range(double lo, double hi) {
    CLI::Validator range = CLI::Range(lo, hi);  // its description, "FLOAT in [-12 - 12]", for --help
    // Replaces just the check and leaves the description in place. The lambda holds its own copies
    // of the bounds, as the validator outlives this call.
    range.operation([lo, hi](std::string &text) -> std::string {
        double v = 0.0;
        if (!CLI::detail::lexical_cast(text, v)) return "Value " + text + " could not be converted";
        // Written as a test for being inside, so NaN, for which both comparisons are false, ends
        // in the refusal.
        if (v >= lo && v <= hi) return {};
        return "Value " + text + " not in range " + number_text("%g", lo) + " to " + number_text("%g", hi);
    });
    return range;
}

const CLI::Validator pitch_range = number_range(-1.0 * KALTRANE_MAX_PITCH_SEMITONES, 1.0 * KALTRANE_MAX_PITCH_SEMITONES);

std::string out_rate_range_text() {
    return std::to_string(KALTRANE_MIN_OUT_RATE) + "-" + std::to_string(KALTRANE_MAX_OUT_RATE);
}

std::string pitch_range_text() {
    return "-" + std::to_string(KALTRANE_MAX_PITCH_SEMITONES) + " to " + std::to_string(KALTRANE_MAX_PITCH_SEMITONES);
}

namespace {

// 0 to 2^64 - 1 in decimal digits, nothing else: strtoull alone would take "-1" as 2^64 - 1
// and saturate what is past the top.
std::string parse_seed(const std::string &text, unsigned long long &seed) {
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) return "--seed takes a whole number from 0 to 18446744073709551615, not " + text;
    // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
    // make a good seed look too large. 18446744073709551615 passes and 18446744073709551616 is
    // refused.
    errno = 0;
    seed = strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return "--seed " + text + " is past 18446744073709551615";
    return {};
}

}  // namespace

// Either flag sets given, and the other value keeps its default: --seed 7 alone means tau 0.3 with
// seed 7, and --tau 0.5 alone means seed 0. The callbacks hold a reference to options, which must
// live until parsing is over.
void add_sampling_options(CLI::App *command, sampling_options &options) {
    command
        ->add_option_function<double>(
            "--tau",
            [&options](double v) {
                options.tau = v;
                options.given = true;
            },
            "Sample the converter with this tau, 0-" + std::to_string(KALTRANE_MAX_TAU) +
                " (seeded noise; default: no noise, the same output each time)")
        ->check(finite_number)
        ->check(number_range(0.0, 1.0 * KALTRANE_MAX_TAU))
        ->type_name("TAU");
    command
        ->add_option_function<std::string>(
            "--seed",
            [&options](const std::string &text) {
                const std::string refused = parse_seed(text, options.seed);
                // Thrown inside the callback, the refusal reaches the user as an ordinary parse
                // error. The seed is taken as text so that parse_seed decides what counts as a
                // number.
                if (!refused.empty()) throw CLI::ValidationError(refused);
                options.given = true;
            },
            "Seed of the converter's noise, 0 to 2^64-1 (samples with tau 0.3 unless --tau; the same seed gives the "
            "same output)")
        ->type_name("N");
}

// The range check applies to a value that was typed, so latency_ms can stay at 0, outside the
// range, to mean "not given". Mode names must match exactly: "DSP" is refused.
void add_chunk_options(CLI::App *command, std::string &mode, int &latency_ms) {
    command->add_option("--mode", mode, "neural: the networks, 200 ms chunks; dsp: cheap effects, 20 ms chunks")
        ->check(CLI::IsMember({"neural", "dsp"}))
        ->capture_default_str();
    command->add_option("--latency-ms", latency_ms, "Chunk length in ms (default: 200 neural, 20 dsp)")
        ->check(CLI::Range(KALTRANE_MIN_CHUNK_MS, KALTRANE_MAX_CHUNK_MS))
        ->type_name("N");
}

// To be called after parsing, when given is settled. Both members are written together, so a
// default the user did not type is stated explicitly too.
void add_sampling(json_object &json, const sampling_options &options) {
    if (!options.given) return;
    json.add_number("tau", options.tau).add_uint("noise_seed", options.seed);
}

}  // namespace kt_tool
