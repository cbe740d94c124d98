// glibc's strtod in the C locale, the reference the core's number reader is held to:
// strtod_l with a C locale object, and one known fault of older glibc mended.
//
// glibc 2.36 (Debian 12) drops the first bit past 53 significant bits when a number
// rounds into the subnormal range; later releases keep it. A hex number whose tie only
// that bit breaks then rounds the wrong way: "0x1.00000000000008p-1075" gives 0 instead
// of the smallest subnormal. Such a number has at most 54 significant bits, which a long
// double holds exactly, so wherever glibc's result is that small and strtold reads the
// text exactly (the same in both directed roundings), the reference is that long double
// rounded once to double. Everywhere else glibc's own result stands.
#pragma once

#if defined(__GLIBC__)
#include <locale.h>
#include <stdlib.h>

#include <cfenv>
#include <cfloat>
#include <cmath>

namespace orvelkam::test {

inline locale_t c_locale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return c;
}

// Whether this glibc has the fault described above.
inline bool strtod_drops_subnormal_round_bit() {
    static const bool drops = strtod_l("0x1.00000000000008p-1075", nullptr, c_locale()) == 0;
    return drops;
}

inline double strtod_reference(const char* text, char** end) {
    const double value = strtod_l(text, end, c_locale());
    if (!strtod_drops_subnormal_round_bit() || !(std::fabs(value) <= DBL_MIN)) return value;
    const int mode = std::fegetround();
    std::fesetround(FE_DOWNWARD);
    const long double below = strtold_l(text, nullptr, c_locale());
    std::fesetround(FE_UPWARD);
    const long double above = strtold_l(text, nullptr, c_locale());
    std::fesetround(mode);
    if (below != above) return value;
    const long double exact = strtold_l(text, nullptr, c_locale());
    return double(exact);
}

}  // namespace orvelkam::test
#endif
