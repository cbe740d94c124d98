// Loading a .vst3 module and reading its factory. The platform part is the three functions
// at the top and the bundle layout; everything below is the same on Linux and Windows.
#include <filesystem>

#include "orvelkam_vst3_host.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace orvelkam::host::vst3 {
namespace {

// Paths are UTF-8 in this library; std::filesystem wants char8_t for that.
std::filesystem::path path_of(const std::string& utf8) {
    // Copies the bytes unchanged into a char8_t string, which std::filesystem reads as UTF-8 on
    // every platform; a plain char string would be taken in the system's code page on Windows.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string text_of(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

#ifdef _WIN32

constexpr char kBinaryFolder[] = "x86_64-win";
constexpr char kBinaryExtension[] = ".vst3";

void* open_library(const std::string& path, std::string& error) {
    // Slashes must become backslashes before the long-form prefix goes on, because that prefix
    // switches off Windows' own path normalisation. Relative paths and paths that already begin
    // with two backslashes get no prefix.
    std::wstring wide = path_of(path).make_preferred().wstring();
    // Past MAX_PATH the loader wants the long form of a full path.
    if (wide.size() >= MAX_PATH && wide.rfind(L"\\\\", 0) != 0 && path_of(path).is_absolute())
        wide = L"\\\\?\\" + wide;
    HMODULE handle = LoadLibraryW(wide.c_str());
    if (!handle)
        error = "LoadLibraryW failed with error " + std::to_string(GetLastError()) + ": " + path;
    return reinterpret_cast<void*>(handle);
}

void* find_symbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void close_library(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }

#else

#if defined(__aarch64__)
constexpr char kBinaryFolder[] = "aarch64-linux";
#else
constexpr char kBinaryFolder[] = "x86_64-linux";
#endif
constexpr char kBinaryExtension[] = ".so";

void* open_library(const std::string& path, std::string& error) {
    // RTLD_LOCAL: the module's symbols stay out of the host's namespace, as in a DAW.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror clears its state when read, so the text is fetched once and kept; the fallback
        // covers a null answer.
        const char* reason = dlerror();
        error = reason ? reason : "dlopen failed: " + path;
    }
    return handle;
}

void* find_symbol(void* handle, const char* name) {
    // Drops any error left by an earlier call. A name that is not exported comes back as null,
    // which load() tests for.
    dlerror();
    return dlsym(handle, name);
}

void close_library(void* handle) { dlclose(handle); }

#endif

}  // namespace

// Turns a bundle folder into the binary inside it: on x86-64 Linux "/p/Foo.vst3" gives
// "/p/Foo.vst3/Contents/x86_64-linux/Foo.so". A path that is no directory is taken as the binary
// itself.
std::string Vst3Module::binary_path(const std::string& path) {
    namespace fs = std::filesystem;
    // With an error code is_directory returns false instead of throwing, so a path that does not
    // exist is returned unchanged and the loader reports the failure.
    std::error_code ec;
    fs::path p = path_of(path);
    if (!fs::is_directory(p, ec)) return path;
    if (!p.has_filename()) p = p.parent_path();  // a trailing separator
    const std::string stem = text_of(p.stem());
    return text_of(p / "Contents" / kBinaryFolder / path_of(stem + kBinaryExtension));
}

std::unique_ptr<Vst3Module> Vst3Module::load(const std::string& path, std::string& error,
                                             bool call_entry) {
    const std::string binary = binary_path(path);
    void* handle = open_library(binary, error);
    if (!handle) return nullptr;
    // From here the module owns the handle: every failed return below destroys it, and its
    // destructor closes the library.
    std::unique_ptr<Vst3Module> module(new Vst3Module(path, binary, handle));
    module->get_factory_ =
        reinterpret_cast<GetPluginFactoryFn>(find_symbol(handle, "GetPluginFactory"));
    module->entry_fn_ = reinterpret_cast<ModuleEntryFn>(find_symbol(handle, kModuleEntryName));
    module->exit_fn_ = reinterpret_cast<ModuleExitFn>(find_symbol(handle, kModuleExitName));
    if (!module->get_factory_) {
        error = "no export GetPluginFactory in " + binary;
        return nullptr;
    }
    // Both exports are required even when call_entry is false, since entry() and exit() call them
    // without a null test.
    if (!module->entry_fn_ || !module->exit_fn_) {
        error = std::string("no export ") + kModuleEntryName + " or " + kModuleExitName + " in " +
                binary;
        return nullptr;
    }
    // A refused entry is not counted, so the destructor then closes the library without calling
    // the exit function.
    if (call_entry && !module->entry()) {
        error = std::string(kModuleEntryName) + " returned false";
        return nullptr;
    }
    return module;
}

Vst3Module::Vst3Module(std::string path, std::string binary, void* handle)
    : path_(std::move(path)), binary_(std::move(binary)), handle_(handle) {}

Vst3Module::~Vst3Module() {
    // The order matters: the factory's code lives in the library, so it goes first, then each
    // counted entry is matched by an exit, and only then is the library closed.
    factory_.reset();
    while (entries_ > 0) exit();
    close_library(handle_);
}

void* Vst3Module::symbol(const char* name) const { return find_symbol(handle_, name); }

// May be called repeatedly; entries_ counts the successes still to be matched by exit(). Linux
// modules receive the dlopen handle, Windows modules take no argument.
bool Vst3Module::entry() {
#ifdef _WIN32
    const bool ok = entry_fn_();
#else
    const bool ok = entry_fn_(handle_);
#endif
    if (ok) ++entries_;
    return ok;
}

bool Vst3Module::exit() {
    // Without an open entry the module's exit function is not called, so exits never outnumber
    // successful entries.
    if (entries_ == 0) return false;
    --entries_;
    return exit_fn_();
}

// Calls the export afresh each time, whereas factory() asks once and keeps the result.
Ptr<Factory1Vtbl> Vst3Module::get_plugin_factory() const {
    return Ptr<Factory1Vtbl>::adopt(get_factory_());
}

Vst3Factory& Vst3Module::factory() {
    if (!factory_) factory_ = std::make_unique<Vst3Factory>(get_plugin_factory());
    return *factory_;
}

// ---------------------------------------------------------------------------
// Vst3Factory

Vst3Factory::Vst3Factory(Ptr<Factory1Vtbl> factory) : v1_(std::move(factory)) {
    // The newer interfaces are optional: where the plug-in does not offer one, the methods that
    // need it answer kNoInterface.
    v2_ = v1_.query<Factory2Vtbl>(v3_plugin_factory_2_iid);
    v3_ = v1_.query<Factory3Vtbl>(v3_plugin_factory_3_iid);
}

v3_result Vst3Factory::info(v3_factory_info& out) const {
    if (!v1_) return kNoInterface;
    return v1_->factory.get_factory_info(v1_.get(), &out);
}

// Without a factory the count is 0, so a loop over the classes simply does nothing.
int32_t Vst3Factory::class_count() const { return v1_ ? v1_->factory.num_classes(v1_.get()) : 0; }

v3_result Vst3Factory::class_info(int32_t index, v3_class_info& out) const {
    if (!v1_) return kNoInterface;
    return v1_->factory.get_class_info(v1_.get(), index, &out);
}

v3_result Vst3Factory::class_info2(int32_t index, v3_class_info_2& out) const {
    if (!v2_) return kNoInterface;
    return v2_->factory2.get_class_info_2(v2_.get(), index, &out);
}

v3_result Vst3Factory::class_info_unicode(int32_t index, v3_class_info_3& out) const {
    if (!v3_) return kNoInterface;
    return v3_->factory3.get_class_info_utf16(v3_.get(), index, &out);
}

v3_result Vst3Factory::set_host_context(v3_funknown** context) const {
    if (!v3_) return kNoInterface;
    return v3_->factory3.set_host_context(v3_.get(), context);
}

}  // namespace orvelkam::host::vst3
