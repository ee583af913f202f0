/*
 * Turns a JSON text into a tree of json_value nodes and reads single members back out with
 * fallbacks. parse_json runs one parser over the text: document calls value, which picks a branch
 * by the next character, and object and array call value again for what they contain. These
 * methods share one cursor, pos_, which moves forward only. A false from any of them passes
 * straight up and ends the parse, so a half-built tree never reaches the caller. The reply_
 * functions work on a finished tree and treat a missing member and one of the wrong type alike.
 */
#include "json_reply.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kt_tool {

// A linear search in text order, so of two members with the same key the first wins. The pointer
// refers into members and holds only while this value lives and that vector is unchanged.
const json_value *json_value::get(const std::string &key) const {
    for (const auto &m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

namespace {

// Recursive descent over the text; depth is bounded so that a hostile text cannot exhaust the
// stack (the library's replies are two levels deep).
class parser {
public:
    explicit parser(const std::string &text) : s_(text) {}

    bool document(json_value &out) {
        skip_blanks();
        if (!value(out, 0)) return false;
        skip_blanks();
        // Anything left after the value fails the text: "{} x" stops at the x and is refused.
        return pos_ == s_.size();
    }

private:
    // The outermost value has depth 0, so 65 nested arrays pass and a 66th is refused.
    static constexpr int MAX_DEPTH = 64;
    // A reference, not a copy: the text must outlive the parser.
    const std::string &s_;
    size_t pos_ = 0;

    bool at_end() const { return pos_ >= s_.size(); }
    // The '\0' at the end matches no expected character, so callers can test peek() without
    // checking for the end first.
    char peek() const { return at_end() ? '\0' : s_[pos_]; }

    void skip_blanks() {
        while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    }

    bool literal(const char *word) {
        const size_t n = strlen(word);
        // compare clips the range at the end of the text, so a cut-off word such as "tru" is
        // simply unequal. The cursor moves only on a match.
        if (s_.compare(pos_, n, word) != 0) return false;
        pos_ += n;
        return true;
    }

    bool value(json_value &out, int depth) {
        if (depth > MAX_DEPTH) return false;
        switch (peek()) {
        case '{': return object(out, depth);
        case '[': return array(out, depth);
        case '"': out.type = json_value::kind::string; return string(out.text);
        case 't': out.type = json_value::kind::boolean; out.boolean = true; return literal("true");
        case 'f': out.type = json_value::kind::boolean; out.boolean = false; return literal("false");
        case 'n': out.type = json_value::kind::null; return literal("null");
        // Every other character, the end of the text included, lands here and is refused by
        // number's first digit check.
        default: return number(out);
        }
    }

    bool object(json_value &out, int depth) {
        out.type = json_value::kind::object;
        ++pos_;
        skip_blanks();
        if (peek() == '}') { ++pos_; return true; }
        for (;;) {
            std::pair<std::string, json_value> member;
            skip_blanks();
            // After a comma this demands another key, which is why {"a":1,} fails.
            if (peek() != '"' || !string(member.first)) return false;
            skip_blanks();
            if (peek() != ':') return false;
            ++pos_;
            skip_blanks();
            if (!value(member.second, depth + 1)) return false;
            out.members.push_back(std::move(member));
            skip_blanks();
            if (peek() == ',') { ++pos_; continue; }
            if (peek() == '}') { ++pos_; return true; }
            return false;
        }
    }

    bool array(json_value &out, int depth) {
        out.type = json_value::kind::array;
        ++pos_;
        skip_blanks();
        if (peek() == ']') { ++pos_; return true; }
        for (;;) {
            json_value item;
            skip_blanks();
            // A ']' straight after a comma reaches value and fails as a number, so [1,] is
            // refused.
            if (!value(item, depth + 1)) return false;
            out.items.push_back(std::move(item));
            skip_blanks();
            if (peek() == ',') { ++pos_; continue; }
            if (peek() == ']') { ++pos_; return true; }
            return false;
        }
    }

    bool hex4(uint32_t &code) {
        // Checked once here, so the loop can read four characters without testing for the end.
        if (pos_ + 4 > s_.size()) return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[pos_++];
            code <<= 4;
            if (c >= '0' && c <= '9') code |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') code |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') code |= static_cast<uint32_t>(c - 'A' + 10);
            else return false;
        }
        return true;
    }

    // Each trailing byte carries six bits under a 0x80 mark, the lead byte the rest: 0xE9 becomes
    // C3 A9.
    static void put_utf8(std::string &out, uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    bool string(std::string &out) {
        ++pos_;  // the opening quote
        while (!at_end()) {
            const char c = s_[pos_++];
            if (c == '"') return true;
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative
            // and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') { out += c; continue; }
            if (at_end()) return false;
            const char e = s_[pos_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t code;
                if (!hex4(code)) return false;
                if (code >= 0xD800 && code < 0xDC00) {
                    uint32_t low;
                    if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
                    // Joins a surrogate pair, ten bits from each half: D83D and DE00 give 0x10000
                    // + 0xF400 + 0x200 = 0x1F600. A high half without its low half has already
                    // failed.
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code < 0xE000) {
                    // A low half with no high half before it is no character.
                    return false;
                }
                put_utf8(out, code);
                break;
            }
            default: return false;
            }
        }
        return false;
    }

    bool number(json_value &out) {
        // The grammar first (strtod alone would take "inf", hex and leading '+'), then strtod.
        const size_t start = pos_;
        if (peek() == '-') ++pos_;
        // A leading zero stands alone: for "01" the number ends after the 0, and the leftover 1
        // makes the caller fail.
        if (peek() == '0') ++pos_;
        else if (peek() >= '1' && peek() <= '9') while (peek() >= '0' && peek() <= '9') ++pos_;
        else return false;
        if (peek() == '.') {
            ++pos_;
            if (!(peek() >= '0' && peek() <= '9')) return false;
            while (peek() >= '0' && peek() <= '9') ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!(peek() >= '0' && peek() <= '9')) return false;
            while (peek() >= '0' && peek() <= '9') ++pos_;
        }
        // The copy ends where the grammar stopped, so strtod cannot read on into the text that
        // follows.
        const std::string digits = s_.substr(start, pos_ - start);
        out.type = json_value::kind::number;
        out.number = strtod(digits.c_str(), nullptr);
        return true;
    }
};

}  // namespace

std::optional<json_value> parse_json(const std::string &text) {
    json_value v;
    parser p(text);
    if (!p.document(v)) return std::nullopt;
    return v;
}

std::string reply_text(const json_value &reply, const std::string &key, const std::string &fallback) {
    const json_value *v = reply.get(key);
    // The type test is needed because text is empty in a value of another kind, which would hide
    // the fallback.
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

std::vector<std::string> reply_texts(const json_value &reply, const std::string &key) {
    std::vector<std::string> out;
    const json_value *v = reply.get(key);
    if (!v || v->type != json_value::kind::array) return out;
    // Elements that are not strings are skipped, so positions in the result can differ from those
    // in the array.
    for (const auto &item : v->items)
        if (item.type == json_value::kind::string) out.push_back(item.text);
    return out;
}

}  // namespace kt_tool
