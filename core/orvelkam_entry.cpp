// The module's one exported symbol: the CLAP entry record. The three functions it
// names live with the rest of the core in orvelkam_clap.cpp.
#include "clap/entry.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

extern "C" {
bool orvelkam_entry_init(const char* plugin_path);
void orvelkam_entry_deinit(void);
const void* orvelkam_entry_get_factory(const char* factory_id);

#if defined(_WIN32)
#define ORVELKAM_EXPORT __declspec(dllexport)
#else
#define ORVELKAM_EXPORT __attribute__((visibility("default")))
#endif

// Hosts look this up as data, not as a function.
ORVELKAM_EXPORT extern const clap_plugin_entry_t clap_entry;
const clap_plugin_entry_t clap_entry = {
    {1, 2, 6},
    orvelkam_entry_init,
    orvelkam_entry_deinit,
    orvelkam_entry_get_factory,
};
}

// libstdc++ frees its emergency pool for exceptions (72 KiB from malloc) here; no header
// declares it.
namespace __gnu_cxx {
void __freeres();
}

namespace {

// A libstdc++ linked into the module keeps that pool until the process ends, so a host that
// loads and unloads the module would lose it each time: the module's unloading frees it. Only
// its own: a shared libstdc++ (as in sanitizer builds) belongs to the whole process.
bool laufzeit_ist_eigen() {
#if defined(_WIN32)
    return true;  // always linked in, with -static
#else
    Dl_info laufzeit{}, modul{};
    return dladdr(reinterpret_cast<const void*>(&__gnu_cxx::__freeres), &laufzeit) &&
           dladdr(&clap_entry, &modul) && laufzeit.dli_fbase == modul.dli_fbase;
#endif
}

struct Entladen {
    ~Entladen() {
        if (laufzeit_ist_eigen()) __gnu_cxx::__freeres();
    }
} entladen;

}  // namespace
