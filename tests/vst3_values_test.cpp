// Values as a VST3 host shows and types them: normalized ⇄ plain as the kit's formulas
// give them (stepped values unrounded, results clamped), value texts from the core in UTF-16
// proper and typed texts back to the core in UTF-8 (the en dash, "Q 0,71"), and ids that
// name no parameter.
#include <algorithm>
#include <cmath>

#include "vst3_test_host.h"

namespace orvelkam::test {
namespace {

using vst3::kInvalidArgument;
using vst3::kResultFalse;
using vst3::kResultOk;

using Vst3Values = Vst3Test;

// Mirrors the clamping expected of the plug-in, so a plain value beyond a bound maps to the bound:
// 30000 Hz gives 1 and 0 Hz gives 0.
double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

// Plain to normalized: (p − min)/(max − min), stepped floor(p − min)/steps, clamped.
double normalized_of(const Vst3Param& p, double plain) {
    // The floor acts on the distance from min, so a plain value between two steps falls to the
    // lower one. With 5 steps from 0, 2.5 gives 2/5 = 0.4 and 4.99 gives 0.8; 7 gives 1.4 and is
    // clamped to 1.
    if (p.step_count > 0) return clamp01(std::floor(plain - p.min) / p.step_count);
    // For a range of -24 to 24, 6 gives 30/48 = 0.625, while -30 gives -0.125 and is clamped to 0.
    return clamp01((plain - p.min) / (p.max - p.min));
}

TEST_F(Vst3Values, NormalizedToPlainAtZeroOneAndBetween) {
    // 0.999 and 1e-9 lie just inside the ends, so a conversion that snapped to a bound or to a
    // whole step would show.
    const double values[] = {0.0, 1.0, 0.5, 0.25, 0.3, 0.999, 1e-9};
    for (const Vst3Param& p : expected_params())
        for (double v : values) {
            const double expected =
                p.step_count > 0 ? v * p.step_count + p.min : v * (p.max - p.min) + p.min;
            // EXPECT_DOUBLE_EQ allows only 4 units in the last place. Where the result is near 0,
            // as for gain at 0.5 (0.5 * 48 - 24), that leaves practically no room for a rounding
            // difference.
            EXPECT_DOUBLE_EQ(plugin->to_plain(p.id, v), expected) << p.title << " at " << v;
        }
    // Stepped values stay unrounded: the core rounds, as projects made with the kit expect.
    EXPECT_DOUBLE_EQ(plugin->to_plain(band_param_id(0, kType), 0.5), 2.5);
    // 0.3 * 5 steps = 1.5. Turned back to normalized this floors to 1/5 = 0.2, so stepped values
    // don't survive the way there and back.
    EXPECT_DOUBLE_EQ(plugin->to_plain(band_param_id(0, kType), 0.3), 1.5);
    EXPECT_DOUBLE_EQ(plugin->to_plain(band_param_id(0, kOn), 0.5), 0.5);
    EXPECT_DOUBLE_EQ(plugin->to_plain(kLoadSwitchId, 0.25), 0.25);
}

TEST_F(Vst3Values, PlainToNormalizedAtTheBoundsBetweenAndBeyond) {
    struct Row {
        v3_param_id id;
        double plain;
        double normalized;
    };
    // Covers the bounds, points between and values outside the range. The midpoints follow from
    // the ranges: (10010 - 20)/19980, (15.05 - 0.1)/29.9 and (-6 + 24)/36 are all 0.5. For
    // one-step parameters anything below 1 floors to 0, so 0.5 and 0.7 give 0.
    const Row rows[] = {
        {band_param_id(0, kType), 0, 0},
        {band_param_id(0, kType), 5, 1},
        {band_param_id(0, kType), 2, 0.4},
        {band_param_id(0, kType), 2.5, 0.4},
        {band_param_id(0, kType), 4.99, 0.8},
        {band_param_id(0, kType), 7, 1},
        {band_param_id(0, kType), -1, 0},
        {band_param_id(0, kFrequency), 20, 0},
        {band_param_id(0, kFrequency), 20000, 1},
        {band_param_id(0, kFrequency), 10010, 0.5},
        {band_param_id(0, kFrequency), 30000, 1},
        {band_param_id(0, kFrequency), 0, 0},
        {band_param_id(0, kGain), -24, 0},
        {band_param_id(0, kGain), 24, 1},
        {band_param_id(0, kGain), 6, 0.625},
        {band_param_id(0, kGain), -30, 0},
        {band_param_id(0, kQ), 0.1, 0},
        {band_param_id(0, kQ), 30, 1},
        {band_param_id(0, kQ), 15.05, 0.5},
        {band_param_id(0, kQ), 100, 1},
        {band_param_id(0, kOn), 0, 0},
        {band_param_id(0, kOn), 1, 1},
        {band_param_id(0, kOn), 0.5, 0},
        {kOutputGainId, -24, 0},
        {kOutputGainId, 12, 1},
        {kOutputGainId, -6, 0.5},
        {kOutputGainId, 20, 1},
        {kLoadSwitchId, 0, 0},
        {kLoadSwitchId, 1, 1},
        {kLoadSwitchId, 0.7, 0},
        {kLoadSwitchId, 3, 1},
        {band_param_id(7, kFrequency), 20000, 1},
    };
    for (const Row& row : rows) {
        const Vst3Param* p = find_param(row.id);
        // Stops the test before the null pointer would be dereferenced in the checks below.
        ASSERT_NE(p, nullptr);
        EXPECT_DOUBLE_EQ(plugin->to_normalized(row.id, row.plain), row.normalized)
            << p->title << " at " << row.plain;
        // The same call against the formula ties normalized_of to the literal numbers of the
        // table; TypedTextsReachTheCoreAsUtf8 then relies on it for its expected values.
        EXPECT_DOUBLE_EQ(plugin->to_normalized(row.id, row.plain), normalized_of(*p, row.plain))
            << p->title << " at " << row.plain;
    }
}

TEST_F(Vst3Values, ContinuousConversionsRoundTrip) {
    for (const Vst3Param& p : expected_params()) {
        // Stepped values are left out because the floor on the way back loses the fraction.
        if (p.step_count > 0) continue;
        // The tolerance is absolute, since adding min and subtracting it again costs low bits: for
        // gain, 0.1 becomes 4.8 - 24 = -19.2 and then 4.8/48.
        for (double v : {0.0, 0.1, 0.333, 0.5, 0.9, 1.0})
            EXPECT_NEAR(plugin->to_normalized(p.id, plugin->to_plain(p.id, v)), v, 1e-12)
                << p.title << " at " << v;
    }
}

TEST_F(Vst3Values, ControllerValuesStayInZeroToOne) {
    struct Row {
        double set;
        double read;
    };
    // The rows share one instance, so each starts from the value the previous one left. The last
    // must move the parameter from 1 to 0: a write of -0.5 is clamped, not just ignored.
    for (Row row : {Row{0.3, 0.3}, Row{0, 0}, Row{1, 1}, Row{1.5, 1}, Row{-0.5, 0}}) {
        const v3_result result = plugin->set_normalized(band_param_id(2, kGain), row.set);
        // The result code is checked only for values in range; for 1.5 and -0.5 only the value
        // read back counts.
        if (row.set >= 0 && row.set <= 1) EXPECT_EQ(result, kResultOk) << row.set;
        EXPECT_DOUBLE_EQ(plugin->normalized(band_param_id(2, kGain)), row.read) << row.set;
    }
}

// ---------------------------------------------------------------------------
// Texts

// Every value text is the core's own, in UTF-16: the same as a CLAP host gets for the
// plain value.
TEST_F(Vst3Values, ValueTextsAreTheCoresInUtf16) {
    // Declared before the instance made on it, so it is destroyed after it.
    host::Host clap_host;
    auto clap = new_instance(clap_host);
    ASSERT_NE(clap, nullptr);
    for (const Vst3Param& p : expected_params())
        for (double v : {0.0, 0.123, 0.25, 0.5, 0.75, 1.0}) {
            // The CLAP side takes plain values, so the normalized one is converted first. Stepped
            // values go in unrounded, such as 2.5 for a type at 0.5, which leaves the rounding to
            // the core on both paths.
            const std::optional<std::string> expected =
                clap->value_to_text(p.id, plain_of(p.id, v));
            // Must hold before the optional is dereferenced below.
            ASSERT_TRUE(expected.has_value()) << p.title;
            std::u16string got;
            ASSERT_EQ(plugin->string_for_value(p.id, v, got), kResultOk) << p.title << " at " << v;
            EXPECT_EQ(got, vst3::utf16(*expected)) << p.title << " at " << v;
        }
}

TEST_F(Vst3Values, KnownValueTexts) {
    struct Row {
        v3_param_id id;
        double normalized;
        const char16_t* text;
    };
    // Literal texts, so a change in the core's wording or number format fails here even when both
    // plug-in formats still agree. The inputs are normalized: 0.25 of the frequency range is 0.25
    // * 19980 + 20 = 5015 Hz, shown as 5.01 kHz, and a switch turns from "aus" to "ein" at 0.5.
    const Row rows[] = {
        {kLoadSwitchId, 0, u"\u2013"},  // the en dash: one UTF-16 unit, not three bytes widened
        {kLoadSwitchId, 1, u"laden"},
        {band_param_id(2, kQ), (0.71 - 0.1) / 29.9, u"Q 0.71"},
        {band_param_id(2, kGain), 0.625, u"+6.0 dB"},
        {band_param_id(2, kType), 0.6, u"Hochpass"},
        {band_param_id(2, kType), 0.5, u"Hochpass"},  // 2.5, rounded by the core
        {band_param_id(0, kType), 0.2, u"Kuhschwanz tief"},
        {band_param_id(1, kFrequency), 0.25, u"5.01 kHz"},
        {band_param_id(0, kOn), 0.5, u"ein"},
        {band_param_id(0, kOn), 0.49, u"aus"},
        {kOutputGainId, 0.5, u"-6.0 dB"},
    };
    for (const Row& row : rows) {
        std::u16string got;
        ASSERT_EQ(plugin->string_for_value(row.id, row.normalized, got), kResultOk) << row.id;
        EXPECT_EQ(got, row.text) << row.id << " at " << row.normalized;
    }
}

TEST_F(Vst3Values, TypedTextsReachTheCoreAsUtf8) {
    struct Row {
        v3_param_id id;
        const char16_t* text;
        v3_result result;
        double plain;  // what the typed text means
    };
    // Numbers are accepted with a decimal comma or point, and with or without their label or unit.
    // A name must be complete: "Kuhschwanz" alone is refused, as "tief" and "hoch" both follow it.
    // Plain is 0 in the refused rows and isn't compared.
    const Row rows[] = {
        {kLoadSwitchId, u"\u2013", kResultOk, 0},
        {kLoadSwitchId, u"laden", kResultOk, 1},
        {band_param_id(2, kQ), u"Q 0,71", kResultOk, 0.71},
        {band_param_id(2, kQ), u"Q 0.71", kResultOk, 0.71},
        {band_param_id(2, kQ), u"0,71", kResultOk, 0.71},
        {band_param_id(2, kGain), u"+6,0 dB", kResultOk, 6},
        {band_param_id(2, kGain), u"-3", kResultOk, -3},
        {band_param_id(2, kType), u"Kuhschwanz hoch", kResultOk, 2},
        {band_param_id(2, kType), u"Kerbe", kResultOk, 5},
        {band_param_id(1, kFrequency), u"2,5 kHz", kResultOk, 2500},
        {band_param_id(1, kFrequency), u"440 Hz", kResultOk, 440},
        {band_param_id(0, kOn), u"ein", kResultOk, 1},
        {band_param_id(0, kOn), u"aus", kResultOk, 0},
        {kOutputGainId, u"-6", kResultOk, -6},
        {band_param_id(2, kType), u"Gl\u00F6cke", kResultFalse, 0},
        {band_param_id(2, kType), u"Kuhschwanz", kResultFalse, 0},
        {band_param_id(2, kGain), u"", kResultFalse, 0},
        {band_param_id(2, kGain), u"laut", kResultFalse, 0},
        {kLoadSwitchId, u"-", kResultFalse, 0},
        {kLoadSwitchId, u"\u2014", kResultFalse, 0},  // an em dash is not the switch's text
    };
    for (const Row& row : rows) {
        const Vst3Param* p = find_param(row.id);
        ASSERT_NE(p, nullptr);
        // Lies outside 0 to 1, so a call that reports success without writing a value fails the
        // comparison below.
        double value = -12345;
        const v3_result result = plugin->value_for_string(row.id, row.text, value);
        const std::string typed = vst3::utf8(row.text);
        EXPECT_EQ(result, row.result)
            << p->title << " \"" << typed << "\": " << vst3::result_name(result);
        // The value counts only on success. It comes back normalized while the row holds the plain
        // meaning, hence the conversion: "Kuhschwanz hoch" is step 2 of 5, so 0.4 is expected.
        if (row.result == kResultOk && result == kResultOk)
            EXPECT_DOUBLE_EQ(value, normalized_of(*p, row.plain))
                << p->title << " \"" << typed << "\"";
    }
}

// What the host shows, typed back, shows the same again.
TEST_F(Vst3Values, ValueTextsRoundTrip) {
    // Texts are compared, not values, because a text can carry fewer digits than the value: 5015
    // Hz shown as 5.01 kHz reads back as 5010 Hz.
    for (const Vst3Param& p : expected_params())
        for (double v : {0.0, 0.05, 0.2, 0.4, 0.6, 0.8, 1.0}) {
            std::u16string shown;
            ASSERT_EQ(plugin->string_for_value(p.id, v, shown), kResultOk) << p.title;
            double typed = -1;
            // Every text the plug-in shows must also be accepted as typed input; a refusal ends
            // the test, as there would be no value to show again.
            ASSERT_EQ(plugin->value_for_string(p.id, shown, typed), kResultOk)
                << p.title << " \"" << vst3::utf8(shown) << "\"";
            std::u16string again;
            ASSERT_EQ(plugin->string_for_value(p.id, typed, again), kResultOk) << p.title;
            EXPECT_EQ(again, shown) << p.title << " at " << v;
        }
}

TEST_F(Vst3Values, OddTypedTextsDoNotCrash) {
    // The lengths strain fixed buffers and the growth in UTF-8: 127 units of U+00FC become 254
    // bytes and 200 en dashes become 600. The literal with \xDC00 is split because the hex escape
    // would otherwise take in the digit 1.
    const std::u16string texts[] = {
        std::u16string(300, u'1'),
        std::u16string(127, u'\u00FC'),
        std::u16string(200, u'\u2013'),
        std::u16string(u"\xD800"),  // an unpaired surrogate
        std::u16string(u"Q \xDC00"
                       u"1"),                     // another
        std::u16string(u"\U0001F39A\U0001F39A"),  // a pair, outside the BMP
    };
    for (const std::u16string& text : texts)
        for (v3_param_id id : {0u, 34u, 35u, 1000u, 1001u}) {
            double value = 0;
            // Neither the result nor the value is compared; the test passes if every call returns.
            plugin->value_for_string(id, text, value);
        }
}

TEST_F(Vst3Values, UnknownIdsAreInvalidArguments) {
    for (v3_param_id id : unknown_ids()) {
        std::u16string text;
        EXPECT_EQ(plugin->string_for_value(id, 0.5, text), kInvalidArgument) << id;
        double value = 0;
        EXPECT_EQ(plugin->value_for_string(id, u"1", value), kInvalidArgument) << id;
        // Any code but success will do here, whereas the two text calls above must give
        // kInvalidArgument.
        EXPECT_NE(plugin->set_normalized(id, 0.5), kResultOk) << id;
        // No crash, and no value for a parameter that does not exist.
        plugin->to_plain(id, 0.5);
        plugin->to_normalized(id, 1);
        // Read after the refused write of 0.5, so it also shows that nothing was stored under the
        // unknown id.
        EXPECT_EQ(plugin->normalized(id), 0.0) << id;
    }
}

}  // namespace
}  // namespace orvelkam::test
