/*
 * Reads the library's JSON replies and builds JSON objects to send or print, both on top of
 * yyjson. The reading helpers never fail: a missing key or a value of the wrong type gives the
 * fallback, or an empty list. On the building side every member goes through add, which copies the
 * key and attaches a value already created in the same document. Failures there are thrown, and
 * text writes out the finished object.
 */
#include "json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace kt_tool {

// Null text, like text that does not parse, leaves a null document.
json_doc::json_doc(const char *text)
    : doc_(text ? yyjson_read(text, strlen(text), YYJSON_READ_NOFLAG) : nullptr) {}

json_doc::json_doc(const std::string &text) : doc_(yyjson_read(text.data(), text.size(), YYJSON_READ_NOFLAG)) {}

std::string reply_text(yyjson_val *object, const char *key, const std::string &fallback) {
    yyjson_val *v = yyjson_obj_get(object, key);
    return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : fallback;
}

double reply_number(yyjson_val *object, const char *key, double fallback) {
    yyjson_val *v = yyjson_obj_get(object, key);
    return yyjson_is_num(v) ? yyjson_get_num(v) : fallback;
}

bool reply_bool(yyjson_val *object, const char *key, bool fallback) {
    yyjson_val *v = yyjson_obj_get(object, key);
    return yyjson_is_bool(v) ? yyjson_get_bool(v) : fallback;
}

std::vector<std::string> reply_texts(yyjson_val *object, const char *key) {
    std::vector<std::string> out;
    size_t i, n;
    yyjson_val *item;
    yyjson_arr_foreach(yyjson_obj_get(object, key), i, n, item) {
        if (yyjson_is_str(item)) out.emplace_back(yyjson_get_str(item), yyjson_get_len(item));
    }
    return out;
}

namespace {

// text with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD: JSON
// holds Unicode text only, and file names are any bytes.
std::string well_formed_utf8(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        // The lead byte gives the sequence length. A stray continuation byte such as 0x80 gets 0
        // and is replaced.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The length test comes first, so a sequence cut off at the end of the text is never read
        // past it.
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        if (ok && len > 1) {
            // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8 either.
            uint32_t code = c & (0x7F >> len);
            for (size_t k = 1; k < len; ++k) code = (code << 6) | (s[i + k] & 0x3F);
            static constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            // The bytes C3 A9 give 0xE9, which is at least 0x80 and is kept. C0 80 gives 0, an
            // overlong form, and is refused.
            ok = code >= least[len] && code <= 0x10FFFF && !(code >= 0xD800 && code < 0xE000);
        }
        if (ok) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a valid character right after a bad byte survives; C0
            // 80 becomes two replacement characters.
            ++i;
        }
    }
    return out;
}

}  // namespace

json_object::json_object() : doc_(yyjson_mut_doc_new(nullptr)), root_(nullptr) {
    if (!doc_) throw std::bad_alloc();
    root_ = yyjson_mut_obj(doc_);
    if (!root_) {
        // The destructor does not run for a constructor that throws, so the document is freed by
        // hand.
        yyjson_mut_doc_free(doc_);
        throw std::bad_alloc();
    }
    yyjson_mut_doc_set_root(doc_, root_);
}

// The source is emptied so that only one object frees the document; freeing null does nothing.
json_object::json_object(json_object &&other) noexcept : doc_(other.doc_), root_(other.root_) {
    other.doc_ = nullptr;
    other.root_ = nullptr;
}

json_object::~json_object() { yyjson_mut_doc_free(doc_); }

// Callers create the value before this check runs. On a moved-from object yyjson returns null for
// it, and testing doc_ first reports the real cause instead of bad_alloc. Keys are appended
// without a search for duplicates, so adding one twice writes it twice.
json_object &json_object::add(const char *key, yyjson_mut_val *value) {
    // Keys and texts are copied into the document: the caller's strings may not outlive it.
    if (!doc_) throw std::logic_error("a moved-from JSON object");
    const std::string name = well_formed_utf8(key);
    yyjson_mut_val *k = yyjson_mut_strncpy(doc_, name.data(), name.size());
    if (!k || !value || !yyjson_mut_obj_add(root_, k, value)) throw std::bad_alloc();
    return *this;
}

json_object &json_object::add_text(const char *key, const std::string &value) {
    const std::string text = well_formed_utf8(value);
    return add(key, yyjson_mut_strncpy(doc_, text.data(), text.size()));
}

json_object &json_object::add_bool(const char *key, bool value) { return add(key, yyjson_mut_bool(doc_, value)); }

json_object &json_object::add_int(const char *key, int64_t value) { return add(key, yyjson_mut_sint(doc_, value)); }

json_object &json_object::add_uint(const char *key, uint64_t value) { return add(key, yyjson_mut_uint(doc_, value)); }

// NaN and infinity are accepted here but make text throw later; add_fixed writes null for them.
json_object &json_object::add_number(const char *key, double value) { return add(key, yyjson_mut_real(doc_, value)); }

json_object &json_object::add_fixed(const char *key, double value, int decimals) {
    if (!std::isfinite(value)) return add(key, yyjson_mut_null(doc_));
    // As printf rounds it, trailing zeros kept ("30.000"): yyjson's own fixed notation drops them.
    char digits[64];
    const int n = snprintf(digits, sizeof digits, "%.*f", decimals, value);
    // snprintf returns the length it needed, so a cut number is noticed: 1e70 with 3 decimals
    // takes 75 characters and is added as an ordinary real.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof digits) return add(key, yyjson_mut_real(doc_, value));
    return add(key, yyjson_mut_rawncpy(doc_, digits, static_cast<size_t>(n)));
}

// Text that does not parse becomes null, not an error.
json_object &json_object::add_json(const char *key, const std::string &json) {
    const json_doc parsed(json);
    yyjson_val *root = parsed.root();
    return add(key, root ? yyjson_val_mut_copy(doc_, root) : yyjson_mut_null(doc_));
}

json_object &json_object::add_value(const char *key, yyjson_val *value) {
    return add(key, value ? yyjson_val_mut_copy(doc_, value) : yyjson_mut_null(doc_));
}

// Text that is not a JSON object adds nothing.
json_object &json_object::add_members(const std::string &json) {
    const json_doc parsed(json);
    size_t i, n;
    yyjson_val *key, *value;
    yyjson_obj_foreach(parsed.root(), i, n, key, value) {
        add(yyjson_get_str(key), yyjson_val_mut_copy(doc_, value));
    }
    return *this;
}

// The copy is deep, so member may be changed or destroyed afterwards.
json_object &json_object::add_object(const char *key, const json_object &member) {
    return add(key, yyjson_mut_val_mut_copy(doc_, member.root_));
}

json_object &json_object::add_array(const char *key, const std::vector<json_object> &items) {
    yyjson_mut_val *array = yyjson_mut_arr(doc_);
    // With no items the loop never tests array; add then catches a failed allocation.
    for (const auto &item : items)
        if (!array || !yyjson_mut_arr_append(array, yyjson_mut_val_mut_copy(doc_, item.root_))) throw std::bad_alloc();
    return add(key, array);
}

bool json_object::empty() const { return !root_ || yyjson_mut_obj_size(root_) == 0; }

std::string json_object::text() const {
    if (!doc_) throw std::logic_error("a moved-from JSON object");
    size_t length = 0;
    yyjson_write_err err;
    char *written = yyjson_mut_write_opts(doc_, YYJSON_WRITE_NOFLAG, nullptr, &length, &err);
    if (!written) throw std::invalid_argument(std::string("options that are not JSON: ") + err.msg);
    std::string out(written, length);
    // No allocator was passed to the writer, so its buffer comes from malloc and is released with
    // free.
    free(written);
    return out;
}

}  // namespace kt_tool
