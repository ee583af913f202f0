// Sound devices through PortAudio: the library's session, the device list, finding a device by
// index or name, and opening one full-duplex stream in the best format the devices offer.
#pragma once

#include <portaudio.h>

#include <string>
#include <vector>

namespace kt_tool {

struct device_info {
    int index = -1;
    std::string name;
    std::string host_api;
    int max_input_channels = 0;
    int max_output_channels = 0;
    double default_rate = 0.0;
    bool default_input = false;   // the host's default input device
    bool default_output = false;
};

// PortAudio initialised for the lifetime of the object. ALSA's own complaints while PortAudio
// probes the configuration (cards that do not exist, unknown PCM names) are silenced: they
// concern devices nobody asked for.
class audio_session {
public:
    audio_session();
    ~audio_session();
    audio_session(const audio_session &) = delete;
    audio_session &operator=(const audio_session &) = delete;

    bool ok() const { return error_ == paNoError; }
    std::string error() const { return Pa_GetErrorText(error_); }

private:
    PaError error_;
};

std::vector<device_info> list_devices();

// The device for a --input or --output value: empty means the host's default; a number is a
// device index; anything else a part of the name, case ignored (an exact name wins over parts).
// False with a message naming what was asked for when none fits or the choice is ambiguous.
bool find_device(const std::string &spec, bool input, device_info &found, std::string &error);

struct stream_format {
    int rate = 0;
    int input_channels = 0;
    int output_channels = 0;
    bool int16 = true;  // else 32-bit float
    double input_latency_s = 0.0;   // as PortAudio reports it once the stream is open
    double output_latency_s = 0.0;
    unsigned long frames_per_buffer = 0;
};

// One open full-duplex stream; closed (stopped first) by the destructor.
class duplex_stream {
public:
    duplex_stream() = default;
    ~duplex_stream();
    duplex_stream(const duplex_stream &) = delete;
    duplex_stream &operator=(const duplex_stream &) = delete;

    // Opens input and output together at 16 kHz mono int16 when both devices take it, else at
    // the input device's default rate in float with the fewest channels each side offers.
    // latency_s is the suggested device latency of both directions, frames_per_buffer the
    // callback's size (0: PortAudio chooses). False with PortAudio's message on failure.
    bool open(const device_info &input, const device_info &output, double latency_s, unsigned long frames_per_buffer,
              PaStreamCallback *callback, void *user, stream_format &format, std::string &error);
    bool start(std::string &error);
    // False once PortAudio's own thread has ended, as it does after an error of the host API.
    bool active() const { return stream_ && Pa_IsStreamActive(stream_) == 1; }
    void stop();    // plays out what the device holds, then stops
    void close();

private:
    PaStream *stream_ = nullptr;
    bool started_ = false;
};

}  // namespace kt_tool
