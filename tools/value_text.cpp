/*
 * Reads a parameter value typed on the command line and words the messages for values and
 * equalization files that are refused. value_kind turns a parameter id into a kind; read_number
 * and accepted_forms both go by that kind, so a form added to one has to be added to the other.
 * The second half scans JSON text by characters, without a parser: it finds the end of a string,
 * decodes one for display and counts bands to word a refusal. Nothing is kept between calls.
 */
#include "value_text.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "param_ids.h"

namespace orvelkam::tool {
namespace {

// Lowers ASCII letters only; bytes from 0x80 up stay as they are, so a UTF-8 minus survives for
// read_number to replace.
std::string trimmed_lower(const std::string& text) {
    std::string out;
    for (unsigned char c : text) out += static_cast<char>(c < 0x80 ? std::tolower(c) : c);
    const size_t begin = out.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    return out.substr(begin, out.find_last_not_of(" \t") - begin + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ValueKind value_kind(clap_id id) {
    if (id == host::kOutputGainId) return ValueKind::kGain;
    if (id == host::kLoadSwitchId) return ValueKind::kLoadSwitch;
    const auto band = host::band_param_of(id);
    // An id that is no band parameter is treated as kOn and so comes out as a switch.
    switch (band ? band->kind : host::ParamKind::kOn) {
    case host::ParamKind::kType: return ValueKind::kType;
    case host::ParamKind::kFrequency: return ValueKind::kFrequency;
    case host::ParamKind::kGain: return ValueKind::kGain;
    case host::ParamKind::kQ: return ValueKind::kQ;
    case host::ParamKind::kOn: return ValueKind::kSwitch;
    }
    return ValueKind::kSwitch;
}

bool takes_words(ValueKind kind) {
    return kind == ValueKind::kType || kind == ValueKind::kSwitch || kind == ValueKind::kLoadSwitch;
}

// Consumes the text from left to right: a Q, a sign, digits, a separator, digits, blanks. What is
// left has to be a fitting unit, so "3 foo" gives nothing. why is written only for the ambiguous
// thousands case and otherwise keeps what the caller had in it.
std::optional<double> read_number(ValueKind kind, const std::string& text, std::string& why) {
    std::string t = trimmed_lower(text);
    // A typographic minus, as German texts write it.
    for (size_t at; (at = t.find("\u2212")) != std::string::npos;) t.replace(at, 3, "-");
    size_t i = 0;
    auto skip_blanks = [&] {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    };
    if (kind == ValueKind::kQ && i < t.size() && t[i] == 'q') {
        ++i;
        skip_blanks();
    }
    std::string number;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) number += t[i++];
    std::string whole, fraction;
    while (i < t.size() && is_digit(t[i])) whole += t[i++];
    // Only one separator is taken: in "1.000,5" the ",5" is left over as a unit and refused.
    const bool has_separator = i < t.size() && (t[i] == '.' || t[i] == ',');
    if (has_separator) {
        ++i;
        while (i < t.size() && is_digit(t[i])) fraction += t[i++];
    }
    if (whole.empty() && fraction.empty()) return std::nullopt;
    skip_blanks();
    const std::string unit = t.substr(i);

    double scale = 1;
    bool unit_fits = unit.empty();
    if (kind == ValueKind::kFrequency && (unit == "hz" || unit == "khz" || unit == "k")) {
        unit_fits = true;
        scale = unit == "hz" ? 1 : 1000;
    }
    if (kind == ValueKind::kGain && unit == "db") unit_fits = true;
    if (!unit_fits) return std::nullopt;

    // Joined with a point whatever was typed: "2,5k" becomes "2.5" times 1000, or 2500, and ",5"
    // becomes "0.5".
    number += (whole.empty() ? "0" : whole) + "." + (fraction.empty() ? "0" : fraction);
    const double value = std::strtod(number.c_str(), nullptr) * scale;
    // "1.000 Hz" is a thousand to a German reader and one to a C one, "20.000 Hz" 20 kHz or
    // 20 Hz: wherever the thousands reading is a frequency of the range, neither guess is safe.
    if (kind == ValueKind::kFrequency && scale == 1 && fraction.size() == 3 && !whole.empty() &&
        whole.size() <= 2 && whole.front() != '0' && std::stoi(whole + fraction) <= 20000) {
        // Only for the message: "1.500" is offered as 1.5 Hz or 1500 Hz, "1.000" as 1 Hz or 1000
        // Hz. "20.500" does not get here, as 20500 is above the limit, and is read as 20.5.
        std::string decimal = fraction;
        while (!decimal.empty() && decimal.back() == '0') decimal.pop_back();
        why = "\"" + text + "\" could mean " + whole + (decimal.empty() ? "" : "." + decimal) +
              " Hz or " + whole + fraction + " Hz; write " + whole + fraction +
              " Hz without a thousands separator";
        return std::nullopt;
    }
    // The range is not checked here: "50000" as a frequency comes back as 50000.
    return value;
}

std::string accepted_forms(ValueKind kind) {
    switch (kind) {
    case ValueKind::kFrequency:
        return "a frequency from 20 Hz to 20 kHz: a number with a point or comma and an "
               "optional unit Hz, kHz or k, e.g. \"80\", \"2.5 kHz\", \"2,5k\"";
    case ValueKind::kGain:
        return "a level in dB: a number with a point or comma and an optional unit dB, e.g. "
               "\"+6 dB\", \"-3,5\"";
    case ValueKind::kQ:
        return "a Q from 0.1 to 30: a number with a point or comma, optionally after \"Q\", "
               "e.g. \"0.71\", \"Q 4\"";
    case ValueKind::kType:
        return "a type name in any case (Glocke, Kuhschwanz tief, Kuhschwanz hoch, Hochpass, "
               "Tiefpass, Kerbe), a key of the equalization file (glocke, tiefen, hoehen, "
               "hochpass, tiefpass, kerbe), or its number 0 to 5";
    case ValueKind::kSwitch: return "ein or aus in any case, or 1 or 0";
    case ValueKind::kLoadSwitch: return "laden or 1, \u2013 or 0";
    }
    return {};
}

// The position in kKeys is the type code, so the order must stay: "hoehen" gives 2. The comparison
// is exact, hence the lower-case word.
int type_code_of_key(const std::string& word) {
    static const char* const kKeys[] = {"glocke",   "tiefen",   "hoehen",
                                        "hochpass", "tiefpass", "kerbe"};
    for (int code = 0; code < 6; ++code)
        if (word == kKeys[code]) return code;
    return -1;
}

size_t json_string_end(const std::string& text, size_t open_quote) {
    for (size_t i = open_quote + 1; i < text.size(); ++i) {
        // Skipping the byte after a backslash keeps \" from closing the string, while in \\" the
        // second backslash is the one skipped and the quote closes it.
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i;
    }
    return std::string::npos;
}

namespace {

void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A code point as the display shows it: control characters (C0, DEL, C1) as escapes.
void append_shown(std::string& out, uint32_t c) {
    switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    }
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
        out += escape;
        return;
    }
    append_utf8(out, c);
}

}  // namespace

std::string display_json_string(const std::string& raw) {
    std::string out;
    auto hex4 = [&](size_t at, uint32_t& value) {
        if (at + 4 > raw.size()) return false;
        value = 0;
        for (size_t k = at; k < at + 4; ++k) {
            const char h = raw[k];
            const int digit = is_digit(h)              ? h - '0'
                              : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                              : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                       : -1;
            if (digit < 0) return false;
            value = value * 16 + static_cast<uint32_t>(digit);
        }
        return true;
    };
    for (size_t i = 0; i < raw.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        // A backslash as the last byte has nothing to escape and is shown as it stands.
        if (c == '\\' && i + 1 < raw.size()) {
            const char e = raw[++i];
            uint32_t code = 0;
            switch (e) {
            case 'n': append_shown(out, '\n'); continue;
            case 't': append_shown(out, '\t'); continue;
            case 'r': append_shown(out, '\r'); continue;
            case 'b': append_shown(out, '\b'); continue;
            case 'f': append_shown(out, '\f'); continue;
            case 'u':
                if (hex4(i + 1, code)) {
                    i += 4;
                    uint32_t low = 0;
                    if (code >= 0xD800 && code < 0xDC00 && i + 2 < raw.size() &&
                        raw[i + 1] == '\\' && raw[i + 2] == 'u' && hex4(i + 3, low) &&
                        low >= 0xDC00 && low < 0xE000) {
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    }
                    append_shown(out, code);
                    continue;
                }
                out += "\\u";
                continue;
            default: out += e; continue;  // \" \\ \/
            }
        }
        // In UTF-8, U+0080 to U+009F are 0xC2 and a byte equal to the code point, so the second
        // byte can be passed on alone. This has to come before the next test, which would copy the
        // pair unchanged.
        if (c == 0xC2 && i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) < 0xA0) {
            append_shown(out, static_cast<unsigned char>(raw[++i]));  // C1
            continue;
        }
        if (c >= 0x80) {
            out += static_cast<char>(c);  // UTF-8 as it stands
            continue;
        }
        append_shown(out, c);
    }
    return out;
}

// Meant for a text already refused: it checks marker, list and bands in that order and names the
// first gap it finds; a text without one gets the general reason at the end.
std::string equalization_refusal_reason(const std::string& text) {
    if (text.find("tanvik-entzerrung") == std::string::npos)
        return "it has no marker \"tanvik-entzerrung\"";
    const size_t key = text.find("\"baender\"");
    const size_t list = key == std::string::npos ? key : text.find('[', key);
    if (list == std::string::npos) return "it has no band list under \"baender\"";
    int band = 0;
    for (size_t at = list + 1;;) {
        // A band counts when its brace opens before the next "]". With no "]" close is npos, the
        // largest value, so the bands of a cut-off list are still counted: a second "{" without
        // "}" gives "it ends inside band 2".
        const size_t open = text.find('{', at), close = text.find(']', at);
        if (open == std::string::npos || close < open) break;
        ++band;
        const size_t end = text.find('}', open);
        if (end == std::string::npos)
            return "it ends inside band " + std::to_string(band) + " (is the file cut off?)";
        at = end + 1;
    }
    return "its reader stopped at a band or value it could not read";
}

}  // namespace orvelkam::tool
