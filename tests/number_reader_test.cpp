// The number reader against glibc's strtod in the C locale: the value bit for bit (sign
// of zero, NaN sign and payload included) and the number of characters read. The ABI
// shows only the value, so this test compiles the core into itself; text_to_value shows
// the same rows' values through the built module in param_text_test.cpp. The table is
// written out, so that Windows builds are held to it too; where glibc is at hand, each
// row is also held against strtod_l with a C locale object (strtod_reference.h).
#include "orvelkam_clap.cpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "strtod_reference.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

double from_bits(uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// glibc's NaN: quiet, with the low 51 bits of the number in "nan(...)" as payload.
double nan_with(uint64_t payload, bool minus = false) {
    return from_bits((minus ? 0xfff8000000000000u : 0x7ff8000000000000u) |
                     (payload & 0x0007ffffffffffffu));
}

struct Row {
    std::string text;
    double value;
    size_t read;  // characters strtod reads
};

// 2^-1075 written out exactly: the halfway point between 0 and the smallest subnormal.
std::string half_of_smallest_subnormal() {
    // 5^1075 in decimal, by long multiplication: 2^-1075 = 5^1075 / 10^1075.
    std::vector<int> digits{1};  // least significant first
    for (int i = 0; i < 1075; ++i) {
        int carry = 0;
        for (int& d : digits) {
            const int v = d * 5 + carry;
            d = v % 10;
            carry = v / 10;
        }
        for (; carry; carry /= 10) digits.push_back(carry % 10);
    }
    std::string text = "0.";
    text.append(1075 - digits.size(), '0');
    for (auto d = digits.rbegin(); d != digits.rend(); ++d) text.push_back(char('0' + *d));
    return text;
}

std::vector<Row> rows() {
    const std::string half = half_of_smallest_subnormal();
    const std::string zeros(400, '0');
    return {
        // A sign after "0x" or after the exponent's sign ends the number.
        {"0x-1", 0.0, 1},
        {"0x-0", 0.0, 1},
        {"0x4p+-8", 4.0, 3},
        {"-0x-1", -0.0, 2},
        // hex prefix with and without digits, point and exponent
        {"0x", 0.0, 1},
        {"-0x", -0.0, 2},
        {"0Xg", 0.0, 1},
        {"0x.", 0.0, 1},
        {"0x.p1", 0.0, 1},
        {"0xp1", 0.0, 1},
        {"0x00g", 0.0, 4},
        {"0x0.", 0.0, 4},
        {"-0x0p99", -0.0, 7},
        {"0x1.8p1", 3.0, 7},
        {"0x.8P+3", 4.0, 7},
        {"0XaBcDeFp-4", 0x1.579bdep+19, 11},
        {"0x1e5", 485.0, 5},
        {"0x1p", 1.0, 3},
        {"0x1P-x", 1.0, 3},
        {"0x1p+3.5", 8.0, 6},
        {"00x1", 0.0, 2},
        // hex rounding: to nearest, ties to even, a nonzero tail breaks the tie
        {"0x1.00000000000008p0", 1.0, 20},
        {"0x1.00000000000018p0", 0x1.0000000000002p0, 20},
        {"0x1.0000000000000800000000000000000001p0", 0x1.0000000000001p0, 40},
        {"0x20000000000001p0", 0x1p53, 18},
        {"0x1p-1074", 0x1p-1074, 9},
        {"0x1p-1075", 0.0, 9},
        {"0x1.0000000000001p-1075", 0x1p-1074, 23},
        {"0x1.8p-1074", 0x1p-1073, 11},
        {"0x1.fffffffffffffp-1023", 0x1p-1022, 23},
        // ties broken only by the first bit past 53 significant bits (glibc 2.36 loses it)
        {"0x1.00000000000008p-1075", 0x1p-1074, 24},
        {"0x1.40000000000008p-1073", 0x1.8p-1073, 24},
        {"0x2.0000000000001p-1076", 0x1p-1074, 23},
        {"0x1.fffffffffffffp1023", DBL_MAX, 22},
        {"0x1.fffffffffffff8p1023", kInf, 23},
        {"0x1p1024", kInf, 8},
        {"-0x1p99999999999999999999999", -kInf, 28},
        {"0x0.0000000000000000000001p+99999999999999999999", kInf, 48},
        {"0x0." + zeros + "1p+1600", 0.0625, 411},
        {"0x1" + zeros + "p-1600", 1.0, 409},
        // decimal: point, exponent, signs
        {"1e", 1.0, 1},
        {"1e+", 1.0, 1},
        {"1.5e+-3", 1.5, 3},
        {"1p3", 1.0, 1},
        {".5", 0.5, 2},
        {"5.", 5.0, 2},
        {"00012.50e1", 125.0, 10},
        {"2.5E-3", 0.0025, 6},
        {"1,5", 1.0, 1},
        {"-0", -0.0, 2},
        {"+0.0e999999999999999999999", 0.0, 26},
        // no number: nothing read, +0 whatever the sign
        {"", 0.0, 0},
        {".", 0.0, 0},
        {"-.e1", 0.0, 0},
        {"+-1", 0.0, 0},
        {"--1", 0.0, 0},
        {"-", 0.0, 0},
        {"- 1", 0.0, 0},
        {"e5", 0.0, 0},
        {"in", 0.0, 0},
        {"na", 0.0, 0},
        // the six white-space characters of the C locale, and two that are not
        {" \t\n\v\f\r-1.5", -1.5, 10},
        {"\f\v0x1p-2", 0.25, 8},
        {"\xa0"
         "1",
         0.0, 0},
        {"\x1c"
         "1",
         0.0, 0},
        // infinity in any case, "inity" only whole
        {"inf", kInf, 3},
        {"INFINITY", kInf, 8},
        {"-Infinit", -kInf, 4},
        {"+iNf", kInf, 4},
        {"infinityx", kInf, 8},
        // NaN with glibc's payload: the whole sequence as one number of strtoull base 0
        {"nan", nan_with(0), 3},
        {"-NaN", nan_with(0, true), 4},
        {"nan()", nan_with(0), 5},
        {"nan(123)", nan_with(123), 8},
        {"nAn(0x1f)", nan_with(31), 9},
        {"NAN(0X1F)", nan_with(31), 9},
        {"nan(0777)", nan_with(0777), 9},
        {"nan(08)", nan_with(0), 7},
        {"nan(abc_)", nan_with(0), 9},
        {"nan(0x)", nan_with(0), 7},
        {"nan(1", nan_with(0), 3},
        {"nan(-1)", nan_with(0), 3},
        {"nan(1)x", nan_with(1), 6},
        {"nan(18446744073709551615)", nan_with(UINT64_MAX), 25},
        {"nan(18446744073709551616)", nan_with(UINT64_MAX), 25},
        {"-nan(0x8000000000001)", nan_with(1, true), 21},
        // decimal rounding at the ends of the range
        {"4.9406564584124654e-324", 0x1p-1074, 23},
        {"2.4703282292062327e-324", 0.0, 23},
        {"2.4703282292062328e-324", 0x1p-1074, 23},
        {half, 0.0, half.size()},
        {half + "000000001", 0x1p-1074, half.size() + 9},
        {"1e-400", 0.0, 6},
        {"-1e-400", -0.0, 7},
        {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022, 23},
        {"1.7976931348623158e308", DBL_MAX, 22},
        {"1.7976931348623159e308", kInf, 22},
        {"1e400", kInf, 5},
        {"-1e-99999999999999999999", -0.0, 24},
        // long digit strings: leading zeros against the exponent, and a tie that a digit
        // far behind the first 800 breaks
        {"0." + zeros + "1e401", 1.0, 407},
        {"1" + zeros + "e-400", 1.0, 406},
        {"1.00000000000000011102230246251565404236316680908203125", 1.0, 55},
        {"1.00000000000000011102230246251565404236316680908203126", 0x1.0000000000001p0, 55},
        {"9007199254740993", 0x1p53, 16},
        {"9007199254740993" + std::string(800, '0') + "1e-801", 0x1.0000000000001p53, 822},
        {"9007199254740993" + std::string(800, '0') + "e-800", 0x1p53, 821},
    };
}

std::string shown(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, 60)) {
        char hex[8];
        if (c >= 32 && c < 127) out += char(c);
        else std::snprintf(hex, sizeof hex, "\\x%02x", c), out += hex;
    }
    return text.size() > 60 ? out + "... (" + std::to_string(text.size()) + " characters)" : out;
}

TEST(NumberReader, ReadsAsGlibcStrtodInTheCLocale) {
    for (const Row& row : rows()) {
        const char* end = nullptr;
        const double value = zahl_lesen(row.text.c_str(), &end);
        EXPECT_EQ(bits(value), bits(row.value))
            << "\"" << shown(row.text) << "\": " << value << " instead of " << row.value;
        EXPECT_EQ(size_t(end - row.text.c_str()), row.read) << "\"" << shown(row.text) << "\"";
    }
}

#if defined(__GLIBC__)
// The table itself, held against the C library it stands for.
TEST(NumberReader, TableAgreesWithStrtodL) {
    ASSERT_NE(orvelkam::test::c_locale(), locale_t(0));
    for (const Row& row : rows()) {
        char* end = nullptr;
        const double value = orvelkam::test::strtod_reference(row.text.c_str(), &end);
        EXPECT_EQ(bits(value), bits(row.value)) << "\"" << shown(row.text) << "\"";
        EXPECT_EQ(size_t(end - row.text.c_str()), row.read) << "\"" << shown(row.text) << "\"";
    }
}
#endif

}  // namespace
