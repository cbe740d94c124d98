// What a person may type for a parameter's value on the command line: a number in the form
// that fits the parameter, or one of its words. Stricter than the plug-in's own reading,
// which takes any number prefix and ignores the rest ("3 foo" is 3 there).
#pragma once

#include <optional>
#include <string>

#include "clap/id.h"

namespace orvelkam::tool {

enum class ValueKind { kType, kFrequency, kGain, kQ, kSwitch, kLoadSwitch };

ValueKind value_kind(clap_id id);
bool takes_words(ValueKind kind);

// A decimal number with a point or a comma, blanks allowed, with the units that fit:
// Hz, kHz or k for a frequency (in Hz), dB for a gain, "Q" before a Q; no unit for the
// others. Nothing when the text is no such number; `why` then says more when it can.
std::optional<double> read_number(ValueKind kind, const std::string& text, std::string& why);

// The forms read_number and the words accept, for messages and the parameter list.
std::string accepted_forms(ValueKind kind);

// The equalization file's key for a type ("tiefen" …), as its type code; -1 for none.
int type_code_of_key(const std::string& lower_case_word);

// The closing quote of the JSON string that opens at `open_quote`, past escaped quotes;
// npos when it does not close.
size_t json_string_end(const std::string& text, size_t open_quote);

// A JSON string's inside as a terminal should show it: escapes decoded (\u00fc is ü,
// \" a quote), control characters written as escapes again, so that none reaches the
// terminal.
std::string display_json_string(const std::string& raw);

// Why the plug-in's reader refused an equalization text, as far as its shape tells.
std::string equalization_refusal_reason(const std::string& text);

}  // namespace orvelkam::tool
