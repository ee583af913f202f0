// `live --virtual-mic`: a microphone other programs can pick, made on the sound server for the
// length of one run. A null sink "<name>-sink" takes the converted voice, and a source "<name>"
// remaps its monitor, so that call and streaming programs see an ordinary microphone (many hide
// monitor sources). Both are modules of the server: they outlive a client that is killed, so
// each carries this process's id, and a later run replaces a pair whose process is gone.
#pragma once

#include <cstdint>
#include <string>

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
    std::string sink_, source_;
    uint32_t sink_module_ = UINT32_MAX;
    uint32_t source_module_ = UINT32_MAX;
};

// Whether name can name a virtual microphone: 1 to 48 letters, digits, '_', '-' and '.'.
bool valid_virtual_mic_name(const std::string &name);

}  // namespace kt_tool
