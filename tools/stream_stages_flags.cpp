/*
 * Carries the stage settings from the command line to the stream and back into a report. CLI11
 * fills a stage_flags through the bindings made here, add_stage_options writes it into the start
 * options, and the start reply is then held against the same flags. The reports read the start
 * reply rather than the flags, so they show what the library applied. Both directions share one
 * convention: a stage that is off is left out, which is why a member's absence carries meaning
 * throughout.
 */
#include "stream_stages_flags.h"

#include <cstdio>
#include <string>
#include <vector>

#include "kaltrane.h"
#include "tool_common.h"

namespace kt_tool {

namespace {

// The plus in the format prints a sign on positive values too: 3 becomes "+3.0 dB" and 0 becomes
// "+0.0 dB".
std::string db_text(double db) { return number_text("%+.1f dB", db); }

std::string ms_text(double ms) { return number_text("%.1f ms", ms); }

// The result points into the reply's document, so it lasts no longer than that document. It is
// null when the reply has no such member; yyjson's getters accept null, and stage_mismatch turns
// that case into a message.
yyjson_val *applied_options(yyjson_val *start_reply) { return yyjson_obj_get(start_reply, "options"); }

// The echo leaves a stage out when it is off (a gain of 0 dB included).
bool gate_on(yyjson_val *applied) { return yyjson_is_num(yyjson_obj_get(applied, "gate_db")); }

}  // namespace

// The options and callbacks keep references to f, so f must outlive the parsing of the command
// line. Until then it holds its defaults.
void add_stage_flags(CLI::App *command, stage_flags &f) {
    const std::string gain_range = "-" + std::to_string(KALTRANE_MAX_GAIN_DB) + " to " +
                                   std::to_string(KALTRANE_MAX_GAIN_DB);
    const CLI::Validator gain = number_range(-1.0 * KALTRANE_MAX_GAIN_DB, 1.0 * KALTRANE_MAX_GAIN_DB);
    // denoise starts as true and the flag has to clear it, hence a callback: a plain flag bound to
    // the field would store true when given.
    command->add_flag_callback(
        "--no-denoise", [&f] { f.denoise = false; },
        "Leave out the noise suppression of the input (on by default: -30 dB on steady noise, 10 ms of delay)");
    // The option is kept in a variable because --no-gate below has to name it in its exclusion.
    CLI::Option *gate_db =
        command
            ->add_option("--gate-db", f.gate_db,
                         "Silence input quieter than this, in dBFS, " + std::to_string(KALTRANE_MIN_GATE_DB) +
                             " to " + std::to_string(KALTRANE_MAX_GATE_DB) + " (default " +
                             std::to_string(static_cast<int>(DEFAULT_GATE_DB)) +
                             "), or less than 6 dB above the noise floor")
            ->check(finite_number)
            ->check(number_range(1.0 * KALTRANE_MIN_GATE_DB, 1.0 * KALTRANE_MAX_GATE_DB))
            ->type_name("DB");
    // Giving both flags is a parse error. Without the exclusion a threshold typed beside --no-gate
    // would be dropped silently, since add_stage_options writes gate_db only while gate is true.
    command->add_flag_callback("--no-gate", [&f] { f.gate = false; }, "Leave out the gate (on by default)")
        ->excludes(gate_db);
    command->add_option("--input-gain", f.input_gain_db, "Gain before everything else, " + gain_range + " dB")
        ->check(finite_number)
        ->check(gain)
        ->type_name("DB");
    command->add_option("--output-gain", f.output_gain_db, "Gain after everything else, " + gain_range + " dB")
        ->check(finite_number)
        ->check(gain)
        ->type_name("DB");
    command->add_flag("--bypass", f.bypass,
                      "Leave the converter out of the output: the input passes, after the stages above and "
                      "delayed as the converted output would be");
}

// There is no separate switch for the gate: the presence of "gate_db" turns it on. Untouched flags
// therefore add denoise as true and gate_db as -50, while --no-denoise with --no-gate adds
// nothing.
void add_stage_options(json_object &options, const stage_flags &f) {
    if (f.input_gain_db != 0.0) options.add_number("input_gain_db", f.input_gain_db);
    if (f.output_gain_db != 0.0) options.add_number("output_gain_db", f.output_gain_db);
    if (f.denoise) options.add_bool("denoise", true);
    if (f.gate) options.add_number("gate_db", f.gate_db);
    if (f.bypass) options.add_bool("bypass", true);
}

// A stage that is off is missing from the echo, so the comparisons count on a missing number
// reading as 0 and a missing bool as false. Numbers are compared exactly, without a tolerance: the
// echo has to give back the very value that was sent.
std::string stage_mismatch(yyjson_val *start_reply, const stage_flags &f) {
    yyjson_val *applied = applied_options(start_reply);
    // Tested first, because a reply without options would otherwise look like one with every stage
    // off and could agree with flags that ask for just that.
    if (!yyjson_is_obj(applied)) return "the stream's reply has no options";
    std::vector<std::string> differ;
    if (reply_number(applied, "input_gain_db") != f.input_gain_db) differ.emplace_back("input_gain_db");
    if (reply_number(applied, "output_gain_db") != f.output_gain_db) differ.emplace_back("output_gain_db");
    if (reply_bool(applied, "denoise") != f.denoise) differ.emplace_back("denoise");
    // On or off is compared first, and the threshold only when a gate was asked for: after
    // --no-gate the field still holds -50, which would differ from an echo that has no gate_db.
    if (gate_on(applied) != f.gate || (f.gate && reply_number(applied, "gate_db") != f.gate_db))
        differ.emplace_back("gate_db");
    if (reply_bool(applied, "bypass") != f.bypass) differ.emplace_back("bypass");
    return differ.empty() ? std::string() : "the stream runs other stages than asked for: " + join(differ);
}

json_object stages_report(yyjson_val *start_reply) {
    yyjson_val *applied = applied_options(start_reply);
    json_object report;
    report.add_bool("denoise", reply_bool(applied, "denoise"));
    // The member keeps its place in the report whether or not the gate ran; its type tells the two
    // cases apart.
    if (gate_on(applied)) report.add_number("gate_db", reply_number(applied, "gate_db"));
    else report.add_bool("gate_db", false);
    // Unlike the start options, the report writes the gains even at 0 dB, so its set of members is
    // the same for every run.
    report.add_number("input_gain_db", reply_number(applied, "input_gain_db"));
    report.add_number("output_gain_db", reply_number(applied, "output_gain_db"));
    report.add_bool("bypass", reply_bool(applied, "bypass"));
    return report;
}

// Takes two replies from different moments: the settings and delays come from the start reply, the
// silenced time and the clipped samples from the statistics at the stop.
void print_stage_rows(yyjson_val *start_reply, yyjson_val *stats) {
    yyjson_val *applied = applied_options(start_reply);
    const bool denoise = reply_bool(applied, "denoise"), gate = gate_on(applied);
    std::vector<std::string> stages{denoise ? "noise suppression" : "no noise suppression"};
    if (!gate) stages.emplace_back("no gate");
    else {
        char buf[128];
        // gated_ms is in milliseconds, so 1500 is shown as "1.50 s". The string made by seconds()
        // lives until the end of this statement, which keeps its c_str() valid during the call.
        snprintf(buf, sizeof buf, "gate at %.1f dBFS (silenced %s of the input)", reply_number(applied, "gate_db"),
                 seconds(reply_number(stats, "gated_ms") / 1000.0).c_str());
        stages.emplace_back(buf);
    }
    if (reply_bool(applied, "bypass")) stages.emplace_back("bypass (the converter left out of the output)");
    row("stages", join(stages));
    row("gains", "input " + db_text(reply_number(applied, "input_gain_db")) + ", output " +
                     db_text(reply_number(applied, "output_gain_db")) + "; " +
                     std::to_string(static_cast<long long>(reply_number(stats, "clipped_samples"))) +
                     " output samples clipped");
    // The chunk and every stage that runs or delays: the gate, which looks at no sample ahead,
    // shows its 0 ms when it runs.
    yyjson_val *latency = yyjson_obj_get(start_reply, "latency");
    struct term {
        const char *key, *name;
        bool runs;
    };
    // A term marked true is printed even at 0 ms. The last three are marked false, as whether they
    // run is not looked up here; they appear only when the reply gives them a delay.
    const term terms[] = {{"chunk_ms", "chunk", true},
                          {"denoiser_ms", "denoiser", denoise},
                          {"gate_ms", "gate", gate},
                          {"pitch_shifter_ms", "pitch shifter", false},
                          {"resampler_ms", "resampler", false},
                          {"overlap_ms", "overlap", false}};
    std::string sum;
    int count = 0;
    for (const term &t : terms) {
        const double ms = reply_number(latency, t.key);
        if (!t.runs && ms == 0.0) continue;
        // The count is raised after it is tested, so the first term gets no plus sign in front.
        sum += (count++ ? " + " : "") + std::string(t.name) + " " + ms_text(ms);
    }
    // The total is the library's own figure, not an addition made here. A 200 ms chunk with a 10
    // ms denoiser and the gate reads "chunk 200.0 ms + denoiser 10.0 ms + gate 0.0 ms = 210.0 ms"
    // when total_ms is 210; a single term stands alone.
    row("delays", count > 1 ? sum + " = " + ms_text(reply_number(latency, "total_ms")) : sum);
}

}  // namespace kt_tool
