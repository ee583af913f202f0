// `kaltrane live`: a microphone through the live stream to a speaker.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "tool_common.h"

namespace kt_tool {

struct live_options {
    std::string voice, clone, mode = "neural", input, output, record;
    int latency_ms = 0;        // chunk length; 0: the mode's default
    double seconds = 0.0;      // 0: until Ctrl-C
    double pitch = 0.0;        // semitones
    bool chunked = false;      // plain chunks instead of the seamless stream
    bool int8 = false;         // the converter's int8 model
    bool list_devices = false;
    double device_latency_ms = 0.0;  // 0: the default that runs reliably
    double jitter_ms = -1.0;         // below 0: chosen from the device's buffer size
    std::string virtual_mic;         // --virtual-mic's name ("kaltrane" when given bare)
    CLI::Option *virtual_mic_option = nullptr;  // whether --virtual-mic was given
};

// Adds the subcommand and its flags to app.
CLI::App *add_live_command(CLI::App &app, live_options &options);

// Runs it: exit status 0 after a clean stop, 1 on failure (with a message on stderr).
int run_live(const global_options &global, const live_options &options);

}  // namespace kt_tool
