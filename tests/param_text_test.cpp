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

// The sign bit matters here: rows that write -kNaN expect "-nan dB" where kNaN gives "+nan dB",
// and nothing else tells the two apart.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Three UTF-8 bytes for one character, written as escapes so that the source file's encoding plays
// no part. With its terminator it needs a buffer of four bytes.
const char kEnDash[] = "\xE2\x80\x93";

// The value goes to value_to_text as it stands, so a row may lie outside the parameter's range:
// 25000 must read "25.00 kHz" although an event with that value is stored as 20000.
struct TextRow {
    clap_id id;
    double value;
    const char* text;
};

// The texts are those of the C library's formats in the C locale, rounding included
// ("%.0f" and "%.2f" round exact halves to even, of the binary value).
const TextRow kValueTexts[] = {
    // output gain, "%+.1f dB"
    {kOutputGainId, 0, "+0.0 dB"},
    {kOutputGainId, -3.26, "-3.3 dB"},
    {kOutputGainId, 12, "+12.0 dB"},
    {kOutputGainId, -24, "-24.0 dB"},
    {kOutputGainId, 0.25, "+0.2 dB"},
    {kOutputGainId, 0.75, "+0.8 dB"},
    {kOutputGainId, 0.05, "+0.1 dB"},
    {kOutputGainId, -0.04, "-0.0 dB"},
    {kOutputGainId, -0.0, "-0.0 dB"},
    {kOutputGainId, kNaN, "+nan dB"},
    {kOutputGainId, -kNaN, "-nan dB"},
    {kOutputGainId, kInf, "+inf dB"},
    {kOutputGainId, -kInf, "-inf dB"},
    // load switch
    {kLoadSwitchId, 0.5, "laden"},
    {kLoadSwitchId, 1, "laden"},
    {kLoadSwitchId, kInf, "laden"},
    {kLoadSwitchId, 0.49, kEnDash},
    {kLoadSwitchId, 0, kEnDash},
    {kLoadSwitchId, -1, kEnDash},
    {kLoadSwitchId, kNaN, kEnDash},
    // type: lround, halves away from zero, then the ends of the table
    {kTypeId, 0, "Glocke"},
    {kTypeId, 1, "Kuhschwanz tief"},
    {kTypeId, 2, "Kuhschwanz hoch"},
    {kTypeId, 3, "Hochpass"},
    {kTypeId, 4, "Tiefpass"},
    {kTypeId, 5, "Kerbe"},
    {kTypeId, 0.5, "Kuhschwanz tief"},
    {kTypeId, 1.5, "Kuhschwanz hoch"},
    {kTypeId, 2.5, "Hochpass"},
    {kTypeId, 4.49, "Tiefpass"},
    {kTypeId, 4.5, "Kerbe"},
    {kTypeId, -0.4, "Glocke"},
    {kTypeId, -0.5, "Glocke"},
    {kTypeId, -0.6, "Glocke"},
    {kTypeId, 5.4, "Kerbe"},
    {kTypeId, 5.5, "Kerbe"},
    {kTypeId, 7, "Kerbe"},
    {kTypeId, 3e9, "Kerbe"},
    {kTypeId, -3e9, "Glocke"},
    {kTypeId, 1e19, "Kerbe"},
    {kTypeId, 1e300, "Kerbe"},
    {kTypeId, -1e300, "Glocke"},
    {kTypeId, kInf, "Kerbe"},
    {kTypeId, -kInf, "Glocke"},
    {band_param_id(7, kType), 3, "Hochpass"},
    // frequency: "%.0f Hz" below 1000, "%.2f kHz" of value / 1000 from 1000 on
    {kFrequencyId, 20, "20 Hz"},
    {kFrequencyId, 63, "63 Hz"},
    {kFrequencyId, 999.4, "999 Hz"},
    {kFrequencyId, 999.6, "1000 Hz"},
    {kFrequencyId, 998.5, "998 Hz"},
    {kFrequencyId, 999.5, "1000 Hz"},
    {kFrequencyId, 1000, "1.00 kHz"},
    {kFrequencyId, 1005, "1.00 kHz"},
    {kFrequencyId, 1500, "1.50 kHz"},
    {kFrequencyId, 12345, "12.35 kHz"},
    {kFrequencyId, 20000, "20.00 kHz"},
    {kFrequencyId, 25000, "25.00 kHz"},
    {kFrequencyId, 0, "0 Hz"},
    {kFrequencyId, -5, "-5 Hz"},
    {kFrequencyId, kNaN, "nan Hz"},
    {kFrequencyId, kInf, "inf kHz"},
    {kFrequencyId, -kInf, "-inf Hz"},
    {band_param_id(4, kFrequency), 1000, "1.00 kHz"},
    // gain
    {kGainId, 0, "+0.0 dB"},
    {kGainId, -3.26, "-3.3 dB"},
    {kGainId, 12, "+12.0 dB"},
    {band_param_id(1, kGain), 24, "+24.0 dB"},
    {band_param_id(1, kGain), -0.0, "-0.0 dB"},
    // Q
    {kQId, 0.707, "Q 0.71"},
    {kQId, 1, "Q 1.00"},
    {kQId, 30, "Q 30.00"},
    {kQId, 0.1, "Q 0.10"},
    {kQId, 0.125, "Q 0.12"},
    {kQId, 0.375, "Q 0.38"},
    {kQId, kNaN, "Q nan"},
    {kQId, kInf, "Q inf"},
    // on switch
    {kOnId, 1, "ein"},
    {kOnId, 0.5, "ein"},
    {kOnId, 0.49, "aus"},
    {kOnId, 0, "aus"},
    {kOnId, kNaN, "aus"},
    {band_param_id(7, kOn), 1, "ein"},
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

// The expected value is what the text says, before any clamping: "9" for a type is 9 and "50" for
// a gain is 50. An optional keeps a refused text apart from one that reads as 0.
struct ValueRow {
    clap_id id;
    const char* text;
    std::optional<double> value;  // nullopt: refused
};
// Lets a refused row stand out in the table; it converts to the empty optional in ValueRow.
constexpr std::nullopt_t kRefused = std::nullopt;

// For numbers the longest valid prefix counts and the rest is dropped, so "3 Hochpass" is 3 and
// "1e+" is 1. A comma serves as the decimal separator once at most: "1.5,5" stops at the comma and
// gives 1.5. In "0x1p4kHz" the prefix is 1 * 2^4 = 16, and the "kHz" left over makes it 16000.
// Overflow is not a refusal: "1e400" is infinity.
const ValueRow kTextValues[] = {
    // type: the six display names exactly, else a number as read
    {kTypeId, "Glocke", 0},
    {kTypeId, "Kuhschwanz tief", 1},
    {kTypeId, "Kuhschwanz hoch", 2},
    {kTypeId, "Hochpass", 3},
    {kTypeId, "Tiefpass", 4},
    {kTypeId, "Kerbe", 5},
    {band_param_id(7, kType), "Tiefpass", 4},
    {128, "Kerbe", 5},
    {kTypeId, "kerbe", kRefused},
    {kTypeId, "KERBE", kRefused},
    {kTypeId, "Kerbe ", kRefused},
    {kTypeId, " Kerbe", kRefused},
    {kTypeId, "Kuhschwanz", kRefused},
    {kTypeId, "tiefen", kRefused},
    {kTypeId, "", kRefused},
    {kTypeId, "2.7", 2.7},
    {kTypeId, "2,7", 2.7},
    {kTypeId, "-3", -3},
    {kTypeId, "9", 9},
    {kTypeId, " 3", 3},
    {kTypeId, "3 Hochpass", 3},
    // frequency: "kHz" anywhere after the number multiplies by 1000
    {kFrequencyId, "1.5 kHz", 1500},
    {kFrequencyId, "1.5kHz", 1500},
    {kFrequencyId, "1,5 kHz", 1500},
    {kFrequencyId, "1.5 khz", 1.5},
    {kFrequencyId, "1.5 KHZ", 1.5},
    {kFrequencyId, "kHz", kRefused},
    {kFrequencyId, "440", 440},
    {kFrequencyId, "999 Hz", 999},
    {kFrequencyId, "1.00 kHz", 1000},
    {kFrequencyId, "20.00 kHz", 20000},
    {kFrequencyId, "2 Hz, not kHz", 2000},
    {kFrequencyId, "25000", 25000},
    {kFrequencyId, "0x1p4kHz", 16000},
    {band_param_id(4, kFrequency), "1e3", 1000},
    // gain
    {kGainId, "+6.0 dB", 6},
    {kGainId, "-3.3 dB", -3.3},
    {kGainId, "-3,5 dB", -3.5},
    {kGainId, "50", 50},
    {kGainId, "dB", kRefused},
    {kGainId, "ein", kRefused},
    {kGainId, "Q 0.71", kRefused},
    // Q: also its own display text
    {kQId, "Q 0.71", 0.71},
    {kQId, "Q 0,71", 0.71},
    {kQId, "Q 1.00", 1},
    {kQId, "Q 30.00", 30},
    {kQId, "0.71", 0.71},
    {kQId, "0,71", 0.71},
    {kQId, "Q", kRefused},
    {kQId, "Q ", kRefused},
    {kQId, "Q x", kRefused},
    {kQId, "q 0.71", kRefused},
    {kQId, "QQ 1", kRefused},
    {band_param_id(3, kQ), "Q 2.5", 2.5},
    // on switch: also "ein" and "aus"
    {kOnId, "ein", 1},
    {kOnId, "aus", 0},
    {band_param_id(7, kOn), "aus", 0},
    {kOnId, "1", 1},
    {kOnId, "0", 0},
    {kOnId, "0,5", 0.5},
    {kOnId, "Ein", kRefused},
    {kOnId, "AUS", kRefused},
    {kOnId, "an", kRefused},
    {kOnId, "laden", kRefused},
    // output gain: a number, nothing else looked at
    {kOutputGainId, "+6.0 dB", 6},
    {kOutputGainId, "-24.0 dB", -24},
    {kOutputGainId, "-3,5 dB", -3.5},
    {kOutputGainId, "2 kHz", 2},
    {kOutputGainId, "20", 20},
    {kOutputGainId, "x", kRefused},
    {kOutputGainId, "laden", kRefused},
    {kOutputGainId, kEnDash, kRefused},
    {kOutputGainId, "ein", kRefused},
    {kOutputGainId, "Q 1", kRefused},
    // load switch: also "laden" and the en dash
    {kLoadSwitchId, "laden", 1},
    {kLoadSwitchId, kEnDash, 0},
    {kLoadSwitchId, "1", 1},
    {kLoadSwitchId, "0.3", 0.3},
    {kLoadSwitchId, "0,7", 0.7},
    {kLoadSwitchId, "Laden", kRefused},
    {kLoadSwitchId, "-", kRefused},
    {kLoadSwitchId, "\xE2\x80\x94", kRefused},  // em dash
    {kLoadSwitchId, "", kRefused},
    {2000, "7", 7},
    {2000, "laden", kRefused},
    // strtod's grammar, as in the C locale
    {kOutputGainId, "0x1.8p1", 3},
    {kOutputGainId, "-0x10", -16},
    {kOutputGainId, "0X1P-2", 0.25},
    {kOutputGainId, "0x", 0},
    {kOutputGainId, "0xg", 0},
    {kOutputGainId, "1e-2", 0.01},
    {kOutputGainId, "1E2", 100},
    {kOutputGainId, "1e", 1},
    {kOutputGainId, "1e+", 1},
    {kOutputGainId, "1e400", kInf},
    {kOutputGainId, "-1e400", -kInf},
    {kOutputGainId, "1e-400", 0},
    {kOutputGainId, " \t\n12", 12},
    {kOutputGainId, ".5", 0.5},
    {kOutputGainId, "+.5", 0.5},
    {kOutputGainId, "5.", 5},
    {kOutputGainId, "5,", 5},
    {kOutputGainId, "1.5,5", 1.5},
    {kOutputGainId, "0,0001", 0.0001},
    {kOutputGainId, "inf", kInf},
    {kOutputGainId, "INF", kInf},
    {kOutputGainId, "infinit", kInf},
    {kOutputGainId, "-Infinity", -kInf},
    {kOutputGainId, "nan", kNaN},
    {kOutputGainId, "NAN", kNaN},
    {kOutputGainId, "nan(123)", kNaN},
    {kOutputGainId, ".", kRefused},
    {kOutputGainId, "+", kRefused},
    {kOutputGainId, "-", kRefused},
    {kOutputGainId, "e5", kRefused},
    {kOutputGainId, ",5", kRefused},
    {kOutputGainId, "0x.p1", 0},
    // no sign after "0x" or after the exponent's sign, as strtod reads it
    {kOutputGainId, "0x-1", 0},
    {kOutputGainId, "0x-0", 0},
    {kOutputGainId, "0x4p+-8", 4},
    {kOutputGainId, "-0x", -0.0},
    {kOutputGainId, "-0", -0.0},
    {kOutputGainId, "-nan", -kNaN},
    {kOutputGainId, "-1e-99999999999999999999", -0.0},
};

// Zeros and NaNs by their sign too.
bool same_double(double a, double b) {
    // NaN never equals itself, so two NaNs need their own test, while 0.0 == -0.0 holds, so the
    // sign bits are compared as well. A result of +0.0 for "-0x" therefore fails, as does a
    // positive NaN for "-nan".
    return ((std::isnan(a) && std::isnan(b)) || a == b) && std::signbit(a) == std::signbit(b);
}

// Shared with the locale tests, which run the same table under another numeric locale. A failing
// ASSERT returns from this helper only; the calling test goes on after the call.
void check_value_texts(const ClapPlugin& plugin) {
    for (const TextRow& row : kValueTexts) {
        std::optional<std::string> text = plugin.value_to_text(row.id, row.value);
        // The text must exist before it is dereferenced below. Ids that name no parameter must
        // yield one too.
        ASSERT_TRUE(text.has_value()) << "id " << row.id << ", value " << row.value;
        EXPECT_EQ(*text, row.text) << "id " << row.id << ", value " << row.value;
    }
}

// The counterpart of check_value_texts. It is likewise called under several locales and likewise
// left at the first failing ASSERT.
void check_text_values(const ClapPlugin& plugin) {
    for (const ValueRow& row : kTextValues) {
        std::optional<double> value = plugin.text_to_value(row.id, row.text);
        // An empty expectation means the call itself must report failure; a fallback value such as
        // 0 would not do.
        if (!row.value) {
            EXPECT_FALSE(value.has_value())
                << "id " << row.id << ", text \"" << row.text << "\" read as " << value.value_or(0);
        } else {
            // Guards the dereference in the next check. A missing value ends the loop here,
            // whereas a wrong one is reported and the remaining rows still run.
            ASSERT_TRUE(value.has_value()) << "id " << row.id << ", text \"" << row.text << "\"";
            // No tolerance: "0,71" has to give the very double that the literal 0.71 stands for,
            // so a conversion that is off in the last bit fails.
            EXPECT_TRUE(same_double(*value, *row.value))
                << "id " << row.id << ", text \"" << row.text << "\": " << *value << " instead of "
                << *row.value;
        }
    }
}

// A host's editor shows a text and takes it back: the value read from each display
// text must display the same text again.
void check_texts_read_back(const ClapPlugin& plugin) {
    // Walks the parameters the plug-in itself lists, so a newly added one is covered without
    // touching this test.
    for (const ParamInfo& info : plugin.param_infos()) {
        const double mid = (info.min_value + info.max_value) / 2;
        // The last two values are used for every parameter, in range or not, because their digits
        // do not survive the rounding. Frequency 1234.5 shows "1.23 kHz", which reads back as 1230
        // and shows "1.23 kHz" again: the text is stable although the value is not.
        for (double v : {info.min_value, info.max_value, info.default_value, mid, 0.707, 1234.5}) {
            std::optional<std::string> text = plugin.value_to_text(info.id, v);
            ASSERT_TRUE(text.has_value());
            std::optional<double> back = plugin.text_to_value(info.id, *text);
            // Stops before the dereference below and names the text that could not be read.
            ASSERT_TRUE(back.has_value())
                << info.name << ": \"" << *text << "\" cannot be read back";
            // Compares optionals, so a missing second text counts as a difference too.
            EXPECT_EQ(plugin.value_to_text(info.id, *back), text) << info.name << " at " << v;
        }
    }
}

using ValueText = PluginTest;

TEST_F(ValueText, EveryRowOfTheDisplayTable) { check_value_texts(*plugin); }

// Goes through the C function table rather than the string-returning wrapper, since the buffer
// size is what is being tested.
TEST_F(ValueText, IsCutToTheHostsBufferAndTerminated) {
    // The size is the capacity passed to the plug-in and includes the terminator.
    struct Row {
        clap_id id;
        double value;
        uint32_t size;
        const char* text;
    };
    // Each text is exactly size - 1 bytes long, which the terminator check below relies on; a new
    // row has to keep to that. "Q 0.71" has six characters: size 7 holds it whole, size 6 cuts it
    // to "Q 0.7". The cut counts bytes, so sizes 2 and 3 split the dash inside its UTF-8 sequence.
    const Row rows[] = {
        {kTypeId, 1, 4, "Kuh"},         {kOutputGainId, 12, 5, "+12."},
        {kOutputGainId, 12, 1, ""},     {kFrequencyId, 20000, 6, "20.00"},
        {kLoadSwitchId, 0, 2, "\xE2"},  {kLoadSwitchId, 0, 3, "\xE2\x80"},
        {kLoadSwitchId, 0, 4, kEnDash}, {kQId, 0.707, 7, "Q 0.71"},
        {kQId, 0.707, 6, "Q 0.7"},
    };
    // The function table takes the raw plug-in pointer as its first argument, which is why clap()
    // is passed along in each call.
    const clap_plugin_params_t* params = plugin->params();
    for (const Row& row : rows) {
        char buffer[64];
        // A known filler in every byte makes a stray write visible; zeros would hide a missing
        // terminator.
        std::memset(buffer, 'X', sizeof(buffer));
        // Cutting the text short still counts as success, even with room for the terminator alone.
        ASSERT_TRUE(params->value_to_text(plugin->clap(), row.id, row.value, buffer, row.size));
        EXPECT_EQ(buffer[row.size - 1], '\0') << "id " << row.id << ", size " << row.size;
        EXPECT_STREQ(buffer, row.text) << "id " << row.id << ", size " << row.size;
        // The first byte beyond the stated size must still hold the filler. The rows use sizes up
        // to 7, so this index stays well inside the 64 bytes.
        EXPECT_EQ(buffer[row.size], 'X') << "wrote past " << row.size << " bytes";
    }
    // With size 0 there is no room even for a terminator, so the call must succeed without
    // touching the buffer.
    char buffer[4] = {'X', 'X', 'X', 'X'};
    EXPECT_TRUE(params->value_to_text(plugin->clap(), kOutputGainId, 12, buffer, 0));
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

// localeconv reports the locale in effect for the calling thread, so this serves both setlocale
// and uselocale. The separator is checked because a locale of the right name need not use a comma.
bool has_comma_decimal_point() {
    const char* point = std::localeconv()->decimal_point;
    return point && std::strcmp(point, ",") == 0;
}

// Holds a comma locale for the whole process as long as the object lives, so the test gets rid of
// it on every way out, skips and failed assertions included.
class GlobalLocale {
public:
    GlobalLocale() {
        for (const char* name : kGermanLocales) {
            // setlocale returns null for a name the system does not have and then changes nothing;
            // the separator is looked at only after a successful switch.
            if (std::setlocale(LC_ALL, name) && has_comma_decimal_point()) {
                name_ = name;
                // Leaves the constructor with the locale still in force.
                return;
            }
        }
        // A candidate may have been set and then turned down for its separator, so the locale is
        // put back before the object reports that it found none.
        std::setlocale(LC_ALL, "C");
    }
    // Goes back to "C", the locale a C++ program starts in, not to whatever was set before the
    // constructor ran.
    ~GlobalLocale() { std::setlocale(LC_ALL, "C"); }
    const char* name() const { return name_; }

private:
    // Null means that no usable locale was found. Otherwise it points at a string literal from
    // kGermanLocales, so there is nothing to free.
    const char* name_ = nullptr;
};

using LocaleIndependence = PluginTest;

TEST_F(LocaleIndependence, GermanProcessLocaleChangesNoText) {
    // Has to stay alive across all three checks; its destructor ends the locale.
    GlobalLocale german;
    if (!german.name()) GTEST_SKIP() << "no German locale installed (locale-gen de_DE.UTF-8)";
    char probe[16];
    // Proves that the C library's formatting really writes a comma now. Without this the checks
    // below could pass merely because the locale had no effect.
    std::snprintf(probe, sizeof(probe), "%.2f", 0.71);
    ASSERT_STREQ(probe, "0,71") << "the locale does not change the C library's numbers";
    check_value_texts(*plugin);
    check_text_values(*plugin);
    check_texts_read_back(*plugin);
}

#ifndef _WIN32
// A host thread may also switch only its own locale.
TEST_F(LocaleIndependence, GermanThreadLocaleChangesNoText) {
    // Unlike GlobalLocale, this is undone by hand, so every way out after uselocale has to pass
    // the two cleanup calls.
    locale_t german = nullptr;
    for (const char* name : kGermanLocales) {
        // Builds a locale object without activating it; the result is null when the name is not
        // installed.
        german = newlocale(LC_ALL_MASK, name, nullptr);
        if (german) break;
    }
    if (!german) GTEST_SKIP() << "no German locale installed (locale-gen de_DE.UTF-8)";
    // Affects the calling thread only and returns the locale that was in use, which is needed to
    // switch back.
    locale_t previous = uselocale(german);
    // Has to be read while the German locale is active, and is kept because the decision to skip
    // comes after the cleanup.
    const bool comma = has_comma_decimal_point();
    if (comma) {
        // A failing ASSERT inside these helpers returns to this point, so the thread's locale is
        // still restored below.
        check_value_texts(*plugin);
        check_text_values(*plugin);
    }
    // The switch back comes first, because freeing a locale that a thread still uses is undefined.
    uselocale(previous);
    freelocale(german);
    // GTEST_SKIP returns from the test, so it may stand only after the locale has been restored
    // and freed.
    if (!comma) GTEST_SKIP() << "the German locale has no comma as decimal separator";
}
#endif

}  // namespace
}  // namespace orvelkam::test
