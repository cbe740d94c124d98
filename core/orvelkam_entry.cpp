// The module's one exported symbol: the CLAP entry record. The three functions it
// names live with the rest of the core in orvelkam_clap.cpp.
#include "clap/entry.h"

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
