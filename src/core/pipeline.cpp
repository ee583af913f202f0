// The conversion pipeline: one spectrogram feeds the speaker encoder (which measures who speaks
// in the input) and then the converter (which re-renders the input with the target voice).
// Cloning measures its reference clip with the same speaker-encoder run.
//
// What the library relies on in the two models, and nothing more:
//
//   speaker encoder   in  "spec"          float32 [1, 513, T]   magnitude spectrogram, bin-major
//                     out "speaker"       float32, >= 256 values; the first 256 are the embedding
//   converter         in  "spec"          float32 [1, 513, T]
//                     in  "spec_lengths"  int64   [1]           T
//                     in  "g_src"         float32 [1, 256, 1]   embedding of the input's speaker
//                     in  "g_tgt"         float32 [1, 256, 1]   embedding of the target voice
//                     in  "noise"         float32 [1, 192, T]   zeros (conversions repeat exactly),
//                                                               or seeded N(0, 1) draws on request
//                     in  "tau"           float32 scalar        0.3, or the one asked for
//                     out "audio"         float32, any shape    mono samples at 22 050 Hz
#include <algorithm>
#include <climits>
#include <cstring>

#include "fft.h"
#include "heap_ptr.h"
#include "pipeline.h"
#include "runtime.h"
#include "sampling.h"
#include "sizes.h"
#include "state.h"

namespace kt {

static const char *const SPEAKER_INPUTS[] = {"spec"};
static const char *const SPEAKER_OUTPUTS[] = {"speaker"};
static const char *const CONVERTER_INPUTS[] = {"spec", "spec_lengths", "g_src", "g_tgt", "noise", "tau"};
static const char *const CONVERTER_OUTPUTS[] = {"audio"};
static constexpr int MAX_OUTPUT_PER_FRAME = 4 * HOP_LENGTH;  // output samples per spectrogram frame
static constexpr size_t MIN_OUTPUT_BOUND = size_t{1} << 20;  // samples (47.6 s at 22 050 Hz)

// A tensor over library memory of the given element type; the runtime never owns the buffer.
static OrtStatus *make_tensor(void *data, size_t bytes, const int64_t *shape, size_t rank,
                              ONNXTensorElementDataType type, OrtValue **out) {
    return ort_api()->CreateTensorWithDataAsOrtValue(g_mem, data, bytes, shape, rank, type, out);
}

// Element type and count of a tensor; false when the runtime cannot say.
static bool tensor_info(OrtValue *value, ONNXTensorElementDataType *type, size_t *count) {
    const OrtApi *api = ort_api();
    OrtTensorTypeAndShapeInfo *raw = nullptr;
    OrtStatus *status = api->GetTensorTypeAndShape(value, &raw);
    if (status) {
        ort_ignore(status);
        return false;
    }
    ort_ptr<OrtTensorTypeAndShapeInfo> info(raw);
    *type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    *count = 0;
    ort_ignore(api->GetTensorElementType(info.get(), type));
    ort_ignore(api->GetTensorShapeElementCount(info.get(), count));
    return true;
}

static void *tensor_data(OrtValue *value) {
    void *data = nullptr;
    ort_ignore(ort_api()->GetTensorMutableData(value, &data));
    return data;
}

// Copies the first EMBEDDING_DIM values of a speaker-encoder output into dst. Refuses (with a
// message, dst untouched) an output without data, of another type or with fewer values.
static int read_speaker_embedding(OrtValue *speaker_output, float *dst) {
    ONNXTensorElementDataType type;
    size_t count;
    if (!tensor_info(speaker_output, &type, &count) || type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
        count < static_cast<size_t>(EMBEDDING_DIM)) {
        set_error(KALTRANE_ERR_MODEL_FAILURE, "Speaker encoder output is not 256 float32 values");
        return -1;
    }
    const void *data = tensor_data(speaker_output);
    if (!data) {
        set_error(KALTRANE_ERR_MODEL_FAILURE, "Speaker encoder output has no data");
        return -1;
    }
    memcpy(dst, data, sizeof(float) * EMBEDDING_DIM);
    return 0;
}

// The labels of a speaker-encoder failure name whose spectrogram it was: a conversion's own
// input, or a reference clip being cloned.
static const struct {
    const char *tensor, *run;
} SPEAKER_LABELS[] = {
    {"CreateTensor val_spec_spk", "Run SpeakerEncoder"},
    {"CreateTensor ref_spec", "Run SpeakerEncoder (reference clip)"},
};

int compute_spectrogram(const float *audio, int count, heap_ptr<float> *spectrogram, int *frames, const char *failure) {
    float *raw = nullptr;
    int computed = 0;
    if (qx_compute_spectrogram(audio, count, &raw, &computed) != 0 || computed <= 0) {
        free(raw);
        set_error(KALTRANE_ERR_INTERNAL, "%s", failure);
        return -1;
    }
    spectrogram->reset(raw);
    *frames = computed;
    return 0;
}

int measure_speaker(float *spectrogram, int frames, float *emb, speaker_source source, bool release_memory) {
    const auto &labels = SPEAKER_LABELS[source];
    const int64_t spec_shape[] = {1, N_BINS, frames};
    const size_t spec_bytes = sizeof(float) * N_BINS * static_cast<size_t>(frames);
    OrtValue *raw = nullptr;
    OrtStatus *status = make_tensor(spectrogram, spec_bytes, spec_shape, 3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw);
    if (status) {
        ort_fail(labels.tensor, status);
        return -1;
    }
    ort_ptr<OrtValue> spec(raw);
    OrtValue *speaker_raw = nullptr;
    OrtValue *inputs[] = {spec.get()};
    OrtRunOptions *run_options = release_memory && g_release_run_options ? g_release_run_options : g_run_options;
    status = ort_api()->Run(g_sess_speaker, run_options, SPEAKER_INPUTS, inputs, 1, SPEAKER_OUTPUTS, 1, &speaker_raw);
    spec.reset();
    if (status) {
        ort_fail(labels.run, status);
        return -1;
    }
    ort_ptr<OrtValue> speaker_output(speaker_raw);
    return read_speaker_embedding(speaker_output.get(), emb);
}

int run_converter(heap_ptr<float> &spectrogram, int frames, const float *src_emb, const float *target_emb,
                  float **out_audio, int *out_num_samples, const sampling_noise &sampling, int64_t first_frame,
                  bool release_memory) {
    const OrtApi *api = ort_api();
    const int64_t spec_shape[] = {1, N_BINS, frames};
    const size_t spec_bytes = sizeof(float) * N_BINS * static_cast<size_t>(frames);
    // Converter inputs, all over library memory; the converter never runs with one missing.
    int64_t spec_lengths = frames;
    float tau = sampling.tau;
    const size_t noise_count = static_cast<size_t>(NOISE_CHANNELS) * static_cast<size_t>(frames);
    heap_ptr<float> noise;
    ort_ptr<OrtValue> inputs[6];
    {
        const int64_t length_shape[] = {1};
        const int64_t emb_shape[] = {1, EMBEDDING_DIM, 1};
        const int64_t noise_shape[] = {1, NOISE_CHANNELS, frames};
        OrtValue *raw = nullptr;
        OrtStatus *status = make_tensor(spectrogram.get(), spec_bytes, spec_shape, 3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw);
        if (status) {
            ort_fail("CreateTensor val_spec", status);
            return -1;
        }
        inputs[0].reset(raw);
        struct input_spec {
            const char *label;
            void *data;
            size_t bytes;
            const int64_t *shape;
            size_t rank;
            ONNXTensorElementDataType type;
        };
        noise.reset(static_cast<float *>(malloc(sizeof(float) * noise_count)));
        if (!noise) {
            set_error(KALTRANE_ERR_OUT_OF_MEMORY, "Memory allocation failed for noise");
            return -1;
        }
        fill_sampling_noise(sampling, noise.get(), NOISE_CHANNELS, frames, first_frame);
        const input_spec rest[] = {
            {"CreateTensor spec_lengths", &spec_lengths, sizeof spec_lengths, length_shape, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64},
            {"CreateTensor g_src", const_cast<float *>(src_emb), sizeof(float) * EMBEDDING_DIM, emb_shape, 3,
             ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT},
            {"CreateTensor g_tgt", const_cast<float *>(target_emb), sizeof(float) * EMBEDDING_DIM, emb_shape, 3,
             ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT},
            {"CreateTensor noise", noise.get(), sizeof(float) * noise_count, noise_shape, 3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT},
            {"CreateTensor tau", &tau, sizeof tau, nullptr, 0, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT},
        };
        for (size_t i = 0; i < 5; ++i) {
            raw = nullptr;
            status = make_tensor(rest[i].data, rest[i].bytes, rest[i].shape, rest[i].rank, rest[i].type, &raw);
            if (status) {
                ort_fail(rest[i].label, status);
                return -1;
            }
            inputs[i + 1].reset(raw);
        }
    }

    OrtValue *input_values[6];
    for (int i = 0; i < 6; ++i) input_values[i] = inputs[i].get();
    OrtValue *audio_raw = nullptr;
    OrtRunOptions *run_options = release_memory && g_release_run_options ? g_release_run_options : g_run_options;
    OrtStatus *status = api->Run(g_sess_converter, run_options, CONVERTER_INPUTS, input_values, 6, CONVERTER_OUTPUTS, 1, &audio_raw);
    noise.reset();
    spectrogram.reset();
    for (auto &input : inputs) input.reset();
    if (status) {
        ort_fail("Run Converter", status);
        return -1;
    }
    ort_ptr<OrtValue> audio_output(audio_raw);

    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    size_t count = 0;
    const bool have_info = tensor_info(audio_output.get(), &type, &count);
    if (have_info && count > 0 && type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        set_error(KALTRANE_ERR_MODEL_FAILURE, "Converter output is not float32");
        return -1;
    }
    // The converter renders HOP_LENGTH samples per frame, but a model may answer any length, and
    // what it answers is the conversion's result (the stream cuts a chunk's to its room itself).
    // Only the absurd is refused: longer than four times the frames' rendering and than a floor
    // no short input's honest answer reaches (a broken or hostile model answering 250 M samples
    // for 1 s, which written out would fill the disk in the caller's name).
    const size_t max_count =
        std::max(static_cast<size_t>(MAX_OUTPUT_PER_FRAME) * static_cast<size_t>(frames), MIN_OUTPUT_BOUND);
    if (count > static_cast<size_t>(INT_MAX) || count > max_count) {
        set_error(KALTRANE_ERR_MODEL_FAILURE, "Converter output is too long");
        return -1;
    }
    const void *data = count > 0 ? tensor_data(audio_output.get()) : nullptr;
    if (count > 0 && !data) {
        set_error(KALTRANE_ERR_MODEL_FAILURE, "Converter output has no data");
        return -1;
    }
    // At least one element, so that an empty result is still an array the caller can free.
    auto *result = static_cast<float *>(malloc(sizeof(float) * (count > 0 ? count : 1)));
    if (!result) {
        set_error(KALTRANE_ERR_OUT_OF_MEMORY, "Memory allocation failed for output audio");
        return -1;
    }
    if (count > 0) memcpy(result, data, sizeof(float) * count);
    audio_output.reset();
    *out_audio = result;
    *out_num_samples = static_cast<int>(count);
    return 0;
}

int convert_voice(const float *audio, int num_samples, const float *target_emb, float **out_audio, int *out_num_samples,
                  const sampling_noise &sampling, int64_t first_frame) {
    return convert_voice_with(audio, num_samples, target_emb, nullptr, nullptr, out_audio, out_num_samples, sampling,
                              first_frame);
}

int convert_voice_with(const float *audio, int num_samples, const float *target_emb, source_embedding_hook hook,
                       void *ctx, float **out_audio, int *out_num_samples, const sampling_noise &sampling,
                       int64_t first_frame) {
    if (!g_initialized || !audio || num_samples < N_FFT || !target_emb) {
        set_error(audio && target_emb && num_samples < N_FFT ? KALTRANE_ERR_TOO_SHORT : KALTRANE_ERR_INTERNAL, "Invalid inference parameters");
        return -1;
    }
    heap_ptr<float> spectrogram;
    int frames = 0;
    if (compute_spectrogram(audio, num_samples, &spectrogram, &frames) != 0) return -1;
    // Speaker encoder: the source embedding is always measured from the input itself.
    float src_emb[EMBEDDING_DIM];
    if (measure_speaker(spectrogram.get(), frames, src_emb) != 0) return -1;
    if (hook) hook(src_emb, ctx);
    return run_converter(spectrogram, frames, src_emb, target_emb, out_audio, out_num_samples, sampling, first_frame);
}

}  // namespace kt
