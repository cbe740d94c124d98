// The import of the browser equalizer's file when "Datei laden" rises: which file is
// read, what it changes, when it runs, and what the host is told.
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "band_values.h"
#include "memory_limit_child.h"
#include "test_host.h"

namespace orvelkam::test {
namespace {

namespace fs = std::filesystem;

// Kept relative on purpose: operator/ drops its left side when the right side is absolute, so each
// test can put this below a folder of its own.
const fs::path kFileBelowProfile = fs::path("Documents") / "Tanvik" / "entzerrung.json";

// Replaces an existing file whole. The stream closes on return, so the content is on disk before a
// test makes the plug-in read it.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // Binary, so that CR LF and Ctrl-Z in the test contents reach the disk byte for byte.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
}

// The first character must stay "{": some rows cut it off with substr(1) and put a long field in
// front.
const std::string kThreeBands = R"({
  "art": "tanvik-entzerrung",
  "name": "drei",
  "baender": [
    {"art": "hochpass", "f": 40, "db": 0, "q": 0.707, "ein": true},
    {"art": "glocke", "f": 2500, "db": -4, "q": 2, "ein": true},
    {"art": "hoehen", "f": 9000, "db": 3.5, "q": 0.7, "ein": false}
  ]
})";
// Fields are kind, frequency, dB, Q and on. Kinds are numbers here: "hochpass" is 3, "glocke" 0,
// "hoehen" 2, and "kerbe" further down 5.
const std::vector<BandValues> kThreeBandsRead = {
    {3, 40, 0, 0.707, true}, {0, 2500, -4, 2, true}, {2, 9000, 3.5, 0.7, false}};

// A profile folder of its own, with USERPROFILE and HOME put back afterwards.
class ImportTest : public PluginTest {
protected:
    using PluginTest::PluginTest;

    void SetUp() override {
        PluginTest::SetUp();  // loads the module first, which points USERPROFILE elsewhere
        // Read after the base SetUp, so TearDown puts back the value that the loaded module left,
        // not the one from before loading.
        saved_profile_ = get_env("USERPROFILE");
        saved_home_ = get_env("HOME");
        // The random number keeps test processes that run at the same time out of each other's
        // folders.
        root_ = fs::temp_directory_path() /
                ("orvelkam-import-" + std::to_string(std::random_device{}()));
        fs::remove_all(root_);
        profile_ = root_ / "profil";
        fs::create_directories(profile_);
        set_env("USERPROFILE", profile_.string());
        // A known starting point: tests that expect no change compare with unusual_bands() again,
        // and -6.5 shows whether the gain was touched.
        set_bands(*plugin, unusual_bands(), -6.5);
        // Setting the bands may itself reach the host; the call counts in the tests start here.
        host.forget_calls();
    }

    // A variable that was unset is saved as nullopt and becomes unset again. The error_code
    // overload keeps a failed deletion from throwing.
    void TearDown() override {
        set_env("USERPROFILE", saved_profile_);
        set_env("HOME", saved_home_);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    void write_equalization(const std::string& content) {
        write_file(profile_ / kFileBelowProfile, content);
    }

    // A rising edge of the switch, then the host's main-thread callback.
    void switch_on_and_call_back() {
        // The 0 comes first because the switch may still be at 1 from an earlier round of a loop;
        // another 1 would then be no edge.
        flush(kLoadSwitchId, 0);
        flush(kLoadSwitchId, 1);
        // The import happens inside this call, so callers can check bands and rescans right after
        // it.
        plugin->on_main_thread();
    }

    // A successful import asks for one rescan, so this serves as the count of imports where the
    // host offers the params extension.
    size_t rescans() { return host.rescan_calls().size(); }

    fs::path root_, profile_;
    std::optional<std::string> saved_profile_, saved_home_;
};

// ---------------------------------------------------------------------------
// Files and what they do

using Import = ImportTest;

TEST_F(Import, FilesAndWhatTheyChange) {
    struct Row {
        const char* name;
        std::optional<std::string> content;           // nullopt: there is no file
        // An empty vector is not nullopt: it means the file was accepted and no band stays on.
        std::optional<std::vector<BandValues>> read;  // nullopt: nothing changes
    };
    // Leaves the list open; a row adds its bands and closes it with "]}", or leaves that out to
    // break the file.
    const std::string head = R"({"art": "tanvik-entzerrung", "baender": [)";
    const std::string long_note(40000, 'x');
    // For the 16 KiB row: 18 bytes of opening, 16354 of filler and 3 to close the string make
    // 16375. The next 9 bytes end at the colon after "art", so the first 16384 bytes stop between
    // that key and its value. The row with the unclosed brace expects no change at all, although
    // its first band, 700 Hz, is complete. A band that gives just "f" gets kind 0, 0 dB, Q 1 and
    // on.
    const std::vector<Row> rows = {
        {"three bands; the others are switched off", kThreeBands, kThreeBandsRead},
        {"an empty list switches all bands off", head + "]}", std::vector<BandValues>{}},
        {"an \"aus\" in the file is ignored", head + R"({"f": 700}], "aus": 9})",
         std::vector<BandValues>{{0, 700, 0, 1, true}}},
        {"a file larger than 16 KiB is read whole",
         "{\"beschreibung\": \"" + long_note + "\", " + kThreeBands.substr(1), kThreeBandsRead},
        {"a list across the first 16 KiB block",
         "{\"beschreibung\": \"" + std::string(16384 - 30, 'y') + "\", " + kThreeBands.substr(1),
         kThreeBandsRead},
        {"Windows line ends", head + "\r\n  {\"art\": \"kerbe\",\r\n  \"f\": 440\r\n  }\r\n]}",
         std::vector<BandValues>{{5, 440, 0, 1, true}}},
        // Bytes a text-mode read would change on Windows: CR LF would lose its CR, and
        // Ctrl-Z would end the file there.
        {"a CR LF after the colon stays: \"art\" and \"ein\" see the CR",
         head + "{\"art\":\r\n\"kerbe\", \"ein\":\r\nfalse, \"f\": 440}]}",
         std::vector<BandValues>{{0, 440, 0, 1, true}}},
        {"a Ctrl-Z byte does not end the file",
         R"({"art": "tanvik-entzerrung", "name": ")"
         "\x1a\xff\xc3\xa4"
         R"(", "baender": [{"f": 440}]})",
         std::vector<BandValues>{{0, 440, 0, 1, true}}},
        {"no kind marker", R"({"baender": [{"f": 700}]})", std::nullopt},
        {"a { without }", head + R"({"f": 700}, {"f": 800)", std::nullopt},
        {"an empty file", "", std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ignored;
        // Without this the "no file" row would find the file of the row before it.
        fs::remove(profile_ / kFileBelowProfile, ignored);
        // Tests whether there is content, not its length: the empty string still creates a file of
        // zero bytes.
        if (row.content) write_equalization(*row.content);
        set_bands(*plugin, unusual_bands(), -6.5);
        host.forget_calls();

        switch_on_and_call_back();
        EXPECT_EQ(read_bands(*plugin), row.read ? bands_after(*row.read) : unusual_bands());
        EXPECT_EQ(value(kOutputGainId), -6.5) << "the import never changes the output gain";
        // Comparing the whole list also catches a second rescan or extra flags, which a bare count
        // or a flag test could miss.
        const std::vector<clap_param_rescan_flags> want =
            row.read ? std::vector<clap_param_rescan_flags>{CLAP_PARAM_RESCAN_VALUES}
                     : std::vector<clap_param_rescan_flags>{};
        EXPECT_EQ(host.rescan_calls(), want);
    }
}

TEST_F(Import, FolderInPlaceOfTheFileChangesNothing) {
    // Creates a folder named entzerrung.json. On Linux such a path can be opened for reading and
    // fails at the read, so a check of the open alone would not notice.
    fs::create_directories(profile_ / kFileBelowProfile);
    switch_on_and_call_back();
    EXPECT_EQ(read_bands(*plugin), unusual_bands());
    EXPECT_EQ(rescans(), 0u);
}

TEST_F(Import, SavedStateHoldsTheImportedBands) {
    write_equalization(kThreeBands);
    switch_on_and_call_back();
    // A failed save becomes an empty text and shows up as a mismatch below.
    const std::string text = plugin->save_state().value_or("");
    EXPECT_EQ(text, state_text(bands_after(kThreeBandsRead), -6.5));
}

// ---------------------------------------------------------------------------
// When the import runs

TEST_F(Import, NothingIsReadBeforeTheMainThreadCallback) {
    write_equalization(kThreeBands);
    ASSERT_TRUE(plugin->activate(48000));
    ASSERT_TRUE(plugin->start_processing());
    AudioBuffers buffers(256);
    // The edge lies at frame 100, inside the block. Processing may just ask for the callback;
    // bands and rescans must stay as they were until on_main_thread.
    plugin->process(buffers, 256, EventList{{100, kLoadSwitchId, 1.0}});
    EXPECT_EQ(host.request_callback_count(), 1);
    EXPECT_EQ(read_bands(*plugin), unusual_bands());
    EXPECT_EQ(rescans(), 0u);
    plugin->on_main_thread();
    EXPECT_EQ(read_bands(*plugin), bands_after(kThreeBandsRead));
    EXPECT_EQ(rescans(), 1u);
}

TEST_F(Import, TwoRisingEdgesBeforeTheCallbackGiveOneImport) {
    write_equalization(kThreeBands);
    flush(kLoadSwitchId, 1.0);
    flush(kLoadSwitchId, 0.0);
    // 0.8 after 0 is an edge too: the switch counts as on from 0.5, not just at 1.
    flush(kLoadSwitchId, 0.8);
    EXPECT_EQ(host.request_callback_count(), 2) << "one request per edge";
    plugin->on_main_thread();
    EXPECT_EQ(read_bands(*plugin), bands_after(kThreeBandsRead));
    // A second callback must not import again: a changed file shows whether it did.
    write_equalization(R"({"art": "tanvik-entzerrung", "baender": []})");
    // No edge came since the last callback, so the request must be used up. Importing the empty
    // list now would switch the bands off.
    plugin->on_main_thread();
    EXPECT_EQ(read_bands(*plugin), bands_after(kThreeBandsRead));
    EXPECT_EQ(host.rescan_calls(), std::vector<clap_param_rescan_flags>{CLAP_PARAM_RESCAN_VALUES});
}

TEST_F(Import, SwitchHeldOnImportsOnceAndAgainAfterFallingBack) {
    write_equalization(kThreeBands);
    struct Step {
        double value;
        size_t rescans;  // after the step's main-thread callback
    };
    // On means 0.5 or more. The first 1 imports; 1, 0.9 and 0.5 hold the switch on; 0.49 turns it
    // off, so the next 0.5 is the second import. 0.3 is still off after 0, and 0.7 gives the
    // third.
    const Step steps[] = {{1, 1},   {1, 1}, {0.9, 1}, {0.5, 1}, {0.49, 1},
                          {0.5, 2}, {1, 2}, {0, 2},   {0.3, 2}, {0.7, 3}};
    for (const Step& step : steps) {
        flush(kLoadSwitchId, step.value);
        plugin->on_main_thread();
        EXPECT_EQ(rescans(), step.rescans) << "after " << step.value;
        // The value reads back as sent: the import neither resets the switch nor rounds it to 0 or
        // 1.
        EXPECT_EQ(value(kLoadSwitchId), step.value);
    }
}

TEST_F(Import, FailedImportIsNotRetried) {
    // This callback uses up the request although the import fails; the file written next must wait
    // for a new edge.
    switch_on_and_call_back();  // no file yet
    write_equalization(kThreeBands);
    plugin->on_main_thread();
    EXPECT_EQ(read_bands(*plugin), unusual_bands());
    EXPECT_EQ(rescans(), 0u);
}

// Same fixture, but the host lacks the params extension, so the plug-in has nobody to ask for a
// rescan and must apply the file all the same.
class ImportWithoutHostParams : public ImportTest {
protected:
    ImportWithoutHostParams() : ImportTest(HostOptions{.params_extension = false}) {}
};

TEST_F(ImportWithoutHostParams, AppliesTheFileAndAsksForNoRescan) {
    write_equalization(kThreeBands);
    switch_on_and_call_back();
    EXPECT_EQ(read_bands(*plugin), bands_after(kThreeBandsRead));
    EXPECT_TRUE(host.rescan_calls().empty());
}

// ---------------------------------------------------------------------------
// Which file

#ifndef _WIN32
using ImportPath = ImportTest;

// The file lies in one folder per row, so the result tells which folder was searched. In the
// second row it lies below HOME while USERPROFILE names a folder without it: no import means there
// is no fallback to HOME.
TEST_F(ImportPath, ProfileThenHomeThenWorkingFolder) {
    struct Row {
        const char* name;
        std::optional<std::string> profile;  // relative to the test folder; nullopt: unset
        std::optional<std::string> home;
        const char* file_in;  // folder holding Documents/Tanvik/entzerrung.json
        bool imports;
    };
    const Row rows[] = {
        {"USERPROFILE set", "p", "h", "p", true},
        {"a set USERPROFILE wins over HOME", "p", "h", "h", false},
        {"HOME when USERPROFILE is unset", std::nullopt, "h", "h", true},
        {"HOME is not the working folder", std::nullopt, "h", "w", false},
        {"the working folder when neither is set", std::nullopt, std::nullopt, "w", true},
    };
    const fs::path working = fs::current_path();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A folder per row, so that no row can find the file of an earlier one.
        const fs::path base = root_ / row.name;
        write_file(base / row.file_in / kFileBelowProfile, kThreeBands);
        // Must exist before it can become the working folder; rows with the file elsewhere have
        // not created it.
        fs::create_directories(base / "w");
        set_env("USERPROFILE",
                row.profile ? std::optional((base / *row.profile).string()) : std::nullopt);
        set_env("HOME", row.home ? std::optional((base / *row.home).string()) : std::nullopt);
        fs::current_path(base / "w");
        set_bands(*plugin, unusual_bands(), -6.5);
        host.forget_calls();
        switch_on_and_call_back();
        // The working folder belongs to the whole process. It is put back before the checks and
        // before TearDown deletes the folder it pointed into.
        fs::current_path(working);
        EXPECT_EQ(read_bands(*plugin),
                  row.imports ? bands_after(kThreeBandsRead) : unusual_bands());
        EXPECT_EQ(rescans(), row.imports ? 1u : 0u);
    }
}

// A set but empty USERPROFILE still wins: the path begins with "/Documents".
TEST_F(ImportPath, EmptyUserProfileIsNotReplacedByHome) {
    if (fs::exists("/" / kFileBelowProfile))
        GTEST_SKIP() << "this machine has /" << kFileBelowProfile;
    // A decoy: if the empty variable were treated as unset, this file would be imported and the
    // bands would change.
    write_file(root_ / "h" / kFileBelowProfile, kThreeBands);
    // An empty string sets the variable to nothing, while nullopt would remove it.
    set_env("USERPROFILE", "");
    set_env("HOME", (root_ / "h").string());
    switch_on_and_call_back();
    EXPECT_EQ(read_bands(*plugin), unusual_bands());
    EXPECT_EQ(rescans(), 0u);
}

// ---------------------------------------------------------------------------
// A file larger than memory allows: the import fails and changes nothing. Runs in a
// child with a small address-space limit; sanitizers reserve too much for that.

TEST_F(Import, FileLargerThanMemoryFailsCleanly) {
    if (std::string(ORVELKAM_SANITIZE).size()) GTEST_SKIP() << "not under sanitizers";
    const fs::path file = profile_ / kFileBelowProfile;
    // Starts with a valid file, so a reader that gave up part way and used what it had would
    // change the bands and end with code 2.
    write_file(file, kThreeBands);
    // 4 << 30 is 4294967296 bytes, 4 GiB. The cast comes before the shift because the result does
    // not fit a 32-bit int.
    fs::resize_file(file, uintmax_t(4) << 30);  // sparse: takes no disk space
    expect_clean_exit_in_memory_limited_child(
        [&] {
            // Runs in the child, which reports by its exit code; the text after the lambda
            // explains the codes.
            switch_on_and_call_back();
            if (!(read_bands(*plugin) == unusual_bands())) return 2;
            if (rescans() != 0) return 3;
            return 0;
        },
        "2: bands changed, 3: the host was asked to rescan");
}
#endif

}  // namespace
}  // namespace orvelkam::test
