// Value texts in both directions: every row of the display table, text to value with
// its read-back texts and the strtod grammar, cutting to the host's buffer, and the
// same results whatever numeric locale the host process has set.
#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>

#include "test_host.h"

#ifndef _WIN32
#include <locale.h>
#endif

namespace orvelkam::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const char kEnDash[] = "\xE2\x80\x93";

struct TextRow {
    clap_id id;
    double value;
    const char* text;
};

// The texts are those of the C library's formats in the C locale, rounding included
// ("%.0f" and "%.2f" round exact halves to even, of the binary value).
const TextRow kValueTexts[] = {
    // output gain, "%+.1f dB"
    {1000, 0, "+0.0 dB"},
    {1000, -3.26, "-3.3 dB"},
    {1000, 12, "+12.0 dB"},
    {1000, -24, "-24.0 dB"},
    {1000, 0.25, "+0.2 dB"},
    {1000, 0.75, "+0.8 dB"},
    {1000, 0.05, "+0.1 dB"},
    {1000, -0.04, "-0.0 dB"},
    {1000, -0.0, "-0.0 dB"},
    {1000, kNaN, "+nan dB"},
    {1000, -kNaN, "-nan dB"},
    {1000, kInf, "+inf dB"},
    {1000, -kInf, "-inf dB"},
    // load switch
    {1001, 0.5, "laden"},
    {1001, 1, "laden"},
    {1001, kInf, "laden"},
    {1001, 0.49, kEnDash},
    {1001, 0, kEnDash},
    {1001, -1, kEnDash},
    {1001, kNaN, kEnDash},
    // type: lround, halves away from zero, then the ends of the table
    {0, 0, "Glocke"},
    {0, 1, "Kuhschwanz tief"},
    {0, 2, "Kuhschwanz hoch"},
    {0, 3, "Hochpass"},
    {0, 4, "Tiefpass"},
    {0, 5, "Kerbe"},
    {0, 0.5, "Kuhschwanz tief"},
    {0, 1.5, "Kuhschwanz hoch"},
    {0, 2.5, "Hochpass"},
    {0, 4.49, "Tiefpass"},
    {0, 4.5, "Kerbe"},
    {0, -0.4, "Glocke"},
    {0, -0.5, "Glocke"},
    {0, -0.6, "Glocke"},
    {0, 5.4, "Kerbe"},
    {0, 5.5, "Kerbe"},
    {0, 7, "Kerbe"},
    {0, 3e9, "Kerbe"},
    {0, -3e9, "Glocke"},
    {0, 1e19, "Kerbe"},
    {0, 1e300, "Kerbe"},
    {0, -1e300, "Glocke"},
    {0, kInf, "Kerbe"},
    {0, -kInf, "Glocke"},
    {112, 3, "Hochpass"},
    // frequency: "%.0f Hz" below 1000, "%.2f kHz" of value / 1000 from 1000 on
    {1, 20, "20 Hz"},
    {1, 63, "63 Hz"},
    {1, 999.4, "999 Hz"},
    {1, 999.6, "1000 Hz"},
    {1, 998.5, "998 Hz"},
    {1, 999.5, "1000 Hz"},
    {1, 1000, "1.00 kHz"},
    {1, 1005, "1.00 kHz"},
    {1, 1500, "1.50 kHz"},
    {1, 12345, "12.35 kHz"},
    {1, 20000, "20.00 kHz"},
    {1, 25000, "25.00 kHz"},
    {1, 0, "0 Hz"},
    {1, -5, "-5 Hz"},
    {1, kNaN, "nan Hz"},
    {1, kInf, "inf kHz"},
    {1, -kInf, "-inf Hz"},
    {65, 1000, "1.00 kHz"},
    // gain
    {2, 0, "+0.0 dB"},
    {2, -3.26, "-3.3 dB"},
    {2, 12, "+12.0 dB"},
    {18, 24, "+24.0 dB"},
    {18, -0.0, "-0.0 dB"},
    // Q
    {3, 0.707, "Q 0.71"},
    {3, 1, "Q 1.00"},
    {3, 30, "Q 30.00"},
    {3, 0.1, "Q 0.10"},
    {3, 0.125, "Q 0.12"},
    {3, 0.375, "Q 0.38"},
    {3, kNaN, "Q nan"},
    {3, kInf, "Q inf"},
    // on switch
    {4, 1, "ein"},
    {4, 0.5, "ein"},
    {4, 0.49, "aus"},
    {4, 0, "aus"},
    {4, kNaN, "aus"},
    {116, 1, "ein"},
    // ids that name no parameter are read by their kind alone
    {5, 1, "ein"},
    {15, 0, "aus"},
    {127, 0.7, "ein"},
    {128, 5, "Kerbe"},
    {129, 440, "440 Hz"},
    {2000, 1, "Kuhschwanz tief"},
    {1002, 1, "ein"},
    {1003, 0.2, "aus"},
};

struct ValueRow {
    clap_id id;
    const char* text;
    std::optional<double> value;  // nullopt: refused
};
constexpr std::nullopt_t kRefused = std::nullopt;

const ValueRow kTextValues[] = {
    // type: the six display names exactly, else a number as read
    {0, "Glocke", 0},
    {0, "Kuhschwanz tief", 1},
    {0, "Kuhschwanz hoch", 2},
    {0, "Hochpass", 3},
    {0, "Tiefpass", 4},
    {0, "Kerbe", 5},
    {112, "Tiefpass", 4},
    {128, "Kerbe", 5},
    {0, "kerbe", kRefused},
    {0, "KERBE", kRefused},
    {0, "Kerbe ", kRefused},
    {0, " Kerbe", kRefused},
    {0, "Kuhschwanz", kRefused},
    {0, "tiefen", kRefused},
    {0, "", kRefused},
    {0, "2.7", 2.7},
    {0, "2,7", 2.7},
    {0, "-3", -3},
    {0, "9", 9},
    {0, " 3", 3},
    {0, "3 Hochpass", 3},
    // frequency: "kHz" anywhere after the number multiplies by 1000
    {1, "1.5 kHz", 1500},
    {1, "1.5kHz", 1500},
    {1, "1,5 kHz", 1500},
    {1, "1.5 khz", 1.5},
    {1, "1.5 KHZ", 1.5},
    {1, "kHz", kRefused},
    {1, "440", 440},
    {1, "999 Hz", 999},
    {1, "1.00 kHz", 1000},
    {1, "20.00 kHz", 20000},
    {1, "2 Hz, not kHz", 2000},
    {1, "25000", 25000},
    {1, "0x1p4kHz", 16000},
    {65, "1e3", 1000},
    // gain
    {2, "+6.0 dB", 6},
    {2, "-3.3 dB", -3.3},
    {2, "-3,5 dB", -3.5},
    {2, "50", 50},
    {2, "dB", kRefused},
    {2, "ein", kRefused},
    {2, "Q 0.71", kRefused},
    // Q: also its own display text
    {3, "Q 0.71", 0.71},
    {3, "Q 0,71", 0.71},
    {3, "Q 1.00", 1},
    {3, "Q 30.00", 30},
    {3, "0.71", 0.71},
    {3, "0,71", 0.71},
    {3, "Q", kRefused},
    {3, "Q ", kRefused},
    {3, "Q x", kRefused},
    {3, "q 0.71", kRefused},
    {3, "QQ 1", kRefused},
    {51, "Q 2.5", 2.5},
    // on switch: also "ein" and "aus"
    {4, "ein", 1},
    {4, "aus", 0},
    {116, "aus", 0},
    {4, "1", 1},
    {4, "0", 0},
    {4, "0,5", 0.5},
    {4, "Ein", kRefused},
    {4, "AUS", kRefused},
    {4, "an", kRefused},
    {4, "laden", kRefused},
    // output gain: a number, nothing else looked at
    {1000, "+6.0 dB", 6},
    {1000, "-24.0 dB", -24},
    {1000, "-3,5 dB", -3.5},
    {1000, "2 kHz", 2},
    {1000, "20", 20},
    {1000, "x", kRefused},
    {1000, "laden", kRefused},
    {1000, kEnDash, kRefused},
    {1000, "ein", kRefused},
    {1000, "Q 1", kRefused},
    // load switch: also "laden" and the en dash
    {1001, "laden", 1},
    {1001, kEnDash, 0},
    {1001, "1", 1},
    {1001, "0.3", 0.3},
    {1001, "0,7", 0.7},
    {1001, "Laden", kRefused},
    {1001, "-", kRefused},
    {1001, "\xE2\x80\x94", kRefused},  // em dash
    {1001, "", kRefused},
    {2000, "7", 7},
    {2000, "laden", kRefused},
    // strtod's grammar, as in the C locale
    {1000, "0x1.8p1", 3},
    {1000, "-0x10", -16},
    {1000, "0X1P-2", 0.25},
    {1000, "0x", 0},
    {1000, "0xg", 0},
    {1000, "1e-2", 0.01},
    {1000, "1E2", 100},
    {1000, "1e", 1},
    {1000, "1e+", 1},
    {1000, "1e400", kInf},
    {1000, "-1e400", -kInf},
    {1000, "1e-400", 0},
    {1000, " \t\n12", 12},
    {1000, ".5", 0.5},
    {1000, "+.5", 0.5},
    {1000, "5.", 5},
    {1000, "5,", 5},
    {1000, "1.5,5", 1.5},
    {1000, "0,0001", 0.0001},
    {1000, "inf", kInf},
    {1000, "INF", kInf},
    {1000, "infinit", kInf},
    {1000, "-Infinity", -kInf},
    {1000, "nan", kNaN},
    {1000, "NAN", kNaN},
    {1000, "nan(123)", kNaN},
    {1000, ".", kRefused},
    {1000, "+", kRefused},
    {1000, "-", kRefused},
    {1000, "e5", kRefused},
    {1000, ",5", kRefused},
    {1000, "0x.p1", 0},
    // no sign after "0x" or after the exponent's sign, as strtod reads it
    {1000, "0x-1", 0},
    {1000, "0x-0", 0},
    {1000, "0x4p+-8", 4},
    {1000, "-0x", -0.0},
    {1000, "-0", -0.0},
    {1000, "-nan", -kNaN},
    {1000, "-1e-99999999999999999999", -0.0},
};

// Zeros and NaNs by their sign too.
bool same_double(double a, double b) {
    return ((std::isnan(a) && std::isnan(b)) || a == b) && std::signbit(a) == std::signbit(b);
}

void check_value_texts(const Plugin& plugin) {
    for (const TextRow& row : kValueTexts) {
        std::optional<std::string> text = plugin.value_to_text(row.id, row.value);
        ASSERT_TRUE(text.has_value()) << "id " << row.id << ", value " << row.value;
        EXPECT_EQ(*text, row.text) << "id " << row.id << ", value " << row.value;
    }
}

void check_text_values(const Plugin& plugin) {
    for (const ValueRow& row : kTextValues) {
        std::optional<double> value = plugin.text_to_value(row.id, row.text);
        if (!row.value) {
            EXPECT_FALSE(value.has_value())
                << "id " << row.id << ", text \"" << row.text << "\" read as " << value.value_or(0);
        } else {
            ASSERT_TRUE(value.has_value()) << "id " << row.id << ", text \"" << row.text << "\"";
            EXPECT_TRUE(same_double(*value, *row.value))
                << "id " << row.id << ", text \"" << row.text << "\": " << *value << " instead of "
                << *row.value;
        }
    }
}

// A host's editor shows a text and takes it back: the value read from each display
// text must display the same text again.
void check_texts_read_back(const Plugin& plugin) {
    for (const ParamInfo& info : plugin.param_infos()) {
        const double mid = (info.min_value + info.max_value) / 2;
        for (double v : {info.min_value, info.max_value, info.default_value, mid, 0.707, 1234.5}) {
            std::optional<std::string> text = plugin.value_to_text(info.id, v);
            ASSERT_TRUE(text.has_value());
            std::optional<double> back = plugin.text_to_value(info.id, *text);
            ASSERT_TRUE(back.has_value())
                << info.name << ": \"" << *text << "\" cannot be read back";
            EXPECT_EQ(plugin.value_to_text(info.id, *back), text) << info.name << " at " << v;
        }
    }
}

using ValueText = PluginTest;

TEST_F(ValueText, EveryRowOfTheDisplayTable) { check_value_texts(*plugin); }

TEST_F(ValueText, IsCutToTheHostsBufferAndTerminated) {
    struct Row {
        clap_id id;
        double value;
        uint32_t size;
        const char* text;
    };
    const Row rows[] = {
        {0, 1, 4, "Kuh"},       {1000, 12, 5, "+12."},   {1000, 12, 1, ""},
        {1, 20000, 6, "20.00"}, {1001, 0, 2, "\xE2"},    {1001, 0, 3, "\xE2\x80"},
        {1001, 0, 4, kEnDash},  {3, 0.707, 7, "Q 0.71"}, {3, 0.707, 6, "Q 0.7"},
    };
    const clap_plugin_params_t* params = plugin->params();
    for (const Row& row : rows) {
        char buffer[64];
        std::memset(buffer, 'X', sizeof(buffer));
        ASSERT_TRUE(params->value_to_text(plugin->clap(), row.id, row.value, buffer, row.size));
        EXPECT_EQ(buffer[row.size - 1], '\0') << "id " << row.id << ", size " << row.size;
        EXPECT_STREQ(buffer, row.text) << "id " << row.id << ", size " << row.size;
        EXPECT_EQ(buffer[row.size], 'X') << "wrote past " << row.size << " bytes";
    }
    char buffer[4] = {'X', 'X', 'X', 'X'};
    EXPECT_TRUE(params->value_to_text(plugin->clap(), 1000, 12, buffer, 0));
    EXPECT_EQ(buffer[0], 'X') << "a buffer of size 0 is not written";
}

using TextToValue = PluginTest;

TEST_F(TextToValue, EveryRowIncludingTheReadBackTextsAndStrtodGrammar) {
    check_text_values(*plugin);
}

TEST_F(TextToValue, EveryDisplayedTextReadsBack) { check_texts_read_back(*plugin); }

// ---------------------------------------------------------------------------
// A host, or another plug-in in its process, may set a numeric locale whose decimal
// separator is a comma; the texts must not change with it.

// The last is the name Windows' C runtime knows.
const char* const kGermanLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "German_Germany.1252"};

bool has_comma_decimal_point() {
    const char* point = std::localeconv()->decimal_point;
    return point && std::strcmp(point, ",") == 0;
}

class GlobalLocale {
public:
    GlobalLocale() {
        for (const char* name : kGermanLocales) {
            if (std::setlocale(LC_ALL, name) && has_comma_decimal_point()) {
                name_ = name;
                return;
            }
        }
        std::setlocale(LC_ALL, "C");
    }
    ~GlobalLocale() { std::setlocale(LC_ALL, "C"); }
    const char* name() const { return name_; }

private:
    const char* name_ = nullptr;
};

using LocaleIndependence = PluginTest;

TEST_F(LocaleIndependence, GermanProcessLocaleChangesNoText) {
    GlobalLocale german;
    if (!german.name()) GTEST_SKIP() << "no German locale installed (locale-gen de_DE.UTF-8)";
    char probe[16];
    std::snprintf(probe, sizeof(probe), "%.2f", 0.71);
    ASSERT_STREQ(probe, "0,71") << "the locale does not change the C library's numbers";
    check_value_texts(*plugin);
    check_text_values(*plugin);
    check_texts_read_back(*plugin);
}

#ifndef _WIN32
// A host thread may also switch only its own locale.
TEST_F(LocaleIndependence, GermanThreadLocaleChangesNoText) {
    locale_t german = nullptr;
    for (const char* name : kGermanLocales) {
        german = newlocale(LC_ALL_MASK, name, nullptr);
        if (german) break;
    }
    if (!german) GTEST_SKIP() << "no German locale installed (locale-gen de_DE.UTF-8)";
    locale_t previous = uselocale(german);
    const bool comma = has_comma_decimal_point();
    if (comma) {
        check_value_texts(*plugin);
        check_text_values(*plugin);
    }
    uselocale(previous);
    freelocale(german);
    if (!comma) GTEST_SKIP() << "the German locale has no comma as decimal separator";
}
#endif

}  // namespace
}  // namespace orvelkam::test
