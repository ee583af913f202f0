// `kaltrane info`: the voices, the engine and the versions, and where the models come from.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.h"
#include "json.h"
#include "kaltrane.h"

namespace kt_tool {

namespace {

// models.json, which bench/network/make_bench_network.py writes beside the two ONNX files it
// exports: what exported them, and from which checkpoint (or seed).
void print_model_origin(const std::string &models) {
    FILE *f = fopen((models + "/models.json").c_str(), "rb");
    if (!f) return;
    std::string text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
    const json_doc parsed(text);
    yyjson_val *origin = parsed.root();
    if (!yyjson_is_obj(origin)) {
        row("exported", "models.json is not a JSON object");
        return;
    }
    char counts[128];
    snprintf(counts, sizeof counts, ", ONNX opset %.0f, %.0f parameters", reply_number(origin, "opset"),
             reply_number(origin, "parameters"));
    row("exported", "by " + reply_text(origin, "exporter") + counts);
    if (yyjson_is_str(yyjson_obj_get(origin, "checkpoint"))) {
        row("checkpoint", reply_text(origin, "checkpoint") + " (sha256 " + reply_text(origin, "checkpoint_sha256") + ")");
        row("config", reply_text(origin, "config"));
        row("weights", reply_text(origin, "weight_layout") + " in the checkpoint, resblock " +
                           reply_text(origin, "resblock"));
    } else if (yyjson_is_num(yyjson_obj_get(origin, "seed"))) {
        char random[96];
        snprintf(random, sizeof random, "none: random weights from seed %.0f", reply_number(origin, "seed"));
        row("checkpoint", random);
    }
    // The int8 converter's figure as its export measured it.
    yyjson_val *int8 = yyjson_obj_get(origin, "int8");
    if (yyjson_is_obj(int8)) {
        char figures[96];
        snprintf(figures, sizeof figures, ": %.1f dB SNR against fp32 on held-out speech (threshold %.0f dB), ",
                 reply_number(int8, "snr_db"), reply_number(int8, "threshold_db"));
        row("int8", reply_text(int8, "file") + figures + "measured on " + reply_text(int8, "measured_on") +
                        (reply_bool(int8, "forced") ? "; exported with --force" : ""));
    }
}

}  // namespace

CLI::App *add_info_command(CLI::App &app, info_options &o) {
    CLI::App *info = app.add_subcommand("info", "Show the voices, the engine and the versions");
    info->add_flag("--int8", o.int8, "Load the int8 converter (openvoice_converter.int8.onnx) instead");
    return info;
}

int run_info(const global_options &options, const info_options &o) {
    json_object init;
    if (o.int8) init.add_text("precision", "int8");
    library lib(options, std::move(init));
    if (!lib.ok()) return lib.fail_init();
    if (options.json) {
        printf("%s\n", lib.info_text().c_str());
        return EXIT_SUCCESS;
    }
    yyjson_val *info = lib.info();
    printf("kaltrane %s (interface %s)\n", KALTRANE_VERSION_STRING, kaltrane_version());
    row("models", lib.models());
    row("engine", reply_text(info, "engine") + " " + reply_text(info, "version"));
    row("voices", join(reply_texts(info, "voices")));
    row("custom", reply_bool(info, "custom_available") ? "available: learnt from a clip (convert --clone, stream --clone)"
                                                        : "not available");
    // The library's flag says that live streaming is offered, not that this machine keeps up:
    // that is measured per stream ("keeps up" in the reports of stream and live).
    row("streaming", reply_bool(info, "realtime")
                         ? "available (stream, live; whether this machine keeps up shows in their reports)"
                         : "not available");
    row("converter", o.int8 ? "openvoice_converter.int8.onnx (int8; stream and live take --int8)"
                            : "openvoice_converter.onnx (fp32; --int8 shows the int8 one)");
    row("saved", options.voices + " (clone --save NAME keeps a voice there; kaltrane voices lists them)");
    print_model_origin(lib.models());
    return EXIT_SUCCESS;
}

}  // namespace kt_tool
