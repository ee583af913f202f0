// JSON for the tool, through yyjson: the library's replies taken apart for readable printing,
// and the options the tool hands the library built member by member, so that no flag's value
// can make them invalid text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct yyjson_mut_doc;
struct yyjson_mut_val;

namespace kt_tool {

struct json_value {
    enum class kind { null, boolean, number, string, array, object };
    kind type = kind::null;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    std::vector<json_value> items;                              // array elements
    std::vector<std::pair<std::string, json_value>> members;    // object members, in order

    // The first member named key, or nullptr (also when this is not an object).
    const json_value *get(const std::string &key) const;
};

// Parses a whole JSON text; std::nullopt when it is not valid JSON.
std::optional<json_value> parse_json(const std::string &text);

// Member lookups with a fallback for a missing member or one of another type.
std::string reply_text(const json_value &reply, const std::string &key, const std::string &fallback = "?");
double reply_number(const json_value &reply, const std::string &key, double fallback = 0.0);
bool reply_bool(const json_value &reply, const std::string &key, bool fallback = false);
std::vector<std::string> reply_texts(const json_value &reply, const std::string &key);

// s as a JSON string, quotes included.
std::string json_string(const std::string &s);
// s with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string well_formed_utf8(const std::string &s);

// A JSON object, written by yyjson, which refuses what JSON cannot hold (NaN, infinities):
// text() then throws std::invalid_argument rather than hand out something that is not JSON.
// Texts that are not UTF-8 (file names may be any bytes) get U+FFFD for each stray byte.
class json_object {
public:
    json_object();
    ~json_object();
    json_object(const json_object &) = delete;
    json_object &operator=(const json_object &) = delete;

    json_object &add_text(const std::string &key, const std::string &value);
    json_object &add_bool(const std::string &key, bool value);
    json_object &add_int(const std::string &key, int64_t value);
    json_object &add_uint(const std::string &key, uint64_t value);
    json_object &add_number(const std::string &key, double value);
    bool empty() const;
    std::string text() const;

private:
    json_object &add(const std::string &key, yyjson_mut_val *value);
    yyjson_mut_doc *doc_;
    yyjson_mut_val *root_;
};

}  // namespace kt_tool
