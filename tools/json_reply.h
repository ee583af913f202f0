// The library's replies taken apart for readable printing. The tool sees only the public
// header, so it reads the compact JSON texts itself; the replies are small objects of strings,
// numbers, booleans and arrays, which is all this reader needs to understand.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace kt_tool
