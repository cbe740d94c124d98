// UTF-8 (the core's texts) to UTF-16 (VST3's strings) and back, into fixed-size fields.
// Malformed input becomes U+FFFD, one for each maximal ill-formed part, as Unicode
// recommends; output is always terminated and never ends in half a character.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvelkam::vst3 {

inline constexpr char32_t kReplacement = 0xFFFD;

// The character at p, moving p past it; 0 at the terminator, where p stays.
inline char32_t next_utf8(const unsigned char*& p) {
    const unsigned char lead = *p;
    if (lead == 0) return 0;
    ++p;
    if (lead < 0x80) return lead;
    int more;
    char32_t c;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2;
        c = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;  // no overlong forms
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3;
        c = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return kReplacement;
    }
    for (int i = 0; i < more; ++i) {
        const unsigned char b = *p;
        const unsigned char min = i == 0 ? lo : 0x80;
        const unsigned char max = i == 0 ? hi : 0xBF;
        if (b < min || b > max) return kReplacement;  // b starts the next character
        c = (c << 6) | (b & 0x3F);
        ++p;
    }
    return c;
}

// The UTF-8 bytes of c, which is a scalar value; returns their count.
inline size_t encode_utf8(char32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// Writes src into dst (capacity units, terminator included); returns the units written.
inline size_t utf8_to_utf16(const char* src, int16_t* dst, size_t capacity) {
    if (!dst || capacity == 0) return 0;
    size_t n = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(src ? src : "");
    for (char32_t c; (c = next_utf8(p)) != 0;) {
        const size_t units = c >= 0x10000 ? 2 : 1;
        if (n + units >= capacity) break;
        if (units == 2) {
            c -= 0x10000;
            dst[n++] = static_cast<int16_t>(0xD800 + (c >> 10));
            dst[n++] = static_cast<int16_t>(0xDC00 + (c & 0x3FF));
        } else {
            dst[n++] = static_cast<int16_t>(c);
        }
    }
    dst[n] = 0;
    return n;
}

// Reads at most max_units of src (a VST3 string field need not be terminated when
// full) and writes it into dst (capacity bytes, terminator included).
inline size_t utf16_to_utf8(const int16_t* src, size_t max_units, char* dst, size_t capacity) {
    if (!dst || capacity == 0) return 0;
    size_t n = 0;
    for (size_t i = 0; src && i < max_units && src[i] != 0; ++i) {
        char32_t c = static_cast<uint16_t>(src[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < max_units) {
            const char32_t low = static_cast<uint16_t>(src[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (c >= 0xD800 && c <= 0xDFFF) c = kReplacement;  // a surrogate without its pair
        char bytes[4];
        const size_t len = encode_utf8(c, bytes);
        if (n + len >= capacity) break;
        for (size_t k = 0; k < len; ++k) dst[n++] = bytes[k];
    }
    dst[n] = 0;
    return n;
}

// Copies UTF-8 text into a fixed char field, cut before a character that would not fit;
// malformed parts become U+FFFD there too.
inline void copy_utf8(char* dst, size_t capacity, const char* src) {
    if (!dst || capacity == 0) return;
    size_t n = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(src ? src : "");
    for (char32_t c; (c = next_utf8(p)) != 0;) {
        char bytes[4];
        const size_t len = encode_utf8(c, bytes);
        if (n + len >= capacity) break;
        for (size_t k = 0; k < len; ++k) dst[n++] = bytes[k];
    }
    dst[n] = 0;
}

}  // namespace orvelkam::vst3
