// `live --virtual-mic`: a microphone other programs can pick, made on the sound server for the
// length of one run. A null sink "<name>-sink" takes the converted voice, and a source "<name>"
// remaps its monitor, so that call and streaming programs see an ordinary microphone (many hide
// monitor sources). Both are modules of the server: they outlive a client that is killed, so
// each carries this process's id, and a later run replaces a pair whose process is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace kt_tool {

class virtual_mic {
public:
    virtual_mic() = default;
    // Removes the pair (source first, then the sink it listens to).
    ~virtual_mic();
    virtual_mic(const virtual_mic &) = delete;
    virtual_mic &operator=(const virtual_mic &) = delete;

    // Makes the pair, replacing one a killed run left. False with a message when there is no
    // sound server, the name is taken by something else or by a running kaltrane, or the
    // server refuses the modules.
    bool create(const std::string &name, std::string &error);
    void remove();
    const std::string &sink_name() const { return sink_; }
    const std::string &source_name() const { return source_; }

private:
    // A null sink renders at the lowest latency its clients ask for, and in blocks of two
    // seconds when none asks: then the converted voice would reach the sink two seconds at a
    // time and the tool's stream stall. So while the pair exists, a recording client of our own
    // asks for 10 ms on the sink's monitor (and throws away what it reads).
    void keep_low_latency();

    std::string sink_, source_;
    std::atomic<bool> keeping_{false};
    std::atomic<bool> flowing_{false};  // the keeper has read its first block
    std::thread keeper_;
    uint32_t sink_module_ = UINT32_MAX;
    uint32_t source_module_ = UINT32_MAX;
};

// Whether name can name a virtual microphone: 1 to 48 letters, digits, '_', '-' and '.'.
bool valid_virtual_mic_name(const std::string &name);

}  // namespace kt_tool
