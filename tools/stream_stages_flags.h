// The stages around the converter as the tool's stream and live subcommands set them: the noise
// suppressor and the gate on by default (speech from a laptop microphone is what these commands
// mostly hear), the gains and bypass on request. One place for the flags, the stream options
// they make, the check that the stream took them, and the report of what ran.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "json.h"

namespace kt_tool {

// The gate's threshold unless --gate-db says otherwise: above the steady noise of a quiet room,
// well below speech at a normal distance.
constexpr double DEFAULT_GATE_DB = -50.0;

struct stage_flags {
    bool denoise = true;  // --no-denoise turns it off
    bool gate = true;     // --no-gate turns it off
    double gate_db = DEFAULT_GATE_DB;
    double input_gain_db = 0.0;
    double output_gain_db = 0.0;
    bool bypass = false;  // start with the converter left out of the output
};

// --no-denoise, --gate-db DB, --no-gate (which excludes --gate-db), --input-gain DB,
// --output-gain DB and --bypass on command, their values checked against the library's ranges
// (kaltrane.h) with NaN and the infinities refused.
void add_stage_flags(CLI::App *command, stage_flags &flags);

// The members of the stream's start options for flags ("denoise", "gate_db", the gains,
// "bypass"); a stage that is off adds nothing, so that with every stage off the options are
// those of the bare stream.
void add_stage_options(json_object &options, const stage_flags &flags);

// What the start reply of kaltrane_rt_start_ex says about the stages, against what flags asked
// for: "" when they agree, else what differs (the library leaves a value it cannot use unapplied,
// so a tool that did not check would report a stage that never ran).
std::string stage_mismatch(yyjson_val *start_reply, const stage_flags &flags);

// The stages that ran, from the start reply: {"denoise":bool,"gate_db":number|false,
// "input_gain_db":number,"output_gain_db":number,"bypass":bool}.
json_object stages_report(yyjson_val *start_reply);

// The readable rows of a report: the stages (and what the gate silenced, from the extended stop
// statistics stats), the gains with the clipped output samples, and the delays of the start
// reply's "latency" stage by stage with their sum.
void print_stage_rows(yyjson_val *start_reply, yyjson_val *stats);

}  // namespace kt_tool
