// The tolerant reader of equalization texts, seen through a state load: which texts
// it takes, and what each band becomes. One row per text; the instance starts from
// settings unlike any default, so a refused text shows as nothing changed.
#include <optional>
#include <string>
#include <vector>

#include "band_values.h"
#include "test_host.h"

namespace orvelkam::test {
namespace {

using namespace std::string_literals;

// Both the outer object and the list stay open here. list_of closes them, while rows about missing
// brackets append to this text directly, so adding a closing bracket would change what those rows
// test.
const std::string kHead = R"({"art": "tanvik-entzerrung", "baender": [)";

// A text with the marker and a band list holding `objects`.
std::string list_of(const std::string& objects) { return kHead + objects + "]}"; }

// The objects come without the enclosing list, so a caller can close it or leave it open. Each
// frequency tells the object's position: the eighth object holds 800, so a skipped or repeated
// object shows in the band values. That holds up to 200 objects, where the frequency reaches the
// 20000 limit.
std::string numbered_objects(int count) {
    std::string text;
    // Counting starts at 1 because an "f" of 0 would read as the default 1000. The separator
    // precedes every object but the first, so a count of 2 gives {"f": 100}, {"f": 200}, and a
    // count of 0 gives an empty string. The inner parentheses make the right-hand side a
    // std::string first; two plain character pointers could not be added.
    for (int i = 1; i <= count; ++i)
        text += (i > 1 ? ", " : "") + ("{\"f\": " + std::to_string(i * 100) + "}");
    return text;
}

// A band that the reader filled from an object without any key.
constexpr BandValues kPlain{0, 1000, 0, 1, true};

// Takes the frequency expected in the band, after limiting, not the one written in the text: an
// "f" of 30000 is expected as with_f(20000).
BandValues with_f(double f) { return {0, f, 0, 1, true}; }

// One text and its expected outcome. In the table, the outer braces around a band list belong to
// the optional and the next ones to the vector, so {{}} is a text that is taken and gives no
// bands, which differs from nullopt.
struct Row {
    const char* name;
    std::string text;
    std::optional<std::vector<BandValues>> bands;  // nullopt: the text is refused
    // Only rows whose text carries an "aus" that is read need this. The others leave it out and so
    // also check that the gain is untouched.
    std::optional<double> aus = std::nullopt;      // nullopt: the output gain is kept
};

// Differs from the 3 and -3 that the trailer rows load, so a kept gain cannot pass for a loaded
// one. It is an exact binary fraction, which suits the comparison by equality.
const double kGainBefore = -6.5;

// Expected values are written out as literals, so the table does not repeat the reader's rules in
// code. The row with the NUL byte needs its s suffix: as a plain C string it would end at the NUL,
// losing the closing } and with it the case under test.
std::vector<Row> rows() {
    // Rows that start from kHead instead of list_of do so to control the end of the text. The
    // ninth-object row, for example, has eight complete objects and then one without its }; if the
    // reader looked at that one, the text would be refused like the row with a { without }.
    return {
        // Keys, their values and their defaults
        {"an empty object is a plain bell, switched on", list_of("{}"), {{kPlain}}},
        {"each missing key takes its default",
         list_of(R"({"art": "kerbe"}, {"f": 440}, {"db": -3}, {"q": 2}, {"ein": false})"),
         {{{5, 1000, 0, 1, true},
           with_f(440),
           {0, 1000, -3, 1, true},
           {0, 1000, 0, 2, true},
           {0, 1000, 0, 1, false}}}},
        {"an empty value counts as a missing key",
         list_of("{\"art\": }, {\"f\":  }, {\"db\":\n}, {\"q\":}, {\"ein\": \n }"),
         {{kPlain, kPlain, kPlain, kPlain, kPlain}}},
        {"a number in quotes is no number",
         list_of(R"({"f": "440", "db": "6", "q": "2", "ein": "false"})"),
         {{kPlain}}},
        {"keys in any order among other keys",
         list_of(
             R"({"ein": false, "x": [1, 2], "q": 4, "db": -6, "f": 120, "farbe": "rot", "art": "tiefen"})"),
         {{{1, 120, -6, 4, false}}}},
        {"the first of duplicate keys wins",
         list_of(
             R"({"f": 440, "art": "kerbe", "f": 880, "art": "hochpass", "ein": true, "ein": false})"),
         {{{5, 440, 0, 1, true}}}},
        {"a string value equal to a key is not that key",
         list_of(R"({"name": "f", "typ": "db", "f": 300, "db": 5})"),
         {{{0, 300, 5, 1, true}}}},

        // White space around the colon
        {"any white space between key and colon",
         list_of("{\"art\" \t: \"hoehen\", \"f\"\r:440, \"db\"\n:-3, \"q\" \r\n\t : 2, "
                 "\"ein\"\t:false}"),
         {{{2, 440, -3, 2, false}}}},
        {"spaces and line feeds after the colon are skipped",
         list_of("{\"art\": \n \"tiefpass\", \"f\": \n 440, \"ein\":\n\n false}"),
         {{{4, 440, 0, 1, false}}}},
        {"a tab after the colon: numbers still read, type and switch do not",
         list_of("{\"art\":\t\"hoehen\", \"f\":\t440, \"db\":\t-3, \"q\":\t2, \"ein\":\tfalse}"),
         {{{0, 440, -3, 2, true}}}},
        {"a carriage return after the colon acts like a tab",
         list_of("{\"art\":\r\"tiefen\", \"f\":\r440, \"db\":\r-3, \"q\":\r2, \"ein\":\rfalse}"),
         {{{0, 440, -3, 2, true}}}},

        // Types
        {"type keys, each only with its closing quote",
         list_of(
             R"({"art": "glocke"}, {"art": "tiefen"}, {"art": "hoehen"}, {"art": "hochpass"},)"
             R"({"art": "tiefpass"}, {"art": "kerbe"}, {"art": "Hochpass"}, {"art": "hochpassfilter"})"),
         {{{0, 1000, 0, 1, true},
           {1, 1000, 0, 1, true},
           {2, 1000, 0, 1, true},
           {3, 1000, 0, 1, true},
           {4, 1000, 0, 1, true},
           {5, 1000, 0, 1, true},
           kPlain,
           kPlain}}},
        {"a type without quotes is a bell",
         list_of(R"({"art": kerbe}, {"art": 5}, {"art": 'kerbe'})"),
         {{kPlain, kPlain, kPlain}}},

        // Numbers and their limits
        {"frequency: zero and no number give 1000, the rest is limited to 20 ... 20000",
         list_of(
             R"({"f": -50}, {"f": 5}, {"f": 30000}, {"f": 0}, {"f": -0}, {"f": 0.5}, {"f": abc}, {"f": 1e3})"),
         {{with_f(20), with_f(20), with_f(20000), with_f(1000), with_f(1000), with_f(20),
           with_f(1000), with_f(1000)}}},
        {"gain limited to -24 ... 24, Q to 0.1 ... 30, a Q of zero is 1",
         list_of(
             R"({"db": -30, "q": 0.01}, {"db": 30, "q": -2}, {"db": 24, "q": 0}, {"db": -24, "q": 50},)"
             R"({"db": 2.5, "q": 30}, {"db": 0x10, "q": 1e1})"),
         {{{0, 1000, -24, 0.1, true},
           {0, 1000, 24, 0.1, true},
           {0, 1000, 24, 1, true},
           {0, 1000, -24, 30, true},
           {0, 1000, 2.5, 30, true},
           {0, 1000, 16, 10, true}}}},
        {"not-a-number gives 20 Hz, 0 dB and Q 1",
         list_of(
             R"({"f": nan, "db": nan, "q": nan}, {"db": -nan, "q": NAN}, {"db": nan(1), "q": -NaN})"),
         {{{0, 20, 0, 1, true}, kPlain, kPlain}}},
        {"infinities are limited",
         list_of(R"({"f": inf, "db": infinity, "q": INF}, {"f": -inf, "db": -inf, "q": -inf})"),
         {{{0, 20000, 24, 30, true}, {0, 20, -24, 0.1, true}}}},
        {"only a value that begins with false switches off",
         list_of(
             R"({"ein": false}, {"ein": "false"}, {"ein": 0}, {"ein": falsch}, {"ein": falsely}, {"ein": FALSE})"),
         {{{0, 1000, 0, 1, false}, kPlain, kPlain, kPlain, {0, 1000, 0, 1, false}, kPlain}}},

        // The list and its objects
        {"ten objects give the first eight",
         list_of(numbered_objects(10)),
         {{with_f(100), with_f(200), with_f(300), with_f(400), with_f(500), with_f(600),
           with_f(700), with_f(800)}}},
        {"the ninth object is not looked at, even without its }",
         kHead + numbered_objects(8) + ", {\"f\": 900",
         {{with_f(100), with_f(200), with_f(300), with_f(400), with_f(500), with_f(600),
           with_f(700), with_f(800)}}},
        {"a nested object ends the band at its first }",
         list_of(R"({"art": "hoehen", "filter": {"f": 440}, "f": 880}, {"f": 300})"),
         {{{2, 440, 0, 1, true}, with_f(300)}}},
        {"a { without } refuses the text, even after good bands",
         kHead + R"({"f": 100}, {"f": 200)", std::nullopt},
        {"an empty list switches every band off", list_of(""), {{}}},
        {"no { after the [ reads as an empty list", kHead, {{}}},
        {"a ] before the first { ends the list", kHead + R"(], "mehr": [{"f": 300}]})", {{}}},
        {"without ], every later object is a band, the trailer too",
         kHead + "{\"f\": 100}, {\"f\": 200}\n}\n{\"plugin\":\"orvelkam\",\"aus\":3}",
         {{with_f(100), with_f(200), kPlain}},
         3},
        {"the trailer after a closed list is no band",
         list_of(R"({"f": 100}, {"f": 200})") + "\n{\"plugin\":\"orvelkam\",\"aus\":-3}",
         {{with_f(100), with_f(200)}},
         -3},

        // Marker and list key
        {"no kind marker", R"({"baender": [{"f": 300}]})", std::nullopt},
        {"the marker with capitals is no marker",
         R"({"art": "Tanvik-Entzerrung", "baender": [{"f": 300}]})", std::nullopt},
        {"the marker may stand anywhere, inside another string too",
         R"({"baender": [{"f": 300}], "name": "meine tanvik-entzerrung 2"})",
         {{with_f(300)}}},
        {"no list key", R"({"art": "tanvik-entzerrung", "bands": [{"f": 300}]})", std::nullopt},
        {"the list key without quotes is none",
         R"({"art": "tanvik-entzerrung", baender: [{"f": 300}]})", std::nullopt},
        {"the list key needs no colon",
         R"({"art": "tanvik-entzerrung", "baender" [{"f": 300}]})",
         {{with_f(300)}}},
        {"no [ after the list key",
         R"({"x": [1], "art": "tanvik-entzerrung", "baender": {"f": 300}})", std::nullopt},
        {"the first [ after the list key opens the list",
         R"({"art": "tanvik-entzerrung", "baender": "siehe unten", "liste": [{"f": 300}]})",
         {{with_f(300)}}},
        {"an empty text", "", std::nullopt},

        // A NUL byte ends every key search that reaches it
        {"keys behind a NUL byte are missing",
         kHead + "{\"art\": \"kerbe\", \"db\": 3,\0 \"f\": 440, \"q\": 5}]}"s,
         {{{5, 1000, 3, 1, true}}}},
    };
}

// Adds nothing to the fixture but the suite's name; the instance runs on a default-constructed
// host.
class TextReader : public PluginTest {};

// All rows share the one instance that SetUp created. The checks are EXPECT, not ASSERT, so a
// failing row does not keep the later ones from running.
TEST_F(TextReader, TextsAndTheBandsTheyGive) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // Must come before each load: otherwise a refused text would be compared with whatever the
        // previous row left behind.
        set_bands(*plugin, unusual_bands(), kGainBefore);
        const bool loaded = plugin->load_state(row.text);
        // Asks only whether a list is present. An empty list goes to the other branch, where the
        // load has to succeed.
        if (!row.bands) {
            EXPECT_FALSE(loaded) << "the text should be refused";
            // Refusal has to be complete. In the row with a { without }, a good band at 100 Hz
            // precedes the broken one, and even that band must not have been applied.
            EXPECT_EQ(read_bands(*plugin), unusual_bands());
        } else {
            EXPECT_TRUE(loaded) << "the text should be taken";
            const Bands got = read_bands(*plugin);
            // A row lists only the bands its text gives, but all eight are compared. With two
            // listed, the expectations for indices 2 to 7 come from bands_after.
            const Bands want = bands_after(*row.bands);
            // The index counts from 0, so "band 0" in a failure message is the plug-in's Band 1.
            for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], want[i]) << "band " << i;
        }
        // Checked for refused and taken texts alike. If the parameter cannot be read, value()
        // reports that itself and returns -12345, which matches no row.
        EXPECT_EQ(value(kOutputGainId), row.aus.value_or(kGainBefore));
    }
}

}  // namespace
}  // namespace orvelkam::test
