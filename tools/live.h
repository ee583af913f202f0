// `kaltrane live`: a microphone through the live stream to a speaker.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "stream_stages_flags.h"
#include "tool_common.h"

namespace kt_tool {

struct live_options {
    std::string voice, clone, mode = "neural", input, output, record;
    std::string preset = "balanced";  // low, balanced or safe: chunk, windows, devices, jitter buffer
    int latency_ms = 0;        // chunk length; 0: the preset's (DSP: the mode's 20 ms)
    double context_ms = -1.0;  // below 0: the preset's (seamless neural only, as the next two)
    double crossfade_ms = -1.0;
    double sola_ms = -1.0;
    double seconds = 0.0;  // 0: until Ctrl-C
    double pitch = 0.0;    // semitones
    stage_flags stages;    // denoiser, gate, gains, bypass: the flags shared with `stream`
    bool chunked = false;  // plain chunks instead of the seamless stream
    bool int8 = false;     // the converter's int8 model
    bool list_devices = false;
    bool keep_latency = false;       // never drop to bring the latency back after an overload
    double device_latency_ms = 0.0;  // 0: the preset's
    double jitter_ms = -1.0;         // below 0: the preset's start, then the measured spread
    std::string virtual_mic;         // --virtual-mic's name ("kaltrane" when given bare)
    CLI::Option *virtual_mic_option = nullptr;  // whether --virtual-mic was given
};

// Adds the subcommand and its flags to app.
CLI::App *add_live_command(CLI::App &app, live_options &options);

// Runs it: exit status 0 after a clean stop, 1 on failure (with a message on stderr).
int run_live(const global_options &global, const live_options &options);

}  // namespace kt_tool
