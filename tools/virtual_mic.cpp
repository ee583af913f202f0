/*
 * Loads two sound-server modules, a null sink and a source remapped from its monitor, marks both
 * with this process's id and unloads them at the end. Creation drops this object's earlier pair,
 * checks the server's modules and devices, unloads leftovers, loads the sink, starts a recording
 * thread on its monitor and only then loads the source. The stored module indexes tell removal
 * what to unload, with UINT32_MAX for none. Two atomics link the object to its thread: one asks it
 * to stop, the other reports that audio flows.
 */
#include "virtual_mic.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

#include <pulse/error.h>
#include <pulse/simple.h>

#include "pulse_client.h"

namespace kt_tool {

namespace {

constexpr char OWNER_KEY[] = "kaltrane.pid";

// The added spaces make only whole space-separated words match: "source_name=mic" is not found in
// "source_name=mic2 master=x".
bool has_token(const std::string &argument, const std::string &token) {
    return (" " + argument + " ").find(" " + token + " ") != std::string::npos;
}

// The process id a module of ours carries, or 0.
long owner_of(const std::string &argument) {
    // strtol stops at the first character that is no digit, so the quote closing the property list
    // is harmless: kaltrane.pid=4242" gives 4242.
    const std::string key = std::string(OWNER_KEY) + "=";
    const size_t at = argument.find(key);
    return at == std::string::npos ? 0 : strtol(argument.c_str() + at + key.size(), nullptr, 10);
}

// Whether pid is a kaltrane live run with a virtual microphone that still runs (not this
// one): a process id the system has reused since is not.
bool running_kaltrane(long pid) {
    // Our own id counts as not running, so a pair carrying it is replaced and does not block
    // creation.
    if (pid <= 0 || pid == static_cast<long>(getpid())) return false;
    // Signal 0 delivers nothing and only tests that the process exists. Another error, such as
    // EPERM for another user's process, still means it exists, so the /proc checks decide.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    // The arguments here are separated by NUL bytes, so the whole file is read into a std::string,
    // whose find looks past them. An unreadable file gives an empty string and the answer false.
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    return name == "kaltrane" && args.find("--virtual-mic") != std::string::npos;
}

}  // namespace

bool valid_virtual_mic_name(const std::string &name) {
    if (name.empty() || name.size() > 48) return false;
    // The name goes unquoted into space-separated module arguments, where a space or quote would
    // change how they are split. The cast matters because isalnum is undefined for negative char
    // values.
    for (const char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

bool virtual_mic::create(const std::string &name, std::string &error) {
    // Also joins an earlier recording thread: assigning a new one to a joinable std::thread would
    // end the program.
    remove();
    if (!valid_virtual_mic_name(name)) {
        error = "--virtual-mic \"" + name + "\": a name of 1 to 48 letters, digits, '_', '-' and '.'";
        return false;
    }
    pulse_client pulse;
    if (!pulse.ok()) {
        error = "--virtual-mic needs a sound server (PulseAudio or PipeWire's PulseAudio server): " + pulse.error();
        return false;
    }
    const std::string sink = name + "-sink";
    std::vector<pulse_module> modules;
    std::vector<pulse_device> sources, sinks;
    if (!pulse.modules(modules) || !pulse.sources(sources) || !pulse.sinks(sinks)) {
        error = "cannot ask the sound server for its devices: " + pulse.error();
        return false;
    }
    // A pair of an earlier run: in use by a kaltrane that runs, or left by one that was killed.
    std::vector<uint32_t> stale;
    for (const auto &m : modules) {
        const bool ours = (m.name == "module-remap-source" && has_token(m.argument, "source_name=" + name)) ||
                          (m.name == "module-null-sink" && has_token(m.argument, "sink_name=" + sink));
        // A module with our device name but no owner id is left alone; its device then fails the
        // name check below.
        if (!ours || owner_of(m.argument) == 0) continue;
        if (running_kaltrane(owner_of(m.argument))) {
            error = "the virtual microphone \"" + name + "\" is in use by kaltrane process " +
                    std::to_string(owner_of(m.argument)) + " (choose another with --virtual-mic NAME)";
            return false;
        }
        // Only noted here; unloading waits until every check has passed, so a refusal leaves these
        // modules in place.
        stale.push_back(m.index);
    }
    // Devices owned by a stale module do not count as taken, since they go when that module is
    // unloaded.
    auto taken_by_another = [&](const std::vector<pulse_device> &list, const std::string &device) {
        for (const auto &d : list) {
            if (d.name != device) continue;
            bool replaced = false;
            for (const uint32_t s : stale) replaced = replaced || d.owner_module == s;
            if (!replaced) return true;
        }
        return false;
    };
    if (taken_by_another(sources, name) || taken_by_another(sinks, sink)) {
        error = "the sound server has a device named \"" + name + "\" or \"" + sink +
                "\" that is not a kaltrane virtual microphone (choose another with --virtual-mic NAME)";
        return false;
    }
    // The source listens to the sink: it goes first.
    for (const char *kind : {"module-remap-source", "module-null-sink"})
        for (const auto &m : modules)
            for (const uint32_t s : stale)
                if (m.index == s && m.name == kind && !pulse.unload_module(s)) {
                    error = "cannot remove the virtual microphone a killed run left: " + pulse.error();
                    return false;
                }

    const std::string owner = std::string(OWNER_KEY) + "=" + std::to_string(getpid());
    // The double quotes hold the whole property list together, and the single quotes inside them
    // keep the description's spaces.
    sink_module_ = pulse.load_module(
        "module-null-sink", "sink_name=" + sink + " rate=16000 channels=1 channel_map=mono sink_properties=\"device.description='" +
                                name + " (kaltrane voice in)' " + owner + "\"");
    if (sink_module_ == UINT32_MAX) {
        error = "cannot make the virtual microphone's sink: " + pulse.error();
        return false;
    }
    // Must be set before the next call, which builds the monitor's name from it.
    sink_ = sink;
    keep_low_latency();
    source_module_ = pulse.load_module(
        "module-remap-source", "source_name=" + name + " master=" + sink + ".monitor channels=1 channel_map=mono " +
                                   "source_properties=\"device.description='" + name + " (kaltrane virtual microphone)' " +
                                   "device.icon_name=audio-input-microphone " + owner + "\"");
    if (source_module_ == UINT32_MAX) {
        error = "cannot make the virtual microphone's source: " + pulse.error();
        // Stops the recording thread and unloads the sink that did load, so that no half pair
        // stays behind.
        remove();
        return false;
    }
    source_ = name;
    return true;
}

void virtual_mic::keep_low_latency() {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
    pa_buffer_attr attr{};
    attr.maxlength = UINT32_MAX;
    // At 16000 samples a second of 2 bytes each, 10 ms is 160 samples, or 320 bytes.
    attr.fragsize = 320;  // 10 ms
    attr.tlength = attr.prebuf = attr.minreq = UINT32_MAX;
    int err = 0;
    pa_simple *keeper = pa_simple_new(nullptr, "kaltrane", PA_STREAM_RECORD, (sink_ + ".monitor").c_str(),
                                      "virtual microphone pace", &spec, nullptr, &attr, &err);
    // Not fatal: creation goes on without a thread, and keeper_ stays unjoinable, which removal
    // allows for.
    if (!keeper) {
        fprintf(stderr, "kaltrane: warning: the virtual microphone may run in two-second blocks until a program records "
                        "from it: %s\n", pa_strerror(err));
        return;
    }
    // Both flags are set before the thread starts: it would leave its loop at once on a false
    // keeping_, and a flowing_ left true would cut the wait below short.
    keeping_ = true;
    flowing_ = false;
    // The thread owns the connection and frees it when its loop ends, after a stop request or a
    // failed read. The read blocks, so a stop is noticed only once the current one returns.
    keeper_ = std::thread([this, keeper] {
        char block[320];
        int e = 0;
        while (keeping_.load() && pa_simple_read(keeper, block, sizeof block, &e) == 0) flowing_.store(true);
        pa_simple_free(keeper);
    });
    // A new null sink renders its first block at its idle size, two seconds, whoever asks for
    // less; after it the sink runs at 10 ms. Wait for the pace here, before the tool's stream
    // opens (measured: the pair is ready 2.1 s after the start).
    for (int waited_ms = 0; !flowing_.load() && waited_ms < 3000; waited_ms += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void virtual_mic::remove() {
    keeping_ = false;
    // Joined before the modules are unloaded, so the thread is no longer recording when its sink
    // goes.
    if (keeper_.joinable()) keeper_.join();
    if (sink_module_ == UINT32_MAX && source_module_ == UINT32_MAX) return;
    // A connection of its own: the one that made the pair may be long gone.
    pulse_client pulse;
    if (pulse.ok()) {
        if (source_module_ != UINT32_MAX) pulse.unload_module(source_module_);
        if (sink_module_ != UINT32_MAX) pulse.unload_module(sink_module_);
    } else {
        fprintf(stderr, "kaltrane: warning: cannot remove the virtual microphone \"%s\": %s\n", source_.c_str(),
                pulse.error().c_str());
    }
    // Reset even when unloading failed, so a repeated call, such as the destructor's after an
    // explicit removal, returns early.
    sink_module_ = source_module_ = UINT32_MAX;
    sink_.clear();
    source_.clear();
}

virtual_mic::~virtual_mic() { remove(); }

}  // namespace kt_tool
