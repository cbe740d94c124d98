// What the built file shows a loader: its dynamic symbol table exports clap_entry, a
// data record, and nothing else; it needs only the system's and the compiler's runtime.
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "test_host.h"
#ifdef ORVELKAM_VST3_PATH
#include "orvelkam_vst3_host.h"
#endif

#if defined(__linux__)
#include <elf.h>
#endif

namespace orvelkam::test {
namespace {

#if defined(__linux__)

// On Linux, reads the built binaries as ELF files and compares their exported symbols and required
// libraries with fixed lists. read_dynamic_table loads a whole file, walks its section headers and
// returns a DynamicTable, or nothing and an error text that the calling test prints. The VST3
// tests exist only when a path for that module is defined, and first ask for the binary belonging
// to it. On other systems except Windows a skipped test stands in.
struct DynamicSymbol {
    std::string name;
    unsigned char type;
    uint64_t size;
};

struct DynamicTable {
    std::vector<DynamicSymbol> exported;  // defined, with global, weak or unique binding
    // Library names from the DT_NEEDED entries, in file order.
    std::vector<std::string> needed;
};

// Reads the file's section headers directly, so the test needs no binutils.
std::optional<DynamicTable> read_dynamic_table(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration. A file that cannot be opened gives an empty vector, which the size check below
    // reports.
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < sizeof(Elf64_Ehdr)) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    Elf64_Ehdr header;
    // Copied out instead of cast in place, since a char buffer guarantees neither the type nor the
    // alignment of the ELF structs; the same goes for the copies below.
    std::memcpy(&header, file.data(), sizeof(header));
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64) {
        error = "not a 64-bit ELF file";
        return std::nullopt;
    }
    // Subtracts instead of adding offset and size, because that sum could wrap around in 64 bits.
    // With 1000 bytes, offset 900 and size 200, the test is 200 <= 100 and fails. The first
    // comparison keeps the subtraction from wrapping.
    auto in_file = [&](uint64_t offset, uint64_t size) {
        return offset <= file.size() && size <= file.size() - offset;
    };
    if (!in_file(header.e_shoff, uint64_t(header.e_shnum) * sizeof(Elf64_Shdr))) {
        error = "section headers out of the file";
        return std::nullopt;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), file.data() + header.e_shoff,
                sections.size() * sizeof(Elf64_Shdr));

    auto string_at = [&](const Elf64_Shdr& strings, uint64_t offset) -> std::string {
        // An offset outside the string table gives "?", which matches none of the expected names,
        // so the calling test fails instead of reading out of bounds.
        if (offset >= strings.sh_size || !in_file(strings.sh_offset, strings.sh_size)) return "?";
        const char* begin = file.data() + strings.sh_offset + offset;
        // The length is limited to the rest of the string table, in case the last string has no
        // terminating zero.
        return std::string(begin, strnlen(begin, strings.sh_size - offset));
    };

    DynamicTable table;
    bool have_symbols = false;
    for (const Elf64_Shdr& section : sections) {
        // Checked before the link is used as an index. If the symbol table itself is skipped here,
        // have_symbols stays false and the function reports an error.
        if (section.sh_link >= sections.size() || !in_file(section.sh_offset, section.sh_size))
            continue;
        // For the two section types handled below, sh_link is the index of the string table that
        // holds their names.
        const Elf64_Shdr& strings = sections[section.sh_link];
        if (section.sh_type == SHT_DYNSYM) {
            have_symbols = true;
            // The condition asks for a complete entry, so leftover bytes at the end of the section
            // are not read.
            for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= section.sh_size;
                 at += sizeof(Elf64_Sym)) {
                Elf64_Sym symbol;
                std::memcpy(&symbol, file.data() + section.sh_offset + at, sizeof(symbol));
                const unsigned bind = ELF64_ST_BIND(symbol.st_info);
                const bool visible =
                    bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE;
                // Undefined symbols are imports that the loader resolves elsewhere, and local ones
                // are not visible to other modules; neither is an export.
                if (symbol.st_shndx == SHN_UNDEF || !visible) continue;
                table.exported.push_back({string_at(strings, symbol.st_name),
                                          static_cast<unsigned char>(ELF64_ST_TYPE(symbol.st_info)),
                                          symbol.st_size});
            }
        } else if (section.sh_type == SHT_DYNAMIC) {
            for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= section.sh_size;
                 at += sizeof(Elf64_Dyn)) {
                Elf64_Dyn entry;
                std::memcpy(&entry, file.data() + section.sh_offset + at, sizeof(entry));
                // DT_NULL ends the dynamic array; the section can be longer than its used part.
                if (entry.d_tag == DT_NULL) break;
                if (entry.d_tag == DT_NEEDED)
                    table.needed.push_back(string_at(strings, entry.d_un.d_val));
            }
        }
    }
    // Tells a file without a symbol table from one that has a table but exports nothing, which
    // would otherwise look the same to the tests.
    if (!have_symbols) {
        error = "no dynamic symbol table";
        return std::nullopt;
    }
    return table;
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is
// never scanned.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

TEST(ModuleFile, ExportsOnlyClapEntryAsADataRecord) {
    std::string error;
    std::optional<DynamicTable> table = read_dynamic_table(ORVELKAM_CLAP_PATH, error);
    ASSERT_TRUE(table.has_value()) << error;
    std::vector<std::string> names;
    for (const DynamicSymbol& symbol : table->exported) names.push_back(symbol.name);
    // Fatal on a mismatch, because the lines below read exported[0]. Equality with a one-element
    // list also proves that there is exactly one export.
    ASSERT_EQ(names, std::vector<std::string>{"clap_entry"});
    EXPECT_EQ(table->exported[0].type, STT_OBJECT) << "clap_entry must be data, not a function";
    EXPECT_EQ(table->exported[0].size, sizeof(clap_plugin_entry_t));
}

TEST(ModuleFile, NeedsOnlyTheSystemAndCompilerRuntime) {
    std::string error;
    std::optional<DynamicTable> table = read_dynamic_table(ORVELKAM_CLAP_PATH, error);
    ASSERT_TRUE(table.has_value()) << error;
    // Matched as prefixes, so that version suffixes do not matter: "libc.so" accepts libc.so.6,
    // and "ld-linux" accepts the loader of any architecture that starts this way.
    std::vector<const char*> allowed = {"libc.so",  "libm.so",       "libgcc_s.so", "libstdc++.so",
                                        "ld-linux", "libpthread.so", "libdl.so"};
    // A sanitizer build adds the sanitizer's own runtime.
    if (std::strlen(ORVELKAM_SANITIZE) > 0)
        for (const char* runtime : {"libasan.so", "libubsan.so", "libtsan.so", "liblsan.so"})
            allowed.push_back(runtime);
    for (const std::string& library : table->needed) {
        bool ok = false;
        for (const char* prefix : allowed) ok = ok || starts_with(library, prefix);
        EXPECT_TRUE(ok) << "ORVELKAM.clap needs " << library;
    }
}

#ifdef ORVELKAM_VST3_PATH

// ORVELKAM.vst3's binary: the module's three entry functions and the core's clap_entry.
TEST(ModuleFile, Vst3ExportsTheEntryFunctionsAndClapEntry) {
    const std::string binary = host::vst3::Vst3Module::binary_path(ORVELKAM_VST3_PATH);
    std::string error;
    std::optional<DynamicTable> table = read_dynamic_table(binary, error);
    ASSERT_TRUE(table.has_value()) << binary << ": " << error;
    // A set, since the order of the symbols in the table carries no meaning for the comparison at
    // the end.
    std::set<std::string> names;
    for (const DynamicSymbol& symbol : table->exported) {
        names.insert(symbol.name);
        // Of the expected names only clap_entry is data. The others must be functions, because a
        // host calls them.
        const bool data = symbol.name == "clap_entry";
        EXPECT_EQ(symbol.type, data ? STT_OBJECT : STT_FUNC) << symbol.name;
        if (data) EXPECT_EQ(symbol.size, sizeof(clap_plugin_entry_t));
    }
    // Compares the whole set, so both a missing entry point and an additional export fail.
    EXPECT_EQ(names, (std::set<std::string>{"GetPluginFactory", "ModuleEntry", "ModuleExit",
                                            "clap_entry"}));
}

TEST(ModuleFile, Vst3NeedsOnlyTheSystemAndCompilerRuntime) {
    const std::string binary = host::vst3::Vst3Module::binary_path(ORVELKAM_VST3_PATH);
    std::string error;
    std::optional<DynamicTable> table = read_dynamic_table(binary, error);
    ASSERT_TRUE(table.has_value()) << binary << ": " << error;
    // The compiler's runtime is linked in, out of the host's way; a sanitizer build takes
    // it shared, with the sanitizer's own.
    std::vector<const char*> allowed = {"libc.so", "libm.so", "ld-linux", "libpthread.so",
                                        "libdl.so"};
    if (std::strlen(ORVELKAM_SANITIZE) > 0)
        for (const char* runtime : {"libgcc_s.so", "libstdc++.so", "libasan.so", "libubsan.so",
                                    "libtsan.so", "liblsan.so"})
            allowed.push_back(runtime);
    // Checks every library instead of stopping at the first bad one, so one run lists all that are
    // not allowed.
    for (const std::string& library : table->needed) {
        bool ok = false;
        for (const char* prefix : allowed) ok = ok || starts_with(library, prefix);
        EXPECT_TRUE(ok) << "ORVELKAM.vst3 needs " << library;
    }
}

#endif

#elif !defined(_WIN32)  // Windows reads its PE tables in module_file_windows_test.cpp

// Keeps the test's name in the results on these systems, where it shows as skipped rather than
// being absent.
TEST(ModuleFile, ExportsOnlyClapEntryAsADataRecord) { GTEST_SKIP() << "reads ELF files only"; }

#endif

}  // namespace
}  // namespace orvelkam::test
