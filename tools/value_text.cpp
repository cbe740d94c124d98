#include "value_text.h"

#include <cctype>
#include <cstdlib>

#include "param_ids.h"

namespace orvelkam::tool {
namespace {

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

    number += (whole.empty() ? "0" : whole) + "." + (fraction.empty() ? "0" : fraction);
    const double value = std::strtod(number.c_str(), nullptr) * scale;
    // "1.000 Hz" is a thousand to a German reader and one to a C one; neither guess is safe.
    if (kind == ValueKind::kFrequency && scale == 1 && fraction.size() == 3 && !whole.empty() &&
        whole.size() <= 3 && whole != "0" && value < 20) {
        why = "\"" + text + "\" could mean " + whole + " Hz or " + whole + fraction +
              " Hz; write " + whole + fraction + " Hz without a thousands separator";
        return std::nullopt;
    }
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

int type_code_of_key(const std::string& word) {
    static const char* const kKeys[] = {"glocke",   "tiefen",   "hoehen",
                                        "hochpass", "tiefpass", "kerbe"};
    for (int code = 0; code < 6; ++code)
        if (word == kKeys[code]) return code;
    return -1;
}

}  // namespace orvelkam::tool
