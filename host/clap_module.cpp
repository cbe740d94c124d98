// Loading a .clap file and taking its clap_entry. The platform part is the three
// functions at the top; everything below them is the same on Linux and Windows.
#include "orvelkam_host.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace orvelkam::host {
namespace {

#ifdef _WIN32

// Paths arrive as UTF-8; Windows wants UTF-16 for anything beyond the ANSI code page.
std::wstring widen(const std::string& utf8) {
    // An empty result stands for every failure here. An empty path and a malformed one therefore
    // look the same to open_library, which refuses both.
    if (utf8.empty()) return {};
    // The first call only measures. The length is passed explicitly, so n counts no terminator;
    // std::wstring supplies its own for c_str().
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        wide.data(), n);
    return wide;
}

// GetLastError reports the calling thread's latest error, so call this straight after the failed
// function, before another Windows call can overwrite it.
std::string last_error_text(const char* what) {
    return std::string(what) + " failed with error " + std::to_string(GetLastError());
}

void* open_library(const std::string& path, std::string& error) {
    std::wstring wide = widen(path);
    if (wide.empty()) {
        error = "not a valid UTF-8 path: " + path;
        return nullptr;
    }
    HMODULE handle = LoadLibraryW(wide.c_str());
    if (!handle) error = last_error_text("LoadLibraryW") + ": " + path;
    return reinterpret_cast<void*>(handle);
}

void* find_symbol(void* handle, const char* name, std::string& error) {
    FARPROC symbol = GetProcAddress(static_cast<HMODULE>(handle), name);
    if (!symbol) error = last_error_text("GetProcAddress") + ": " + name;
    return reinterpret_cast<void*>(symbol);
}

void close_library(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }

#else

// RTLD_NOW resolves undefined symbols during the load, so a plug-in with an unresolved one fails
// here with a reason rather than at some later call.
void* open_library(const std::string& path, std::string& error) {
    // RTLD_LOCAL: the plug-in's symbols stay out of the host's namespace.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        error = reason ? reason : "dlopen failed: " + path;
    }
    return handle;
}

void* find_symbol(void* handle, const char* name, std::string& error) {
    // Discards any older error text, so that the dlerror call below can only report on this dlsym.
    // A symbol whose value is null leaves no error, which is why a fallback text exists.
    dlerror();
    void* symbol = dlsym(handle, name);
    if (!symbol) {
        const char* reason = dlerror();
        error = reason ? reason : std::string("symbol is null: ") + name;
    }
    return symbol;
}

void close_library(void* handle) { dlclose(handle); }

#endif

}  // namespace

std::unique_ptr<ClapModule> ClapModule::load(const std::string& path, std::string& error) {
    void* handle = open_library(path, error);
    if (!handle) return nullptr;
    // clap_entry is a data symbol: the address of the entry record itself.
    void* symbol = find_symbol(handle, "clap_entry", error);
    if (!symbol) {
        // No ClapModule owns the handle yet, so it has to be released by hand on this path.
        close_library(handle);
        return nullptr;
    }
    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<ClapModule>(
        new ClapModule(path, handle, static_cast<const clap_plugin_entry_t*>(symbol)));
}

ClapModule::ClapModule(std::string path, void* handle, const clap_plugin_entry_t* entry)
    : path_(std::move(path)), handle_(handle), entry_(entry) {}

// entry_ points into the loaded library, so the open inits must be closed before the unload. After
// two successful inits and one deinit, the loop runs once more.
ClapModule::~ClapModule() {
    while (inits_ > 0) deinit();
    close_library(handle_);
}

bool ClapModule::init() { return init(path_.c_str()); }

bool ClapModule::init(const char* plugin_path) {
    // A missing init pointer counts as failure. Only successes raise inits_, so a refused init is
    // never paired with a deinit.
    if (!entry_->init || !entry_->init(plugin_path)) return false;
    ++inits_;
    return true;
}

void ClapModule::deinit() {
    if (inits_ == 0) return;
    // The count drops even when the entry has no deinit function; otherwise the destructor's loop
    // would not end.
    --inits_;
    if (entry_->deinit) entry_->deinit();
}

const void* ClapModule::get_factory(const char* factory_id) const {
    return entry_->get_factory ? entry_->get_factory(factory_id) : nullptr;
}

const clap_plugin_factory_t* ClapModule::plugin_factory() const {
    return static_cast<const clap_plugin_factory_t*>(get_factory(CLAP_PLUGIN_FACTORY_ID));
}

}  // namespace orvelkam::host
