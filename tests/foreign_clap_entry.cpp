// A module of someone else's that exports a clap_entry of its own, with the same plug-in id
// but another name. Loaded into the global scope before ORVELKAM.vst3, it shows whether the
// layer takes its own module's entry, as it must, or the first one the process offers.
#include <cstring>

#include "clap/entry.h"
#if __has_include("clap/factory/plugin-factory.h")
#include "clap/factory/plugin-factory.h"
#else
#include "clap/plugin-factory.h"
#endif

namespace {

const char* features[] = {"audio-effect", nullptr};

const clap_plugin_descriptor_t descriptor = {
    CLAP_VERSION_INIT, "de.tanvik.orvelkam", "FREMD", "Fremd", "", "", "", "9.9.9", "", features,
};

uint32_t count(const clap_plugin_factory_t*) { return 1; }

const clap_plugin_descriptor_t* get(const clap_plugin_factory_t*, uint32_t index) {
    return index == 0 ? &descriptor : nullptr;
}

const clap_plugin_t* create(const clap_plugin_factory_t*, const clap_host_t*, const char*) {
    return nullptr;
}

const clap_plugin_factory_t factory = {count, get, create};

bool init(const char*) { return true; }

void deinit() {}

const void* get_factory(const char* id) {
    return id && std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &factory : nullptr;
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) extern const clap_plugin_entry_t clap_entry;
const clap_plugin_entry_t clap_entry = {CLAP_VERSION_INIT, init, deinit, get_factory};
}
