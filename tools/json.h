// JSON in the tool, all of it through yyjson: the library's replies read in place (a parsed
// document and lookups on its objects), and the options and reports the tool writes built member
// by member, so that no flag's value or file name can make them invalid text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <yyjson.h>

namespace kt_tool {

// A JSON text parsed strictly (no comments, no NaN or Inf literals, nothing after the value).
// root() is null for no text or one that is not JSON; the lookups below take a null value and
// give their fallback, so a reply that did not come can be read like an empty one.
class json_doc {
public:
    explicit json_doc(const char *text);
    explicit json_doc(const std::string &text);
    yyjson_val *root() const { return doc_ ? yyjson_doc_get_root(doc_.get()) : nullptr; }

private:
    struct release {
        void operator()(yyjson_doc *doc) const { yyjson_doc_free(doc); }
    };
    std::unique_ptr<yyjson_doc, release> doc_;
};

// The first member named key of object, with a fallback for a missing member, one of another
// type, or an object that is none.
std::string reply_text(yyjson_val *object, const char *key, const std::string &fallback = "?");
double reply_number(yyjson_val *object, const char *key, double fallback = 0.0);
bool reply_bool(yyjson_val *object, const char *key, bool fallback = false);
// The strings of an array member (other items skipped); empty when there is no such array.
std::vector<std::string> reply_texts(yyjson_val *object, const char *key);

// A JSON object written by yyjson, members in the order they are added. yyjson refuses what JSON
// cannot hold (NaN, infinities): text() then throws std::invalid_argument rather than hand out
// something that is not JSON. Texts that are not UTF-8 (file names may be any bytes) get U+FFFD
// for each stray byte.
class json_object {
public:
    json_object();
    json_object(json_object &&other) noexcept;
    json_object &operator=(json_object &&) = delete;
    json_object(const json_object &) = delete;
    json_object &operator=(const json_object &) = delete;
    ~json_object();

    json_object &add_text(const char *key, const std::string &value);
    json_object &add_bool(const char *key, bool value);
    json_object &add_int(const char *key, int64_t value);
    json_object &add_uint(const char *key, uint64_t value);
    json_object &add_number(const char *key, double value);
    // value with this many decimals, or null when it is not finite: for measured figures, whose
    // last digits are noise.
    json_object &add_fixed(const char *key, double value, int decimals);
    // A copy of the JSON text json (a reply of the library), or null when it is not JSON.
    json_object &add_json(const char *key, const std::string &json);
    // A copy of a value read from a reply (a member of a json_doc), or null for none.
    json_object &add_value(const char *key, yyjson_val *value);
    // Copies of every member of the JSON object text json (a reply of the library), in its order;
    // nothing when it is not an object.
    json_object &add_members(const std::string &json);
    // Copies of other objects: one, or an array of them.
    json_object &add_object(const char *key, const json_object &member);
    json_object &add_array(const char *key, const std::vector<json_object> &items);
    bool empty() const;
    std::string text() const;

private:
    json_object &add(const char *key, yyjson_mut_val *value);
    yyjson_mut_doc *doc_;
    yyjson_mut_val *root_;
};

}  // namespace kt_tool
