/*
 * Wraps PortAudio for code that records and plays at once. An audio_session must exist and be ok
 * before the rest is used, since the other functions query the library it initialises. find_device
 * turns what the user typed into a device_info, with the help of list_devices and describe, and
 * duplex_stream::open takes two of those and works through a list of formats until one opens. From
 * then on stream_ and started_ record how far the stream has come, so that stop and close undo
 * just what was done.
 */
#include "audio_device.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace kt_tool {

namespace {

constexpr int STREAM_RATE = 16000;

// ALSA passes its messages to this handler instead of printing them, and the empty body drops
// them.
void quiet_alsa(const char *, int, const char *, int, const char *, ...) {}

// Decides whether a device spec is an index. A sign or a space makes it a name: "3" is an index,
// "-1" and "hw 3" are looked up as names.
bool all_digits(const std::string &s) {
    if (s.empty()) return false;
    // isdigit is undefined for negative values, which the bytes of a UTF-8 name can be where char
    // is signed; hence the cast.
    for (const char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// An index PortAudio does not know gives a default device_info, with index -1 and no channels, in
// place of a null pointer.
device_info describe(PaDeviceIndex index) {
    device_info d;
    const PaDeviceInfo *info = Pa_GetDeviceInfo(index);
    if (!info) return d;
    d.index = index;
    d.name = info->name ? info->name : "?";
    const PaHostApiInfo *api = Pa_GetHostApiInfo(info->hostApi);
    d.host_api = api && api->name ? api->name : "?";
    d.max_input_channels = info->maxInputChannels;
    d.max_output_channels = info->maxOutputChannels;
    d.default_rate = info->defaultSampleRate;
    d.default_input = index == Pa_GetDefaultInputDevice();
    d.default_output = index == Pa_GetDefaultOutputDevice();
    return d;
}

PaStreamParameters parameters(const device_info &d, int channels, bool int16, double latency_s) {
    PaStreamParameters p{};
    p.device = d.index;
    p.channelCount = channels;
    p.sampleFormat = int16 ? paInt16 : paFloat32;
    p.suggestedLatency = latency_s;
    p.hostApiSpecificStreamInfo = nullptr;
    return p;
}

}  // namespace

audio_session::audio_session() {
    // Set before Pa_Initialize, because the probing that triggers the messages happens in there.
    snd_lib_error_set_handler(quiet_alsa);
    // No JACK server is started on our behalf just to list devices, and the JACK client's
    // messages about the server it did not find (written straight to stderr) go nowhere.
    setenv("JACK_NO_START_SERVER", "1", 0);
    fflush(stderr);
    // Descriptor 2 belongs to the whole process, so anything another thread writes to stderr
    // during Pa_Initialize is lost too. If dup or open fails, nothing is redirected and
    // initialisation goes ahead with the messages visible.
    const int saved = dup(STDERR_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null_fd >= 0) dup2(null_fd, STDERR_FILENO);
    error_ = Pa_Initialize();
    if (saved >= 0 && null_fd >= 0) dup2(saved, STDERR_FILENO);
    if (null_fd >= 0) ::close(null_fd);
    if (saved >= 0) ::close(saved);
}

audio_session::~audio_session() {
    // Pa_Terminate may only be paired with a Pa_Initialize that succeeded.
    if (error_ == paNoError) Pa_Terminate();
    snd_lib_error_set_handler(nullptr);
}

std::vector<device_info> list_devices() {
    std::vector<device_info> out;
    const PaDeviceIndex n = Pa_GetDeviceCount();
    // The count is negative when PortAudio reports an error, which leaves the list empty. Entry i
    // is PortAudio's device i; find_device relies on this when it looks up a number.
    for (PaDeviceIndex i = 0; i < n; ++i) out.push_back(describe(i));
    return out;
}

bool find_device(const std::string &spec, bool input, device_info &found, std::string &error) {
    const char *role = input ? "input" : "output";
    auto usable = [&](const device_info &d) { return (input ? d.max_input_channels : d.max_output_channels) > 0; };
    if (spec.empty()) {
        const PaDeviceIndex i = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
        if (i == paNoDevice) {
            error = std::string("no default ") + role + " device (see kaltrane live --list-devices)";
            return false;
        }
        found = describe(i);
        return true;
    }
    const std::vector<device_info> devices = list_devices();
    if (all_digits(spec)) {
        // A number too large for long comes back as LONG_MAX, so the range check below rejects it.
        const long i = strtol(spec.c_str(), nullptr, 10);
        if (i < 0 || i >= static_cast<long>(devices.size())) {
            error = std::string(role) + " device \"" + spec + "\": " + Pa_GetErrorText(paInvalidDevice) +
                    " (see kaltrane live --list-devices)";
            return false;
        }
        found = devices[static_cast<size_t>(i)];
    } else {
        std::vector<const device_info *> partial;
        const device_info *exact = nullptr;
        for (const auto &d : devices) {
            // The first exact match is kept even without channels for this role, and a later one
            // replaces it only if it is usable. An output-only entry therefore does not hide an
            // input entry of the same name.
            if (strcasecmp(d.name.c_str(), spec.c_str()) == 0 && (!exact || usable(d))) exact = &d;
            std::string lower_name = d.name, lower_spec = spec;
            for (auto &c : lower_name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            for (auto &c : lower_spec) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            // Only usable devices count as partial matches: "usb" as an input is not ambiguous
            // when one USB microphone is listed beside two USB speakers. The pointers stay valid
            // because devices is not changed after this.
            if (lower_name.find(lower_spec) != std::string::npos && usable(d)) partial.push_back(&d);
        }
        if (exact) found = *exact;
        else if (partial.size() == 1) found = *partial.front();
        else if (partial.empty()) {
            error = std::string(role) + " device \"" + spec + "\": " + Pa_GetErrorText(paInvalidDevice) +
                    " (no such device; see kaltrane live --list-devices)";
            return false;
        } else {
            error = std::string(role) + " device \"" + spec + "\" is ambiguous:";
            for (const auto *d : partial) error += " \"" + d->name + "\"";
            return false;
        }
    }
    // An index or an exact name can still pick a device without channels for this role.
    if (!usable(found)) {
        error = std::string(role) + " device \"" + found.name + "\": " + Pa_GetErrorText(paInvalidChannelCount) +
                " (it has no " + role + " channels)";
        return false;
    }
    return true;
}

duplex_stream::~duplex_stream() { close(); }

bool duplex_stream::open(const device_info &input, const device_info &output, double latency_s,
                         unsigned long frames_per_buffer, PaStreamCallback *callback, void *user, stream_format &format,
                         std::string &error) {
    // Pa_OpenStream below overwrites stream_, so a stream left open here would leak.
    close();
    struct candidate {
        double rate;
        int in_channels, out_channels;
        bool int16;
    };
    // The order is the preference. With defaults of 48000 and 44100 Hz and two channels on each
    // side this makes 13 entries: 16 kHz mono int16, then float at 16000, 48000 and 44100 Hz, each
    // with 1/1, 1/2, 2/1 and 2/2 channels.
    std::vector<candidate> candidates{{STREAM_RATE, 1, 1, true}};
    // Devices that cannot do 16 kHz mono: their own rate, the fewest channels they take.
    for (const double rate : {static_cast<double>(STREAM_RATE), input.default_rate, output.default_rate})
        for (int ci = 1; ci <= std::min(2, input.max_input_channels); ++ci)
            for (int co = 1; co <= std::min(2, output.max_output_channels); ++co)
                if (rate > 0) candidates.push_back({rate, ci, co, false});
    PaError last = paInvalidSampleRate;
    for (const candidate &c : candidates) {
        const PaStreamParameters in = parameters(input, c.in_channels, c.int16, latency_s);
        const PaStreamParameters out = parameters(output, c.out_channels, c.int16, latency_s);
        // A format reported as supported can still fail to open, so both calls decide. last keeps
        // the latest refusal for the message after the loop.
        last = Pa_IsFormatSupported(&in, &out, c.rate);
        if (last != paFormatIsSupported) continue;
        last = Pa_OpenStream(&stream_, &in, &out, c.rate, frames_per_buffer ? frames_per_buffer : paFramesPerBufferUnspecified,
                             paNoFlag, callback, user);
        if (last != paNoError) {
            stream_ = nullptr;
            continue;
        }
        const PaStreamInfo *info = Pa_GetStreamInfo(stream_);
        format.rate = static_cast<int>(c.rate);
        format.input_channels = c.in_channels;
        format.output_channels = c.out_channels;
        format.int16 = c.int16;
        format.input_latency_s = info ? info->inputLatency : 0.0;
        format.output_latency_s = info ? info->outputLatency : 0.0;
        format.frames_per_buffer = frames_per_buffer;
        return true;
    }
    error = "cannot open \"" + input.name + "\" (input) with \"" + output.name + "\" (output) as one duplex stream: " +
            Pa_GetErrorText(last);
    // This code only says that the host API failed; the reason is kept in a separate record.
    if (last == paUnanticipatedHostError) {
        const PaHostErrorInfo *host = Pa_GetLastHostErrorInfo();
        if (host && host->errorText && host->errorText[0]) error += std::string(" (") + host->errorText + ")";
    }
    return false;
}

bool duplex_stream::start(std::string &error) {
    const PaError e = Pa_StartStream(stream_);
    if (e != paNoError) {
        error = std::string("cannot start the audio stream: ") + Pa_GetErrorText(e);
        return false;
    }
    // Set only after a successful start, so stop does not call Pa_StopStream on a stream that
    // never ran.
    started_ = true;
    return true;
}

void duplex_stream::stop() {
    if (stream_ && started_) Pa_StopStream(stream_);
    started_ = false;
}

// Without an open stream this does nothing, which lets open and the destructor call it in any
// state.
void duplex_stream::close() {
    if (!stream_) return;
    stop();
    Pa_CloseStream(stream_);
    stream_ = nullptr;
}

}  // namespace kt_tool
