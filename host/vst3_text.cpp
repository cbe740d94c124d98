// Texts of the VST3 interfaces: UTF-8 and UTF-16, fixed-size fields, class ids.
// The converters are the host's own, written apart from the layer's (vst3/utf16.h) on
// purpose: an independent oracle that a fault shared with the layer cannot blind.
#include <algorithm>
#include <cstring>

#include "orvelkam_vst3_host.h"

namespace orvelkam::host::vst3 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One code point from `text` at `i`, which moves past it; U+FFFD for a bad sequence
// (overlong forms, surrogates and values past U+10FFFF included).
char32_t next_code_point(std::string_view text, size_t& i) {
    // Read as unsigned, since a plain char may be signed and bytes from 0x80 up would then compare
    // as negative.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    // Needs i < text.size(). The lead is consumed even when it is bad, so a caller's loop moves on
    // at each call.
    const unsigned char lead = byte(i++);
    if (lead < 0x80) return lead;
    int more;
    char32_t cp;
    char32_t least;
    // C0 and C1 are no valid leads, as they could only begin overlong forms. For E2 82 AC the lead
    // leaves 2, the next byte makes it 0x82 and the last gives 0x20AC.
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1, cp = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2, cp = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3, cp = lead & 0x07, least = 0x10000;
    } else {
        return kReplacement;
    }
    for (int k = 0; k < more; ++k) {
        // The offending byte is not consumed and is read again as a lead, so E2 41 gives U+FFFD
        // followed by "A".
        if (i >= text.size() || (byte(i) & 0xC0) != 0x80) return kReplacement;
        cp = (cp << 6) | (byte(i++) & 0x3F);
    }
    // `least` catches overlong forms the lead alone does not show: E0 80 80 decodes to 0, below
    // 0x800. ED A0 80 gives the surrogate D800 and F4 90 80 80 gives 0x110000, both refused too.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
    return cp;
}

// Expects a valid code point, which utf8() ensures by replacing lone surrogates first. U+00E9
// takes the second branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The byte of the FUID string's position k: on Windows the first three fields are
// stored little-endian, as in a GUID.
int string_order(int k) {
#ifdef _WIN32
    // The table is its own inverse (0 maps to 3 and 3 to 0), so the same lookup serves both
    // writing and parsing an id.
    static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    return order[k];
#else
    return k;
#endif
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Returns a string literal, never null, so callers can append it to a message for any code.
const char* result_name(v3_result result) {
    struct Name {
        v3_result code;
        const char* name;
    };
    static const Name names[] = {
        {kResultOk, "kResultOk"},
        {kResultFalse, "kResultFalse"},
        {kNoInterface, "kNoInterface"},
        {kInvalidArgument, "kInvalidArgument"},
        {kNotImplemented, "kNotImplemented"},
        {kInternalError, "kInternalError"},
        {kNotInitialized, "kNotInitialized"},
        {kOutOfMemory, "kOutOfMemory"},
    };
    for (const Name& n : names)
        if (n.code == result) return n.name;
    return "(unknown result)";
}

std::u16string utf16(std::string_view text) {
    std::u16string out;
    // Enough for the whole result: no sequence gives more units than it has bytes, four bytes
    // becoming at most two units.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const char32_t cp = next_code_point(text, i);
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            // Splits the 20 bits above 0x10000 into two halves of ten. U+1F600 leaves 0xF600,
            // whose halves 0x3D and 0x200 give D83D DE00.
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return out;
}

std::string utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // The bound is tested before text[i + 1] is read, so a high surrogate at the very end
        // counts as unpaired.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // The ++i consumes the low half and the loop's own step then moves past it. D83D DE00
            // gives back U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        append_utf8(out, cp);
    }
    return out;
}

// Stops at the first zero or at `size`, whichever comes first, so a field filled to the brim
// without a terminator is not read past its end.
std::u16string field_text(const int16_t* field, size_t size) {
    std::u16string out;
    for (size_t i = 0; i < size && field[i] != 0; ++i) out += static_cast<char16_t>(field[i]);
    return out;
}

std::string field_text(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

// Cuts the text to leave room for the terminator: "abcde" in a field of 4 becomes "abc" and a
// zero. Units after the terminator keep their old contents. Size 0 returns at once, because size -
// 1 would wrap around.
void copy_to_field(std::u16string_view text, int16_t* field, size_t size) {
    if (size == 0) return;
    const size_t n = std::min(text.size(), size - 1);
    for (size_t i = 0; i < n; ++i) field[i] = static_cast<int16_t>(text[i]);
    field[n] = 0;
}

// Gives 32 upper-case digits without braces or dashes, the form tuid_from_string reads back.
std::string tuid_string(const v3_tuid tuid) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int k = 0; k < 16; ++k) {
        const uint8_t b = tuid[string_order(k)];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Wants exactly 32 hex digits in either case. `out` is filled as the text is read, so after a
// false return it may hold some converted bytes and should not be used.
bool tuid_from_string(std::string_view text, v3_tuid out) {
    if (text.size() != 32) return false;
    for (int k = 0; k < 16; ++k) {
        const int hi = hex_value(text[2 * k]);
        const int lo = hex_value(text[2 * k + 1]);
        if (hi < 0 || lo < 0) return false;
        // Both digits are known to be 0 to 15 here, so "AF" gives 10 * 16 + 15 = 175, which fits a
        // byte.
        out[string_order(k)] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return true;
}

// For readable output: a known interface gives its name and any other id its 32 digits, so the
// result is never empty.
std::string iid_name(const v3_tuid iid) {
    struct Known {
        const uint8_t* iid;
        const char* name;
    };
    static const Known known[] = {
        {v3_funknown_iid, "FUnknown"},
        {v3_plugin_base_iid, "IPluginBase"},
        {v3_plugin_factory_iid, "IPluginFactory"},
        {v3_plugin_factory_2_iid, "IPluginFactory2"},
        {v3_plugin_factory_3_iid, "IPluginFactory3"},
        {v3_component_iid, "IComponent"},
        {v3_audio_processor_iid, "IAudioProcessor"},
        {v3_process_context_requirements_iid, "IProcessContextRequirements"},
        {v3_edit_controller_iid, "IEditController"},
        {kEditController2Iid, "IEditController2"},
        {v3_unit_information_iid, "IUnitInfo"},
        {v3_connection_point_iid, "IConnectionPoint"},
        {v3_midi_mapping_iid, "IMidiMapping"},
        {v3_host_application_iid, "IHostApplication"},
        {kPlugInterfaceSupportIid, "IPlugInterfaceSupport"},
        {v3_component_handler_iid, "IComponentHandler"},
        {v3_component_handler2_iid, "IComponentHandler2"},
        {v3_bstream_iid, "IBStream"},
        {v3_param_changes_iid, "IParameterChanges"},
        {v3_param_value_queue_iid, "IParamValueQueue"},
        {v3_message_iid, "IMessage"},
        {v3_attribute_list_iid, "IAttributeList"},
    };
    // The table holds pointers to the ids, so the bytes are compared and not the addresses.
    for (const Known& k : known)
        if (std::memcmp(k.iid, iid, sizeof(v3_tuid)) == 0) return k.name;
    return tuid_string(iid);
}

}  // namespace orvelkam::host::vst3
