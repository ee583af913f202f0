// What the subcommands share: the global options, the library initialised for one subcommand,
// messages on stderr and the readable rows of a report.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "json.h"

namespace kt_tool {

constexpr int EXIT_USAGE = 2;

struct global_options {
    std::string models;
    std::string voices;  // saved voices (default_voices_dir); empty: the user's default folder
    bool json = false;
};

// $KALTRANE_MODELS, else the folder beside the binary: demo/models in the build tree (next to
// tools/, which `make demo` fills), share/kaltrane/models in an installed tree (next to bin/).
std::string default_models_dir();
// The saved voices every subcommand registers: --voices DIR, else $XDG_DATA_HOME/kaltrane/voices,
// else ~/.local/share/kaltrane/voices.
std::string default_voices_dir();

// "kaltrane: message" on stderr; EXIT_FAILURE.
int fail(const std::string &message);
// The same with the library's last error.
int fail_library();
// "kaltrane: message" and the --help pointer on stderr; EXIT_USAGE.
int usage(const std::string &message);
void warn(const std::string &message);
// The library's message about the file path, with the path in front when the message does not
// name it, and a hint for a file that is not WAV when code (its KALTRANE_ERR_*) is a refusal of
// the file's format.
std::string about(const std::string &path, const std::string &message, int code);
// A refusal for an output named as another audio format's file (OUT.mp3, OUT.flac, ...), which
// would hold WAV data under that name; "" for any other name.
std::string non_wav_output(const std::string &path);
// A refusal for an output that is the input itself (the same file by another name or link
// too), which would replace the recording; "" when they differ or in_place allows it.
std::string same_file_output(const std::string &in, const std::string &out, bool in_place);
// " (...)": how to convert a file that is not WAV, when message, a reader's refusal of the file's
// format, says it is none; else "".
std::string not_wav_hint(const std::string &message);

std::string join(const std::vector<std::string> &items);
// One number printed by format (a printf format with one double conversion and a unit).
std::string number_text(const char *format, double value);
std::string seconds(double s);
// Wall times: milliseconds while they are short.
std::string duration(double ms);
std::string realtime_factor(double rtf);
void row(const char *label, const std::string &value);
// "mono", "stereo" or "N channels".
std::string channels_text(int channels);

// The runtime settings of stream and live: as many threads as cores (at most 4), idle ones
// asleep. On 2 cores a seamless stream took 420 ms (p50) per 200 ms chunk with kaltrane_init's
// 4 spinning threads and dropped input; with these it dropped nothing. int8: the converter's
// int8 model ("precision": "int8").
json_object stream_init_options(bool int8);

// An initialised library for the length of one subcommand, by kaltrane_init_ex with
// init_options.
class library {
public:
    // The saved voices of options.voices are registered too ("voices_dir" added to
    // init_options); files that are skipped are warned about.
    explicit library(const global_options &options, json_object init_options = json_object());
    ~library();
    library(const library &) = delete;
    library &operator=(const library &) = delete;

    bool ok() const { return ok_; }
    // The library's message, the models folder tried and, when it holds no models, how to
    // make some: lines for stderr without the "kaltrane: " in front.
    std::vector<std::string> init_failure() const;
    // Prints init_failure(); EXIT_FAILURE.
    int fail_init() const;
    const std::string &info_text() const { return info_text_; }
    // The information reply, parsed from a copy (the library's text lasts only until this
    // thread's next reply).
    yyjson_val *info() const { return info_.root(); }
    const std::string &models() const { return models_; }

    bool has_voice(const std::string &name) const;
    std::string first_voice() const;

private:
    std::string models_;
    bool ok_ = false;
    std::string error_;
    std::string info_text_;
    json_doc info_{nullptr};
};

void print_clone_report(yyjson_val *report, const std::string &ref);
// Learns the custom voice from ref, any file the conversions read with "wav": "any". On success returns
// true with the cloning report in report; false with the library's message left for
// kaltrane_last_error().
bool clone_voice(const std::string &ref, std::string &report);
// clone_voice, then its report printed: raw with json, else readably. False with the library's
// message left for kaltrane_last_error().
bool clone_and_report(const std::string &ref, bool json);

// --tau and --seed of convert and stream: the converter samples (seeded standard-normal noise,
// the same seed giving the same output) instead of giving its mean. Neither given: zeros.
struct sampling_options {
    double tau = 0.3;
    unsigned long long seed = 0;
    bool given = false;  // set once the command line is parsed (see add_sampling_options)
};
void add_sampling_options(CLI::App *command, sampling_options &options);
// A stream's "--mode" (neural or dsp) and "--latency-ms" (its chunk, 20-1000 ms; 0 when not
// given, the mode's default), for the commands that run one (live, stream).
void add_chunk_options(CLI::App *command, std::string &mode, int &latency_ms);
// The options' members for the library ("tau" and "noise_seed"), none when neither was given.
void add_sampling(json_object &json, const sampling_options &options);

// A check for the number flags: NaN and the infinities pass every range check (a comparison
// with NaN is false), so they are refused on their own.
extern const CLI::Validator finite_number;

// The ranges of the library's options (kaltrane.h) as checks of the flags that hand them on,
// and as their help says them.
extern const CLI::Range out_rate_range;  // Hz, --out-rate of convert and stream
extern const CLI::Validator pitch_range;  // semitones, --pitch
// CLI::Range for a floating-point option, whose refusal gives the bounds as written ("-12 to
// 12", where CLI::Range prints "-12.000000 to 12.000000").
CLI::Validator number_range(double lo, double hi);
std::string out_rate_range_text();       // "8000-192000"
std::string pitch_range_text();          // "-12 to 12"

}  // namespace kt_tool
