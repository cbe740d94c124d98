// What Windows changes for the plug-in: the import's profile folder comes from USERPROFILE
// as UTF-16, so user names outside the ANSI code page still find the file, and the fast
// cascade path runs where Windows offers AVX2 (the stack-alignment hazard of mingw's AVX
// code only shows when it does).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "band_values.h"
#include "kaskade.h"
#include "test_host.h"

namespace orvelkam::test {
namespace {

namespace fs = std::filesystem;

// The profile folder Windows (or Wine) gave this process, before the module loader points
// USERPROFILE at an empty folder.
const std::optional<std::wstring> kProfileAtStart = [] {
    const wchar_t* value = _wgetenv(L"USERPROFILE");
    return value ? std::optional<std::wstring>(value) : std::nullopt;
}();

// Through the C runtime, which the module shares with us, so that its _wgetenv sees it.
// An empty value removes the variable.
void put_profile(const std::optional<std::wstring>& value) {
    _wputenv_s(L"USERPROFILE", value ? value->c_str() : L"");
}

std::optional<std::wstring> profile() {
    const wchar_t* value = _wgetenv(L"USERPROFILE");
    return value ? std::optional<std::wstring>(value) : std::nullopt;
}

// True when `name` has letters that the process's ANSI code page cannot spell, so that a
// narrow getenv and fopen would lose them.
bool outside_ansi_code_page(const std::wstring& name) {
    if (GetACP() == CP_UTF8) return false;
    BOOL lossy = FALSE;
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name.c_str(), -1, nullptr, 0, nullptr,
                        &lossy);
    return lossy != FALSE;
}

std::string utf8(const std::wstring& wide) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.resize(std::strlen(out.c_str()));
    return out;
}

const fs::path kFileBelowProfile = fs::path(L"Documents") / L"Tanvik" / L"entzerrung.json";

const std::string kTwoBands = R"({"art": "tanvik-entzerrung", "baender": [
  {"art": "kerbe", "f": 440, "q": 8},
  {"art": "tiefen", "f": 90, "db": 4.5, "ein": false}
]})";
const std::vector<BandValues> kTwoBandsRead = {{5, 440, 0, 8, true}, {1, 90, 4.5, 1, false}};

bool write_file(const fs::path& file, const std::string& content) {
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    std::FILE* out = _wfopen(file.c_str(), L"wb");
    if (!out) return false;
    const bool ok = std::fwrite(content.data(), 1, content.size(), out) == content.size();
    return std::fclose(out) == 0 && ok;
}

// Temporary profile folders below Windows' own temp folder (a drive path with
// backslashes, as USERPROFILE is), the process's USERPROFILE put back afterwards.
class ImportOnWindows : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        saved_profile_ = profile();
        saved_working_ = fs::current_path();
        wchar_t temp[MAX_PATH + 1];
        const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
        ASSERT_GT(n, 0u);
        root_ = fs::path(std::wstring(temp, n)) /
                (L"orvelkam-windows-" + std::to_wstring(GetCurrentProcessId()));
        fs::remove_all(root_);
        ASSERT_TRUE(fs::create_directories(root_));
    }

    void TearDown() override {
        put_profile(saved_profile_);
        std::error_code ignored;
        fs::current_path(saved_working_, ignored);
        fs::remove_all(root_, ignored);
    }

    // Sets unusual bands, raises the switch and calls back, as a host does.
    bool imports() {
        set_bands(*plugin, unusual_bands(), -6.5);
        host.forget_calls();
        flush(kLoadSwitchId, 0);
        flush(kLoadSwitchId, 1);
        plugin->on_main_thread();
        const Bands bands = read_bands(*plugin);
        if (bands == bands_after(kTwoBandsRead)) {
            EXPECT_EQ(host.rescan_calls().size(), 1u);
            return true;
        }
        EXPECT_EQ(bands, unusual_bands()) << "a partial import";
        EXPECT_TRUE(host.rescan_calls().empty());
        return false;
    }

    fs::path root_, saved_working_;
    std::optional<std::wstring> saved_profile_;
};

TEST_F(ImportOnWindows, FindsTheFileBelowProfileFoldersOfAnyName) {
    struct Row {
        const char* name;
        const wchar_t* folder;
    };
    const Row rows[] = {
        {"ASCII", L"anna"},
        {"Polish", L"\u0141\u00f3d\u017a"},  // Łódź
        {"Cyrillic",
         L"\u041f\u043e\u043b\u044c\u0437\u043e\u0432\u0430\u0442\u0435\u043b"
         L"\u044c"},                                   // Пользователь
        {"Greek", L"\u0395\u03bb\u03ad\u03bd\u03b7"},  // Ελένη
        {"Chinese with a space", L"\u7528\u6237 1"},   // 用户 1
        {"beyond the BMP (a surrogate pair)", L"musik \U0001F3B5"},
        {"Western European, inside code page 1252", L"M\u00fcller Fran\u00e7ois"},
    };
    int outside = 0;
    for (const Row& row : rows) {
        const std::wstring folder = row.folder;
        SCOPED_TRACE(std::string(row.name) + ": " + utf8(folder));
        const fs::path home = root_ / folder;
        ASSERT_TRUE(write_file(home / kFileBelowProfile, kTwoBands));
        put_profile(home.wstring());
        EXPECT_TRUE(imports());
        outside += outside_ansi_code_page(folder);
        std::error_code ignored;
        fs::remove_all(home, ignored);
        // The same folder name without the file: nothing is found elsewhere by accident.
        ASSERT_TRUE(fs::create_directories(home));
        EXPECT_FALSE(imports());
    }
    RecordProperty("names_outside_ansi_code_page", outside);
    if (GetACP() != CP_UTF8) EXPECT_GE(outside, 4) << "code page " << GetACP();
}

// The path is USERPROFILE followed by "/Documents/...": forward slashes after Windows'
// backslashes, and a trailing backslash still finds the file.
TEST_F(ImportOnWindows, ForwardSlashesAfterTheProfileFolder) {
    const fs::path home = root_ / L"\u0141\u00f3d\u017a";
    ASSERT_TRUE(write_file(home / kFileBelowProfile, kTwoBands));
    for (const std::wstring& value : {home.wstring(), home.wstring() + L"\\"}) {
        SCOPED_TRACE(utf8(value));
        put_profile(value);
        EXPECT_TRUE(imports());
    }
}

// Without USERPROFILE the path is relative: "./Documents/..." below the host's working folder.
TEST_F(ImportOnWindows, WithoutProfileTheWorkingFolder) {
    const fs::path working = root_ / L"\u0420\u0430\u0431\u043e\u0442\u0430";  // Работа
    ASSERT_TRUE(write_file(working / kFileBelowProfile, kTwoBands));
    put_profile(std::nullopt);
    ASSERT_FALSE(profile().has_value());
    fs::current_path(working);
    EXPECT_TRUE(imports());
    fs::current_path(root_);
    EXPECT_FALSE(imports());
}

// The profile folder as the system set it for this process (Wine: C:\users\<name>, whose
// Documents links to the Unix home). Only where no equalization of a real user is there.
TEST_F(ImportOnWindows, FindsTheFileInTheProfileFolderTheSystemGave) {
    if (!kProfileAtStart) GTEST_SKIP() << "USERPROFILE was not set";
    const fs::path home = *kProfileAtStart;
    const fs::path tanvik = home / L"Documents" / L"Tanvik";
    std::error_code error;
    if (!fs::is_directory(home / L"Documents", error))
        GTEST_SKIP() << "the profile has no Documents folder";
    if (fs::exists(tanvik, error))
        GTEST_SKIP() << utf8(tanvik.wstring()) << " exists: not touching a user's file";
    ASSERT_TRUE(write_file(home / kFileBelowProfile, kTwoBands));
    put_profile(kProfileAtStart);
    const bool found = imports();
    fs::remove_all(tanvik, error);
    EXPECT_TRUE(found) << "USERPROFILE=" << utf8(*kProfileAtStart);
}

// ---------------------------------------------------------------------------
// The AVX2 path: the core asks the CPU (cpuid) and the system (xgetbv) itself.

TEST(FastPathOnWindows, Avx2IsUsedWhereWindowsOffersIt) {
    // Windows 10 and later report AVX2; where it does, the core must take that path too.
    if (IsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE))
        EXPECT_TRUE(kaskade_avx2_nutzbar());
    // The Windows stage of check.sh sets this on a CPU with AVX2, so that the suite's
    // bit-identity tests run the AVX2 path and cannot skip it unseen.
    if (std::getenv("ORVELKAM_EXPECT_AVX2")) {
        EXPECT_TRUE(kaskade_avx2_nutzbar()) << "the CPU has AVX2, but the core would not use it";
        EXPECT_EQ(kaskade_waehlen(), kaskade_avx2);
    }
}

}  // namespace
}  // namespace orvelkam::test
