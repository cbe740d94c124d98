// The orvelkam command: --set, parameters by name and value.
#include "tool_test.h"

namespace orvelkam::test {
namespace {

// ---------------------------------------------------------------------------
// Parameters by name, and what info shows

TEST_F(ToolTest, SetTakesGermanNamesInAnySpellingAndThePluginsOwnTexts) {
    // The spellings cover capitals, blanks around "=", and "ae" or "ue" typed for "ä" or "ü".
    // `name` is the plug-in's own spelling, because info prints that one whatever was typed.
    const struct {
        const char* assignment;
        const char* name;
        const char* shown;  // the plug-in's text for the value it now holds
    } cases[] = {
        {"Band 3 Verstärkung=+6 dB", "Band 3 Verstärkung", "+6.0 dB"},
        {"band 3 verstaerkung = -3.5", "Band 3 Verstärkung", "-3.5 dB"},
        {"BAND 3 VERSTÄRKUNG=2", "Band 3 Verstärkung", "+2.0 dB"},
        {"Band 1 Art=Hochpass", "Band 1 Art", "Hochpass"},
        {"Band 6 Art=Kuhschwanz hoch", "Band 6 Art", "Kuhschwanz hoch"},
        {"Band 2 Frequenz=1.5 kHz", "Band 2 Frequenz", "1.50 kHz"},
        {"Band 4 Guete=0.71", "Band 4 Güte", "Q 0.71"},
        {"Band 8 ein=0", "Band 8 ein", "aus"},
        {"Ausgang=-2 dB", "Ausgang", "-2.0 dB"},
        {"Band 5 Verstärkung=50", "Band 5 Verstärkung", "+24.0 dB"},  // limited, with a warning
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assignment);
        const ToolRun run = run_tool({"info", "--set", c.assignment});
        ASSERT_EQ(run.code, 0) << run.err;
        const std::string row = info_row(run.out, c.name);
        ASSERT_NE(row, "");
        const std::string end = std::string("  ") + c.shown;
        // The min keeps the subtraction from wrapping below zero when a row is shorter than the
        // expected ending; such a row is compared whole. The two blanks in `end` make the whole
        // column count: "  80 Hz" does not match a row that ends in "180 Hz".
        EXPECT_EQ(row.substr(row.size() - std::min(row.size(), end.size())), end) << row;
    }
    const ToolRun limited = run_tool({"info", "--set", "Band 5 Verstärkung=50"});
    EXPECT_NE(limited.err.find("outside -24 … 24"), std::string::npos) << limited.err;
}

// The command reads what a person types for each kind of parameter and refuses the rest,
// where the plug-in's own reading would take any number prefix ("3 foo" as 3).
TEST_F(ToolTest, SetReadsNumbersWithFittingUnitsAndWordsAndRefusesTheRest) {
    // Accepted forms stand beside near misses. "1.000 Hz" and "20,000" are refused since the
    // separator could mark decimals or thousands, while "100.000 Hz" reads as 100 Hz. Forms that
    // C's strtod would take, such as "0x10", "1e1", "nan" and "inf", are refused as well.
    const struct {
        const char* assignment;
        const char* name;
        const char* shown;  // the plug-in's text afterwards; null: refused with exit 7
        const char* says;   // in the refusal
    } cases[] = {
        // clang-format off
      {"Band 2 Frequenz=2.5k", "Band 2 Frequenz", "2.50 kHz", ""},
      {"Band 2 Frequenz=2,5 khz", "Band 2 Frequenz", "2.50 kHz", ""},
      {"Band 2 Frequenz= 80Hz ", "Band 2 Frequenz", "80 Hz", ""},
      {"Band 2 Frequenz=1500 HZ", "Band 2 Frequenz", "1.50 kHz", ""},
      {"Band 2 Frequenz=,5 kHz", "Band 2 Frequenz", "500 Hz", ""},
      {"Band 3 Verstärkung=-3,5 dB", "Band 3 Verstärkung", "-3.5 dB", ""},
      {"Band 3 Verstärkung=+6DB", "Band 3 Verstärkung", "+6.0 dB", ""},
      {"Band 4 Güte=Q 0.71", "Band 4 Güte", "Q 0.71", ""},
      {"Band 4 Güte=q2", "Band 4 Güte", "Q 2.00", ""},
      {"Band 1 Art=hochpass", "Band 1 Art", "Hochpass", ""},
      {"Band 1 Art=GLOCKE", "Band 1 Art", "Glocke", ""},
      {"Band 1 Art=tiefen", "Band 1 Art", "Kuhschwanz tief", ""},
      {"Band 1 Art=hoehen", "Band 1 Art", "Kuhschwanz hoch", ""},
      {"Band 1 Art=kuhschwanz  TIEF", "Band 1 Art", "Kuhschwanz tief", ""},
      {"Band 1 Art=kerbe", "Band 1 Art", "Kerbe", ""},
      {"Band 1 Art=4", "Band 1 Art", "Tiefpass", ""},
      {"Band 8 ein=AUS", "Band 8 ein", "aus", ""},
      {"Band 8 ein=Ein", "Band 8 ein", "ein", ""},
      {"Ausgang=-2,5 dB", "Ausgang", "-2.5 dB", ""},
      {"Ausgang=\u22123 dB", "Ausgang", "-3.0 dB", ""},
      {"Band 2 Frequenz=1.000 Hz", "", nullptr, "could mean 1 Hz or 1000 Hz"},
      {"Band 2 Frequenz=20.000 Hz", "", nullptr, "could mean 20 Hz or 20000 Hz"},
      {"Band 2 Frequenz=20,000", "", nullptr, "could mean 20 Hz or 20000 Hz"},
      {"Band 2 Frequenz=100.000 Hz", "Band 2 Frequenz", "100 Hz", ""},
      {"Band 2 Frequenz=2.5 kHzz", "", nullptr, "optional unit Hz, kHz or k"},
      {"Band 3 Verstärkung=6 kHz", "", nullptr, "a level in dB"},
      {"Band 3 Verstärkung=3 foo", "", nullptr, "a level in dB"},
      {"Band 3 Verstärkung=0x10", "", nullptr, "a level in dB"},
      {"Band 3 Verstärkung=nan", "", nullptr, "a level in dB"},
      {"Band 3 Verstärkung=inf", "", nullptr, "a level in dB"},
      {"Band 3 Verstärkung=1e1", "", nullptr, "a level in dB"},
      {"Band 3 Verstärkung=1,5,0", "", nullptr, "a level in dB"},
      {"Band 4 Güte=0.7 dB", "", nullptr, "a Q from 0.1 to 30"},
      {"Band 1 Art=2.5", "", nullptr, "a type name in any case"},
      {"Band 1 Art=Hochpass 2", "", nullptr, "a type name in any case"},
      {"Band 8 ein=ja", "", nullptr, "ein or aus in any case"},
      {"Ausgang=", "", nullptr, "a level in dB"},
      {"Ausgang=2 kHz", "", nullptr, "a level in dB"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assignment);
        const ToolRun run = run_tool({"info", "--set", c.assignment});
        // A refused case has no row to look up, so only its exit code and message are checked.
        if (!c.shown) {
            EXPECT_EQ(run.code, 7) << run.err;
            EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
            continue;
        }
        ASSERT_EQ(run.code, 0) << run.err;
        // An accepted value must also be silent: a warning here would mean that the value was not
        // simply taken as typed.
        EXPECT_EQ(run.err, "");
        const std::string row = info_row(run.out, c.name);
        EXPECT_TRUE(row.ends_with(std::string("  ") + c.shown)) << row;
    }
    // What the plug-in limits is said with the value it really uses.
    const ToolRun limited = run_tool({"info", "--set", "Band 2 Frequenz=5 Hz"});
    // 5 Hz can be read but lies below what the plug-in takes, so the command succeeds with a
    // warning, unlike the unreadable values above, which end with exit 7.
    EXPECT_EQ(limited.code, 0);
    EXPECT_NE(limited.err.find("the plug-in uses 20 Hz"), std::string::npos) << limited.err;
}

// "Datei laden" imports the browser equalizer's file below the profile folder (USERPROFILE,
// else HOME, as the plug-in takes it); the command says what it imported, or that nothing
// was, with the path.
TEST_F(ToolTest, LoadSwitchSaysWhatItImportedOrThatNothingWas) {
    // The folder exists in every case, also in the one without a file, so that case is about a
    // missing file and not a missing folder.
    const fs::path folder = file("profile/Documents/Tanvik");
    fs::create_directories(folder);
    const std::string wanted = (folder / "entzerrung.json").string();
    const struct {
        const char* name;
        // A std::string, because one_band_equalization returns a temporary that a const char*
        // would outlive.
        std::string content;  // empty: no file
        const char* says;
        const char* gain_after;  // Band 1 Verstärkung
    } cases[] = {
        // clang-format off
      {"a good file", one_band_equalization("glocke", 200, 5, 1), "\"Datei laden\" imported ", "+5.0 dB"},
      {"no file", "", "warning: \"Datei laden\" imported nothing: ", "+0.0 dB"},
      {"a damaged file", "{\"baender\": [", "warning: \"Datei laden\" imported nothing: ", "+0.0 dB"},
        // clang-format on
    };
    // start_tool hands the program this process's environment, so the test changes its own HOME
    // and USERPROFILE. HOME is saved here and put back after each run, or later tests would see
    // the temporary profile.
    const std::optional<std::string> home = get_env("HOME");
    for (const bool through_home : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (through_home ? ", HOME without USERPROFILE" : ""));
            // A file left by the previous case would be imported by the case that expects none.
            fs::remove(wanted);
            if (!c.content.empty())
                write_text("profile/Documents/Tanvik/entzerrung.json", c.content);
            if (through_home) {
                // With USERPROFILE unset, HOME is the way to the folder. In the other branch HOME
                // keeps its old value and must lose to USERPROFILE.
                set_env("USERPROFILE", std::nullopt);
                set_env("HOME", path("profile"));
            } else {
                set_env("USERPROFILE", path("profile"));
            }
            const ToolRun run = run_tool({"info", "--set", "Datei laden=laden"});
            set_env("HOME", home);
            use_empty_profile();
            EXPECT_EQ(run.code, 0) << run.err;
            // Text and path are joined before the search, so the message must give the full path
            // right after its wording.
            EXPECT_NE(run.err.find(std::string(c.says) + wanted), std::string::npos) << run.err;
            // The good file holds a bell of 5 dB, hence "+5.0 dB"; when nothing is imported the
            // band stays at "+0.0 dB".
            EXPECT_TRUE(info_row(run.out, "Band 1 Verstärkung").ends_with(c.gain_after))
                << info_row(run.out, "Band 1 Verstärkung");
        }
}

// Messages that end their sentence, name the file, and read names as the user sees them.
TEST_F(ToolTest, MessagesNameTheFileAndReadNamesAsTyped) {
    // This has to stand in the test body, as GTEST_SKIP returns from the function it is in. The
    // mknod below needs root.
    SKIP_UNLESS_ROOT();
    write_audio(file("in.wav"), test_signal(44100, 2, 0.1), SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_text("notes.txt", "not audio at all\n");
    const fs::path full = file("full.wav");
    ASSERT_EQ(mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0) << "like /dev/full";
    // The escape \x88 ends at the "r", which is no hexadecimal digit; a letter from a to f in that
    // place would be read as part of the number.
    const std::string decomposed = "Band 3 Versta\xcc\x88rkung=3";  // a + combining diaeresis
    const struct {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string says;
    } cases[] = {
        // clang-format off
      {"not audio", {"render", path("notes.txt"), path("out.wav")}, 4, "; it reads WAV, FLAC, AIFF, Ogg, MP3 and more\n"},
      {"the header cannot be written", {"render", path("in.wav"), full.string()}, 9, "cannot write " + full.string() + " as 16-bit PCM, WAV"},
      {"a name typed decomposed (NFD)", {"info", "--set", decomposed}, 0, ""},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.code, c.code) << run.err;
        if (c.says.empty()) EXPECT_EQ(run.err, "");
        else EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    // The table checks only the exit code and the silence for this name, so one more run shows
    // that the value reached the right band.
    const ToolRun nfd = run_tool({"info", "--set", decomposed});
    EXPECT_TRUE(info_row(nfd.out, "Band 3 Verstärkung").ends_with("  +3.0 dB"));
}

}  // namespace
}  // namespace orvelkam::test
