// Devices by name for `kaltrane live`: the sound server's sources and sinks beside PortAudio's
// devices, in the device list and for --input / --output.
//
// A source or sink of the sound server is opened through PortAudio's "pulse" device (ALSA's
// pulse plugin; "default" when that is what the system has) with PULSE_SOURCE / PULSE_SINK
// naming it: the plugin's libpulse client then connects that stream to it. So every device
// goes through the one PortAudio duplex stream, with its time stamps for the latency report,
// and a machine without a sound server keeps the plain ALSA paths.
#pragma once

#include <string>

#include "audio_device.h"

namespace kt_tool {

// The device for --input / --output: an index or a PortAudio device as find_device takes it,
// or a source (input) / sink (output) of the sound server by its name (exact first, then a part
// of its name or description). For a sound server device, found is the PortAudio device that
// reaches the server and the environment variable is set for the stream that opens it.
bool resolve_device(const std::string &spec, bool input, device_info &found, std::string &error);

// Routes the output to the sink named sink_name of the sound server (the virtual microphone).
bool route_output_to_sink(const std::string &sink_name, device_info &found, std::string &error);

// `live --list-devices`: PortAudio's devices, then the sound server's sources and sinks (or why
// there are none).
int print_devices(bool json);

}  // namespace kt_tool
