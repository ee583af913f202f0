// The sound server through libpulse (PulseAudio, or PipeWire's PulseAudio server): a blocking
// connection for short requests (lists, loading and unloading modules), the sources and sinks
// it offers, and its modules. The server is optional: without one, connecting fails with its
// reason and nothing else changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct pa_context;
struct pa_mainloop;
struct pa_operation;

namespace kt_tool {

struct pulse_device {
    std::string name;         // what --input / --output take
    std::string description;  // what desktops show
    int channels = 0;
    uint32_t rate = 0;
    bool monitor = false;     // a sink's monitor: what the sink plays
    bool is_default = false;
    uint32_t owner_module = UINT32_MAX;
};

struct pulse_module {
    uint32_t index = 0;
    std::string name, argument;
};

class pulse_client {
public:
    // Connects without starting a server (no autospawn), within a few seconds.
    pulse_client();
    ~pulse_client();
    pulse_client(const pulse_client &) = delete;
    pulse_client &operator=(const pulse_client &) = delete;

    bool ok() const { return context_ != nullptr && error_.empty(); }
    // Why the connection or the last request failed.
    const std::string &error() const { return error_; }
    // "PulseAudio 16.1" or "PulseAudio (on PipeWire 1.0.5)", the server's own name and version.
    const std::string &server() const { return server_; }

    bool sources(std::vector<pulse_device> &out);
    bool sinks(std::vector<pulse_device> &out);
    bool modules(std::vector<pulse_module> &out);
    // Loads a module; its index, or UINT32_MAX with error() set.
    uint32_t load_module(const std::string &name, const std::string &argument);
    bool unload_module(uint32_t index);

    // Internal: the callbacks' view.
    struct request;

private:
    bool wait(pa_operation *op, request &r);

    pa_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
    std::string error_;
    std::string server_;
    std::string default_source_, default_sink_;
};

}  // namespace kt_tool
