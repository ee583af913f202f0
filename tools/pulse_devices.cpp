/*
 * Finds the audio device a user names and lists the devices there are, joining PortAudio's list
 * with the sound server's. A name goes through resolve_device, which tries the server's exact
 * names, then PortAudio, then partial server names. A server device ends in route, which picks the
 * PortAudio device that reaches the server and names the source or sink in an environment
 * variable, so the stream has to be opened after that. Each call makes its own short-lived
 * pulse_client, and a failed connection just leaves the server's lists empty.
 */
#include "pulse_devices.h"

#include <strings.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "json.h"
#include "pulse_client.h"
#include "tool_common.h"

namespace kt_tool {

namespace {

std::string lower(std::string s) {
    // The cast matters: tolower is undefined for the negative values a plain char can hold.
    for (auto &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Tells an index such as "3" from a name; "-1" and "hw:0" count as names, and so does an empty
// string, which resolve_device therefore tests separately.
bool all_digits(const std::string &s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// PortAudio's device that reaches the sound server: ALSA's "pulse", else "default".
bool server_device(bool input, device_info &found, std::string &error) {
    // The name is the outer loop, so "pulse" wins over "default" wherever the two stand in the
    // list. A device without channels in the wanted direction is passed over.
    for (const char *name : {"pulse", "default"})
        for (const auto &d : list_devices())
            if (d.name == name && (input ? d.max_input_channels : d.max_output_channels) > 0) {
                found = d;
                return true;
            }
    error = "no PortAudio device reaches the sound server (ALSA's pulse plugin: Debian's libasound2-plugins)";
    return false;
}

// The environment is changed only once a device that reaches the server is found. The variable
// belongs to the whole process, so a second call for the same direction replaces the first choice.
bool route(const pulse_device &d, bool input, device_info &found, std::string &error) {
    if (!server_device(input, found, error)) return false;
    // Read by the plugin's libpulse client when the stream opens, one variable per direction.
    setenv(input ? "PULSE_SOURCE" : "PULSE_SINK", d.name.c_str(), 1);
    // Only the labels change; the index and the other fields stay those of the PortAudio device.
    found.name = d.name;
    found.host_api = "sound server";
    return true;
}

json_object json_device(const pulse_device &d) {
    json_object o;
    o.add_text("name", d.name).add_text("description", d.description).add_int("channels", d.channels);
    o.add_uint("rate", d.rate).add_bool("monitor", d.monitor).add_bool("default", d.is_default);
    return o;
}

std::vector<json_object> json_devices(const std::vector<pulse_device> &list) {
    std::vector<json_object> out;
    for (const auto &d : list) out.push_back(json_device(d));
    return out;
}

// The widths are minimums: a longer name is printed whole and pushes its row to the right.
void print_pulse_rows(const char *title, const std::vector<pulse_device> &list) {
    printf("  %s\n", title);
    if (list.empty()) printf("    (none)\n");
    for (const auto &d : list)
        printf("    %-32s %-40s %2d ch %6u Hz%s%s\n", d.name.c_str(), d.description.c_str(), d.channels, d.rate,
               d.is_default ? "  (default)" : "", d.monitor ? "  (monitor)" : "");
}

}  // namespace

bool resolve_device(const std::string &spec, bool input, device_info &found, std::string &error) {
    // An index or an empty spec is settled by PortAudio alone, without connecting to the sound
    // server.
    if (spec.empty() || all_digits(spec)) return find_device(spec, input, found, error);
    std::vector<pulse_device> server;
    pulse_client pulse;
    if (pulse.ok()) {
        if (input) pulse.sources(server);
        else pulse.sinks(server);
    }
    for (const auto &d : server)
        if (d.name == spec) return route(d, input, found, error);
    // On failure this leaves PortAudio's message in error, which stays unless a partial match
    // below replaces it.
    if (find_device(spec, input, found, error)) return true;
    // Pointers into server, which must not grow or shrink from here on.
    std::vector<const pulse_device *> partial;
    const std::string want = lower(spec);
    // Case is ignored: "Mic" becomes "mic" and matches a description such as "USB Microphone".
    for (const auto &d : server)
        if (lower(d.name).find(want) != std::string::npos || lower(d.description).find(want) != std::string::npos)
            partial.push_back(&d);
    // Only a single match is taken. With two, the message lists both names so that the user can
    // give one in full.
    if (partial.size() == 1) return route(*partial.front(), input, found, error);
    if (partial.size() > 1) {
        error = std::string(input ? "input" : "output") + " device \"" + spec + "\" is ambiguous:";
        for (const auto *d : partial) error += " \"" + d->name + "\"";
    }
    // None: PortAudio's message stands.
    return false;
}

// Only the name is filled in, because route reads nothing else of the device; the server is not
// asked.
bool route_output_to_sink(const std::string &sink_name, device_info &found, std::string &error) {
    pulse_device d;
    d.name = sink_name;
    return route(d, false, found, error);
}

int print_devices(bool json) {
    const auto devices = list_devices();
    pulse_client pulse;
    std::vector<pulse_device> sources, sinks;
    // All or nothing: if the sinks fail after the sources succeeded, the sources are not shown
    // either and the reason is printed instead.
    const bool listed = pulse.ok() && pulse.sources(sources) && pulse.sinks(sinks);
    const std::string why = listed ? "" : pulse.error();
    if (json) {
        std::vector<json_object> listing;
        for (const auto &d : devices) {
            json_object o;
            o.add_int("index", d.index).add_text("name", d.name).add_text("host_api", d.host_api);
            o.add_int("input_channels", d.max_input_channels).add_int("output_channels", d.max_output_channels);
            // JSON has no way to write NaN or infinity, so such a rate is given as 0.
            o.add_fixed("default_rate", std::isfinite(d.default_rate) ? d.default_rate : 0.0, 3);
            o.add_bool("default_input", d.default_input).add_bool("default_output", d.default_output);
            listing.push_back(std::move(o));
        }
        json_object server;
        server.add_bool("running", listed);
        // "running" tells a reader which keys follow: server, sources and sinks when true, error
        // when false.
        if (listed)
            server.add_text("server", pulse.server()).add_array("sources", json_devices(sources)).add_array(
                "sinks", json_devices(sinks));
        else
            server.add_text("error", why);
        json_object out;
        printf("%s\n", out.add_array("devices", listing).add_object("sound_server", server).text().c_str());
        return EXIT_SUCCESS;
    }
    if (devices.empty()) {
        printf("no audio devices\n");
    } else {
        printf("%5s  %-32s %-10s %3s %4s %8s\n", "index", "name", "host API", "in", "out", "rate");
        for (const auto &d : devices) {
            // Both defaults are tested first, since a device that is both would otherwise be
            // marked as the input only.
            const std::string mark = d.default_input && d.default_output ? "  (default input and output)"
                                     : d.default_input                  ? "  (default input)"
                                     : d.default_output                 ? "  (default output)"
                                                                        : "";
            printf("%5d  %-32s %-10s %3d %4d %8.0f%s\n", d.index, d.name.c_str(), d.host_api.c_str(),
                   d.max_input_channels, d.max_output_channels, d.default_rate, mark.c_str());
        }
    }
    if (!listed) {
        printf("\nno sound server (PulseAudio or PipeWire's PulseAudio server): %s\n", why.c_str());
        // Still a success: the sound server is optional, and PortAudio's devices have been listed.
        return EXIT_SUCCESS;
    }
    printf("\nsound server %s: --input / --output take these names\n", pulse.server().c_str());
    print_pulse_rows("sources (microphones; monitors play back what a sink plays)", sources);
    print_pulse_rows("sinks (speakers)", sinks);
    return EXIT_SUCCESS;
}

}  // namespace kt_tool
