#include "testutil.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace kt_test {

temp_dir::temp_dir() {
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && base[0] ? base : "/tmp") + "/kaltrane-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

temp_dir::~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string test_model(const std::string &name) { return std::string(KT_TEST_MODELS_DIR) + "/" + name; }

void make_models_dir(const std::string &dir, const std::string &converter, const std::string &speaker) {
    std::filesystem::create_directories(dir);
    if (!converter.empty())
        std::filesystem::create_symlink(test_model(converter), dir + "/openvoice_converter.onnx");
    if (!speaker.empty())
        std::filesystem::create_symlink(test_model(speaker), dir + "/openvoice_speaker.onnx");
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path);
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        fclose(f);
        throw std::runtime_error("cannot write " + path);
    }
    if (fclose(f) != 0) throw std::runtime_error("cannot close " + path);
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::vector<uint8_t> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    return bytes;
}

std::vector<uint8_t> voice_bytes(const std::vector<float> &values, size_t extra_bytes) {
    std::vector<uint8_t> bytes(values.size() * 4 + extra_bytes, 0xAB);
    memcpy(bytes.data(), values.data(), values.size() * 4);  // this machine is little-endian
    return bytes;
}

json::json(const char *text) : doc_(text ? yyjson_read(text, strlen(text), 0) : nullptr) {}

json::~json() { yyjson_doc_free(doc_); }

std::vector<std::string> json::keys() const {
    std::vector<std::string> out;
    yyjson_obj_iter it;
    yyjson_obj_iter_init(root(), &it);
    for (yyjson_val *k; (k = yyjson_obj_iter_next(&it));) out.emplace_back(yyjson_get_str(k));
    return out;
}

}  // namespace kt_test
