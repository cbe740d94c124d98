// libFuzzer target: arbitrary bytes, cut at the first NUL and ended by one, through the
// core's number reader and through glibc's strtod_l with a C locale object. The two
// must agree in the bits of the value (sign of zero, NaN sign and payload included)
// and in the number of characters read; any difference aborts with both results.
//
// The reader has no entry of its own in the ABI, so this target compiles the core into
// itself, with the core's own flags. glibc and the reader's grammar differ nowhere by
// design. They differ in one place by a fault of older glibc: glibc 2.36 rounds some hex
// numbers wrongly into the subnormal range, where the core rounds as later glibc does;
// strtod_reference.h says which and compares those with strtold_l instead.
#include "orvelkam_clap.cpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "strtod_reference.h"

using orvelkam::test::c_locale;
using orvelkam::test::strtod_reference;

namespace {

uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!c_locale()) {
        std::fprintf(stderr, "number_fuzz: newlocale(\"C\") failed\n");
        std::abort();
    }
    if (orvelkam::test::strtod_drops_subnormal_round_bit())
        std::fprintf(stderr,
                     "number_fuzz: this glibc misrounds some subnormal hex numbers; "
                     "those are held against strtold_l\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the text, so that AddressSanitizer sees any read past its NUL.
    const size_t laenge = std::find(data, data + size, uint8_t(0)) - data;
    std::vector<char> text(data, data + laenge);
    text.push_back(0);

    char* glibc_ende = nullptr;
    const double glibc = strtod_reference(text.data(), &glibc_ende);
    const char* kern_ende = nullptr;
    const double kern = zahl_lesen(text.data(), &kern_ende);

    if (bits(glibc) != bits(kern) || glibc_ende != kern_ende) {
        std::fprintf(stderr,
                     "number_fuzz: \"%s\"\n  strtod_l: %a (bits %016llx), reads %td\n"
                     "  core:     %a (bits %016llx), reads %td\n",
                     text.data(), glibc, (unsigned long long)bits(glibc), glibc_ende - text.data(),
                     kern, (unsigned long long)bits(kern), kern_ende - text.data());
        std::abort();
    }
    return 0;
}
