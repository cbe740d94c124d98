// What the built DLLs show the Windows loader: ORVELKAM.clap's export table names clap_entry,
// a data record, and nothing else; ORVELKAM.vst3's the three VST3 entry functions and that
// record, under the module name ORVELKAM.vst3. Their import tables name only DLLs that every
// Windows has, so no mingw runtime DLL has to lie beside them; and both carry the version
// resource that a file's properties show.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <windows.h>

#include "test_host.h"

namespace orvelkam::test {
namespace {

// The few PE/COFF fields read here, at their offsets in the file format.
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kFileDll = 0x2000;
// The 64-bit form of the optional header. The offsets 108, 112 and 116 used in read hold for this
// form only, so read refuses anything else.
constexpr uint16_t kOptionalPe32Plus = 0x20B;
// Either this flag or kSectionExecute marks a section as code; the tests check both together to
// tell a function from a data record.
constexpr uint32_t kSectionCode = 0x20;
constexpr uint32_t kSectionExecute = 0x20000000;
// Positions in the optional header's directory table, so the values are fixed by the file format.
enum Directory { kExportDirectory = 0, kImportDirectory = 1, kDelayImportDirectory = 13 };

struct Section {
    std::string name;
    uint32_t virtual_address, virtual_size, raw_offset, raw_size, flags;
};

// The section pointer refers to an element of PeTables::sections in the same result. It survives a
// move of the PeTables, since the vector keeps its buffer, but in a copy it would still point into
// the original's sections.
struct Export {
    std::string name;
    uint32_t rva;
    const Section* section;  // null when the address lies in no section
};

struct PeTables {
    uint16_t machine = 0, characteristics = 0;
    std::vector<Section> sections;
    std::string module_name;        // the DLL's name in its export directory
    uint32_t export_functions = 0;  // exported addresses, named or by ordinal only
    std::vector<Export> exports;
    std::vector<std::string> imports;        // DLL names, as written
    std::vector<std::string> delay_imports;  // DLL names loaded on first use
};

// Reads a DLL as plain bytes without loading it. Every read is checked against the file's size:
// one that falls outside gives 0 or an empty string and sets broken_, so the parsing code needs no
// check of its own after each step.
class PeFile {
public:
    // A file that cannot be opened leaves bytes_ empty; read then sees 0 in place of the MZ mark
    // and reports "no MZ header".
    explicit PeFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Walks from the DOS header to the PE header, the section table and then the three
    // directories. The sections come first because each address in the directories is relative to
    // the loaded image and needs them to become a file offset.
    std::optional<PeTables> read(std::string& error) {
        PeTables t;
        if (u16(0) != 0x5A4D) return fail(error, "no MZ header");
        // The DOS header holds the offset of the PE signature here; the 20-byte COFF header
        // follows the 4-byte signature, and the optional header follows that.
        const uint32_t pe = u32(0x3C);
        if (u32(pe) != 0x00004550) return fail(error, "no PE signature");
        const uint32_t coff = pe + 4;
        t.machine = u16(coff);
        const uint16_t section_count = u16(coff + 2);
        const uint16_t optional_size = u16(coff + 16);
        t.characteristics = u16(coff + 18);
        const uint32_t optional = coff + 20;
        if (u16(optional) != kOptionalPe32Plus) return fail(error, "not a PE32+ (64-bit) image");
        const uint32_t directory_count = u32(optional + 108);
        // Gives the address and size of a directory, or {0, 0} when the header lists fewer entries
        // than index. Without that check, the bytes behind the table would be taken for a
        // directory.
        auto directory = [&](uint32_t index) -> std::pair<uint32_t, uint32_t> {
            if (index >= directory_count) return {0, 0};
            return {u32(optional + 112 + 8 * index), u32(optional + 116 + 8 * index)};
        };
        // The section table starts after the optional header, whose length is read from the file
        // rather than assumed. Each entry takes 40 bytes.
        for (uint32_t i = 0, at = optional + optional_size; i < section_count; ++i, at += 40) {
            Section s;
            // A name that fills all 8 bytes has no terminator, so the length is capped at 8.
            s.name = text(at, 8);
            s.virtual_size = u32(at + 8);
            s.virtual_address = u32(at + 12);
            s.raw_size = u32(at + 16);
            s.raw_offset = u32(at + 20);
            s.flags = u32(at + 36);
            t.sections.push_back(s);
        }
        // Must be set before the first offset_of, which searches the sections through this
        // pointer. It refers to the local t, so it is good only while read runs. No section is
        // added from here on, so pointers to the elements stay valid.
        sections_ = &t.sections;

        if (auto [rva, size] = directory(kExportDirectory); rva != 0) {
            const uint32_t dir = offset_of(rva);
            t.module_name = text(offset_of(u32(dir + 12)), 256);
            // Counts the address table, while name_count below counts only the names. A DLL with
            // one named export and one by ordinal only has 2 here and 1 there, which is how the
            // tests notice the second.
            t.export_functions = u32(dir + 20);
            const uint32_t name_count = u32(dir + 24);
            const uint32_t functions = offset_of(u32(dir + 28));
            const uint32_t names = offset_of(u32(dir + 32));
            const uint32_t ordinals = offset_of(u32(dir + 36));
            for (uint32_t i = 0; i < name_count; ++i) {
                Export e;
                e.name = text(offset_of(u32(names + 4 * i)), 256);
                // The name table and the ordinal table run in parallel: the 2-byte entry i of the
                // ordinals is the index of name i's address. With ordinal 2, the address is read
                // at functions + 8. Using i itself would be wrong whenever names and addresses are
                // in different order.
                e.rva = u32(functions + 4 * u16(ordinals + 2 * i));
                // An address inside the export directory would be a forwarder to another DLL.
                if (e.rva >= rva && e.rva < rva + size)
                    return fail(error, e.name + " is forwarded");
                e.section = section_of(e.rva);
                t.exports.push_back(e);
            }
        }
        // Import descriptors: 20 bytes each, the DLL's name at +12, ended by a zeroed one.
        if (auto [rva, size] = directory(kImportDirectory); rva != 0)
            for (uint32_t at = offset_of(rva); u32(at + 12) != 0; at += 20)
                t.imports.push_back(text(offset_of(u32(at + 12)), 256));
        // Delay-load descriptors: 32 bytes each, the name at +4.
        if (auto [rva, size] = directory(kDelayImportDirectory); rva != 0)
            for (uint32_t at = offset_of(rva); u32(at + 4) != 0; at += 32)
                t.delay_imports.push_back(text(offset_of(u32(at + 4)), 256));
        // Reads outside the file do not stop the parsing, so this is where they turn into a
        // failure. The descriptor loops above still end in that case, because a failed read gives
        // the 0 they stop at.
        if (broken_) return fail(error, "a table points outside the file");
        return t;
    }

private:
    static std::optional<PeTables> fail(std::string& error, const std::string& why) {
        error = why;
        return std::nullopt;
    }

    // Compares size with what is left after at instead of adding the two, so no sum can overflow;
    // the first test keeps the subtraction from going below zero. In a file of 100 bytes, 2 bytes
    // at 99 fail because only 1 is left. Once set, broken_ stays set.
    bool in_file(uint64_t at, uint64_t size) {
        const bool ok = at <= bytes_.size() && size <= bytes_.size() - at;
        broken_ = broken_ || !ok;
        return ok;
    }
    // Little-endian: the bytes 64 86 give 0x8664. The casts to uint8_t keep a char above 0x7F from
    // being sign-extended. The result is 32 bits wide so that u32 can shift it by 16 without
    // leaving unsigned arithmetic.
    uint32_t u16(uint64_t at) {
        if (!in_file(at, 2)) return 0;
        return uint8_t(bytes_[at]) | uint32_t(uint8_t(bytes_[at + 1])) << 8;
    }
    uint32_t u32(uint64_t at) { return u16(at) | u16(at + 2) << 16; }
    // Stops at a zero byte, after longest bytes or at the end of the file, whichever comes first.
    std::string text(uint64_t at, size_t longest) {
        if (!in_file(at, 1)) return {};
        const char* begin = bytes_.data() + at;
        return std::string(begin, strnlen(begin, std::min<uint64_t>(longest, bytes_.size() - at)));
    }
    // The larger of the two sizes counts as the section's extent, so an address in a zero-filled
    // tail, which has no bytes in the file, still finds its section. Returns null for an address
    // in no section.
    const Section* section_of(uint32_t rva) const {
        for (const Section& s : *sections_)
            if (rva >= s.virtual_address &&
                rva - s.virtual_address < std::max(s.virtual_size, s.raw_size))
                return &s;
        return nullptr;
    }
    // Turns an image address into a file offset: with a section at address 0x3000 and raw offset
    // 0x1800, 0x3010 becomes 0x1810. Stricter than section_of, since an address beyond raw_size
    // has no bytes to read. On failure it returns the file's size, so that reads from there fail
    // too.
    uint32_t offset_of(uint32_t rva) {
        const Section* s = section_of(rva);
        if (!s || rva - s->virtual_address >= s->raw_size) {
            broken_ = true;
            return uint32_t(bytes_.size());
        }
        return s->raw_offset + (rva - s->virtual_address);
    }

    std::vector<char> bytes_;
    const std::vector<Section>* sections_ = nullptr;
    bool broken_ = false;
};

// DLL names are compared in lower case because Windows ignores their case and import tables spell
// them differently, such as KERNEL32.dll. The lambda takes unsigned char because tolower is
// undefined for negative values.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

TEST(ModuleFile, ExportsOnlyClapEntryAsADataRecord) {
    std::string error;
    PeFile file(ORVELKAM_CLAP_PATH);
    std::optional<PeTables> t = file.read(error);
    ASSERT_TRUE(t.has_value()) << error;
    EXPECT_EQ(t->machine, kMachineAmd64);
    EXPECT_TRUE(t->characteristics & kFileDll) << "not marked as a DLL";
    // Asserted, not expected, since the lines below index the first export.
    ASSERT_EQ(t->exports.size(), 1u);
    EXPECT_EQ(t->exports[0].name, "clap_entry");
    EXPECT_EQ(t->export_functions, 1u) << "an export by ordinal only";
    const Section* home = t->exports[0].section;
    ASSERT_NE(home, nullptr) << "clap_entry points outside every section";
    EXPECT_FALSE(home->flags & (kSectionCode | kSectionExecute))
        << "clap_entry lies in " << home->name << ", a code section: a function, not the record";
    // The record must end within the bytes stored in the file, not merely within the section in
    // memory, where the rest would be zeros. A 40-byte record at offset 32 needs a raw_size of at
    // least 72.
    EXPECT_LE(t->exports[0].rva - home->virtual_address + sizeof(clap_plugin_entry_t),
              home->raw_size)
        << "the record does not fit in the file's bytes of " << home->name;
}

TEST(ModuleFile, ImportsOnlyDllsOfWindowsItself) {
    std::string error;
    PeFile file(ORVELKAM_CLAP_PATH);
    std::optional<PeTables> t = file.read(error);
    ASSERT_TRUE(t.has_value()) << error;
    // The C runtime of Windows (msvcrt, or the universal one behind api-ms-win-crt-*) and
    // kernel32; libstdc++, libgcc and winpthread are linked into the DLL.
    auto from_windows = [](const std::string& dll) {
        const std::string name = lower(dll);
        // With a start position of 0, rfind tries only the beginning of the name, so this is a
        // prefix test.
        return name == "kernel32.dll" || name == "msvcrt.dll" || name == "ucrtbase.dll" ||
               name.rfind("api-ms-win-", 0) == 0;
    };
    // With an empty list the loop below would pass without checking anything.
    EXPECT_FALSE(t->imports.empty()) << "no import table read";
    for (const std::string& dll : t->imports)
        EXPECT_TRUE(from_windows(dll)) << "ORVELKAM.clap imports " << dll;
    EXPECT_EQ(t->delay_imports, std::vector<std::string>{}) << "the plug-in loads nothing later";
}

// The module inside the bundle folder; the single-file form is a copy of it.
const std::string kVst3Binary =
    std::string(ORVELKAM_VST3_PATH) + "/Contents/x86_64-win/ORVELKAM.vst3";

TEST(ModuleFile, Vst3ExportsTheThreeEntriesAndClapEntryUnderItsName) {
    std::string error;
    PeFile file(kVst3Binary);
    std::optional<PeTables> t = file.read(error);
    ASSERT_TRUE(t.has_value()) << error;
    EXPECT_EQ(t->machine, kMachineAmd64);
    EXPECT_TRUE(t->characteristics & kFileDll) << "not marked as a DLL";
    EXPECT_EQ(t->module_name, "ORVELKAM.vst3");
    EXPECT_EQ(t->export_functions, 4u) << "an export by ordinal only";
    // Listed in the byte order of the names, where upper case sorts before lower case; hence
    // clap_entry comes last.
    const struct {
        const char* name;
        bool code;  // a function; else the data record
    } expected[] = {
        {"ExitDll", true}, {"GetPluginFactory", true}, {"InitDll", true}, {"clap_entry", false}};
    ASSERT_EQ(t->exports.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(t->exports[i].name, expected[i].name);  // the table is sorted by name
        // Stops the test before the null section would be dereferenced below.
        ASSERT_NE(t->exports[i].section, nullptr) << "points outside every section";
        const bool code = (t->exports[i].section->flags & (kSectionCode | kSectionExecute)) != 0;
        EXPECT_EQ(code, expected[i].code) << "lies in " << t->exports[i].section->name;
    }
}

// Windows' own DLLs only; the VST3 module's timer window adds USER32.
TEST(ModuleFile, ImportTablesNameOnlyWindowsDlls) {
    auto from_windows = [](const std::string& dll, bool window) {
        const std::string name = lower(dll);
        return name == "kernel32.dll" || name == "msvcrt.dll" || name == "ucrtbase.dll" ||
               name.rfind("api-ms-win-", 0) == 0 || (window && name == "user32.dll");
    };
    const struct {
        std::string path;
        bool window;
    } files[] = {{ORVELKAM_CLAP_PATH, false}, {kVst3Binary, true}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        std::string error;
        PeFile file(f.path);
        std::optional<PeTables> t = file.read(error);
        ASSERT_TRUE(t.has_value()) << error;
        for (const std::string& dll : t->imports)
            EXPECT_TRUE(from_windows(dll, f.window)) << "imports " << dll;
        // Checked in both directions: user32 must be present in the VST3 module and absent from
        // the CLAP one. The loop above would accept a VST3 module without it.
        const bool user32 =
            std::find_if(t->imports.begin(), t->imports.end(), [](const std::string& d) {
                return lower(d) == "user32.dll";
            }) != t->imports.end();
        EXPECT_EQ(user32, f.window);
        EXPECT_EQ(t->delay_imports, std::vector<std::string>{});
    }
}

// What Explorer shows on the Details tab of each file's properties.
TEST(ModuleFile, BothDllsCarryTheProjectsVersionResource) {
    const struct {
        std::string path;
        const wchar_t* file_name;
    } files[] = {{ORVELKAM_CLAP_PATH, L"ORVELKAM.clap"}, {kVst3Binary, L"ORVELKAM.vst3"}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        const std::wstring path = std::filesystem::path(f.path).wstring();
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
        ASSERT_GT(size, 0u) << "no version resource";
        std::vector<char> data(size);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
        // VerQueryValueW sets this to a place inside data, so data must outlive every use of it.
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
        // Each half packs two 16-bit numbers. Version 1.2.3 gives high 0x00010002 and low
        // 0x00030000, so the fourth number must be 0.
        const DWORD high = (ORVELKAM_VERSION_MAJOR << 16) | ORVELKAM_VERSION_MINOR;
        const DWORD low = ORVELKAM_VERSION_PATCH << 16;
        EXPECT_EQ(fixed->dwFileVersionMS, high);
        EXPECT_EQ(fixed->dwFileVersionLS, low);
        EXPECT_EQ(fixed->dwProductVersionMS, high);
        EXPECT_EQ(fixed->dwProductVersionLS, low);
        // Looks a string up in a single language block of the resource. A missing key gives an
        // empty string, so the comparison below reports it instead of reading through a null
        // pointer. The result is a copy and does not depend on data.
        auto value = [&](const wchar_t* key) {
            const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
            wchar_t* text = nullptr;
            UINT n = 0;
            if (!VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void**>(&text), &n) ||
                !text)
                return std::wstring();
            return std::wstring(text);
        };
        EXPECT_EQ(value(L"ProductName"), L"ORVELKAM");
        EXPECT_EQ(value(L"CompanyName"), L"Tanvik");
        EXPECT_EQ(value(L"ProductVersion"), ORVELKAM_VERSION_TEXT);
        EXPECT_EQ(value(L"FileVersion"), ORVELKAM_VERSION_TEXT);
        EXPECT_EQ(value(L"OriginalFilename"), f.file_name);
    }
}

}  // namespace
}  // namespace orvelkam::test
