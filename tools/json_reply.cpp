/*
 * Reading and writing JSON take separate paths here. On the way in, yyjson parses the text,
 * convert copies the result recursively into a json_value tree that owns its strings, and the
 * lookups search that tree. On the way out, json_object holds a mutable yyjson document that grows
 * by one member per add call, and text() serializes it without consuming it. Keys and texts pass
 * through well_formed_utf8 before they reach the writer.
 */
#include "json_reply.h"

#include <yyjson.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>

namespace kt_tool {

// A linear scan in document order, so the earlier of two equal keys wins. Only objects fill
// members, which is why other kinds find nothing. The pointer refers into this value and is valid
// only while members is unchanged.
const json_value *json_value::get(const std::string &key) const {
    for (const auto &m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

namespace {

// The library's replies are two levels deep; a deeper text is not one of them, and the bound
// keeps the recursion's stack small whatever the text.
constexpr int MAX_DEPTH = 64;

// Fills out, which must be a fresh json_value, since items and members are appended. The root has
// depth 0, so 64 nested levels below it pass and the 65th fails. After false, out is partly filled
// and parse_json drops it.
bool convert(yyjson_val *v, json_value &out, int depth) {
    if (depth > MAX_DEPTH) return false;
    switch (yyjson_get_type(v)) {
    case YYJSON_TYPE_NULL: out.type = json_value::kind::null; return true;
    case YYJSON_TYPE_BOOL:
        out.type = json_value::kind::boolean;
        out.boolean = yyjson_get_bool(v);
        return true;
    case YYJSON_TYPE_NUM:
        out.type = json_value::kind::number;
        // Integers become double too, so those beyond 2^53 may lose their last digits.
        out.number = yyjson_get_num(v);
        return true;
    case YYJSON_TYPE_STR:
        out.type = json_value::kind::string;
        out.text.assign(yyjson_get_str(v), yyjson_get_len(v));
        return true;
    case YYJSON_TYPE_ARR: {
        out.type = json_value::kind::array;
        size_t i, n;
        yyjson_val *item;
        yyjson_arr_foreach(v, i, n, item) {
            out.items.emplace_back();
            if (!convert(item, out.items.back(), depth + 1)) return false;
        }
        return true;
    }
    case YYJSON_TYPE_OBJ: {
        out.type = json_value::kind::object;
        size_t i, n;
        yyjson_val *key, *value;
        yyjson_obj_foreach(v, i, n, key, value) {
            out.members.emplace_back(std::string(yyjson_get_str(key), yyjson_get_len(key)), json_value{});
            if (!convert(value, out.members.back().second, depth + 1)) return false;
        }
        return true;
    }
    default: return false;
    }
}


}  // namespace

// text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD: JSON
// holds Unicode text only, and file names are any bytes.
std::string well_formed_utf8(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        // The lead byte gives the sequence length: 0xE2 >> 4 is 0xE, so 3. A continuation byte or
        // one from 0xF8 up gives 0 and is replaced.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The length check comes before the continuation loop, so a sequence cut off at the end is
        // not read past the text.
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        if (ok && len > 1) {
            // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8 either.
            uint32_t code = c & (0x7F >> len);
            // For E2 82 AC the lead byte leaves 0x2, then 0x82, then 0x20AC.
            for (size_t k = 1; k < len; ++k) code = (code << 6) | (s[i + k] & 0x3F);
            // Smallest code point for each length, indexed by len: C0 AF decodes to 0x2F, below
            // 0x80, and is refused as overlong.
            static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = code >= least[len] && code <= 0x10FFFF && !(code >= 0xD800 && code < 0xE000);
        }
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte, not len, so a good character after a broken sequence survives:
            // E2 82 41 becomes two U+FFFD and "A".
            ++i;
        }
    }
    return out;
}

// A text nested deeper than MAX_DEPTH also gives std::nullopt. The yyjson document is freed on
// return, which is fine because convert copied everything out of it.
std::optional<json_value> parse_json(const std::string &text) {
    // Strict JSON: no comments, no NaN or Inf literals, nothing after the value.
    const std::unique_ptr<yyjson_doc, decltype(&yyjson_doc_free)> doc(
        yyjson_read(text.data(), text.size(), YYJSON_READ_NOFLAG), yyjson_doc_free);
    if (!doc) return std::nullopt;
    json_value v;
    if (!convert(yyjson_doc_get_root(doc.get()), v, 0)) return std::nullopt;
    return v;
}

// An empty string that is present is returned as it is; the fallback does not replace it.
std::string reply_text(const json_value &reply, const std::string &key, const std::string &fallback) {
    const json_value *v = reply.get(key);
    return v && v->type == json_value::kind::string ? v->text : fallback;
}

double reply_number(const json_value &reply, const std::string &key, double fallback) {
    const json_value *v = reply.get(key);
    return v && v->type == json_value::kind::number ? v->number : fallback;
}

bool reply_bool(const json_value &reply, const std::string &key, bool fallback) {
    const json_value *v = reply.get(key);
    return v && v->type == json_value::kind::boolean ? v->boolean : fallback;
}

// Skipped items leave no gap, so positions in the result can differ from those in the array.
std::vector<std::string> reply_texts(const json_value &reply, const std::string &key) {
    std::vector<std::string> out;
    const json_value *v = reply.get(key);
    if (!v || v->type != json_value::kind::array) return out;
    for (const auto &item : v->items)
        if (item.type == json_value::kind::string) out.push_back(item.text);
    return out;
}

json_object::json_object() : doc_(yyjson_mut_doc_new(nullptr)), root_(nullptr) {
    if (!doc_) throw std::bad_alloc();
    root_ = yyjson_mut_obj(doc_);
    if (!root_) {
        // The destructor does not run when a constructor throws, so the document is freed by hand.
        yyjson_mut_doc_free(doc_);
        throw std::bad_alloc();
    }
    yyjson_mut_doc_set_root(doc_, root_);
}

json_object::~json_object() { yyjson_mut_doc_free(doc_); }

// The adders pass the new value unchecked; a null from a failed allocation is caught here. Keys
// are not compared with earlier ones, so adding one twice writes it twice.
json_object &json_object::add(const std::string &key, yyjson_mut_val *value) {
    // Keys and texts are copied into the document: the caller's strings may not outlive it.
    const std::string name = well_formed_utf8(key);
    yyjson_mut_val *k = yyjson_mut_strncpy(doc_, name.data(), name.size());
    if (!k || !value || !yyjson_mut_obj_add(root_, k, value)) throw std::bad_alloc();
    return *this;
}

json_object &json_object::add_text(const std::string &key, const std::string &value) {
    const std::string text = well_formed_utf8(value);
    return add(key, yyjson_mut_strncpy(doc_, text.data(), text.size()));
}

json_object &json_object::add_bool(const std::string &key, bool value) { return add(key, yyjson_mut_bool(doc_, value)); }

json_object &json_object::add_int(const std::string &key, int64_t value) { return add(key, yyjson_mut_sint(doc_, value)); }

json_object &json_object::add_uint(const std::string &key, uint64_t value) {
    return add(key, yyjson_mut_uint(doc_, value));
}

// NaN or an infinity is accepted here and makes only the later text() call fail.
json_object &json_object::add_number(const std::string &key, double value) {
    return add(key, yyjson_mut_real(doc_, value));
}

bool json_object::empty() const { return yyjson_mut_obj_size(root_) == 0; }

std::string json_object::text() const {
    size_t length = 0;
    yyjson_write_err err;
    char *written = yyjson_mut_write_opts(doc_, YYJSON_WRITE_NOFLAG, nullptr, &length, &err);
    if (!written) throw std::invalid_argument(std::string("options that are not JSON: ") + err.msg);
    std::string out(written, length);
    // With no allocator given, yyjson uses malloc, so the buffer is released with free.
    free(written);
    return out;
}

std::string json_string(const std::string &s) {
    const std::string text = well_formed_utf8(s);
    const std::unique_ptr<yyjson_mut_doc, decltype(&yyjson_mut_doc_free)> doc(yyjson_mut_doc_new(nullptr),
                                                                             yyjson_mut_doc_free);
    if (!doc) throw std::bad_alloc();
    // yyjson_mut_strn stores the pointer without copying, so text must stay alive and unchanged
    // until the write below.
    yyjson_mut_doc_set_root(doc.get(), yyjson_mut_strn(doc.get(), text.data(), text.size()));
    size_t length = 0;
    char *written = yyjson_mut_write(doc.get(), YYJSON_WRITE_NOFLAG, &length);
    if (!written) throw std::bad_alloc();
    std::string out(written, length);
    free(written);
    return out;
}

}  // namespace kt_tool
