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

}  // namespace orvelkam::tool
