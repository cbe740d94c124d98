// The plug-in factory: one static object (IPluginFactory, 2 and 3) that lists the core's
// one descriptor as one VST3 audio effect class.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "layer.h"
#include "utf16.h"

namespace orvelkam::vst3 {
namespace {

// An interface pointer to the factory is the address of vtbl, which is why it is the first member.
// The object is static and never freed; refs falling to 0 only gives back the run loop.
struct Factory {
    const FactoryVtbl* vtbl;
    std::atomic<uint32_t> refs{0};
};

// Declared ahead because ref and unref use it, while its definition needs the vtable that holds
// them.
extern Factory the_factory;

// The run loop of the host context given to setHostContext, kept while the host holds the
// factory; every instance that uses it takes a reference of its own.
std::mutex context_lock;
// Guarded by context_lock; when not null it holds one reference.
v3_run_loop** context_loop = nullptr;

// Takes over the reference that comes with loop and gives back the one held before; null only
// gives back.
void keep_context_loop(v3_run_loop** loop) {
    v3_run_loop** old = nullptr;
    {
        std::lock_guard<std::mutex> lock(context_lock);
        old = std::exchange(context_loop, loop);
    }
    // Outside the lock, because release runs the host's code: a call from there back into this
    // factory that takes context_lock would deadlock.
    if (old) release(old);
}

// May be null, so the callers test it and then report no class or an error.
const Core* core() { return bind_core(); }

// CLAP features to VST3 sub-categories, first matching row wins. The words are then
// sorted and joined, so "audio-effect", "equalizer" and "stereo" give "EQ|Fx".
struct Category {
    const char* feature;
    const char* words;
};
constexpr Category categories[] = {
    {"instrument", "Instrument"},
    {"audio-effect", "Fx"},
    {"note-effect", "Instrument|Synth"},
    {"drum", "Instrument|Drum"},
    {"analyzer", "Analyzer"},
    {"synthesizer", "Synth"},
    {"sampler", "Sampler"},
    {"drum-machine", "Drum"},
    {"filter", "Filter"},
    {"phaser", "Modulation"},
    {"equalizer", "EQ"},
    {"de-esser", "Restoration"},
    {"phase-vocoder", "Modulation"},
    {"granular", "Synth"},
    {"frequency-shifter", "Modulator"},
    {"pitch-shifter", "Pitch Shifter"},
    {"distortion", "Distortion"},
    {"transient-shaper", "Distortion"},
    {"compressor", "Dynamics"},
    {"limiter", "Dynamics"},
    {"flanger", "Modulation"},
    {"chorus", "Modulation"},
    {"delay", "Delay"},
    {"reverb", "Reverb"},
    {"tremolo", "Modulation"},
    {"glitch", "Modulation"},
    {"utility", "Tools"},
    {"pitch-correction", "Pitch Shift"},
    {"restoration", "Restoration"},
    {"multi-effects", "Tools"},
    {"mixing", "Mixing"},
    {"mastering", "Mastering"},
    {"external", "External"},
};

// The sub-category text of a descriptor into a 128-byte field; "Fx" when no feature maps.
void sub_categories(const clap_plugin_descriptor_t& d, char* out, size_t capacity) {
    constexpr size_t kMaxWords = 32;
    std::string_view words[kMaxWords];
    size_t count = 0;
    for (size_t i = 0; d.features && d.features[i]; ++i) {
        for (const Category& row : categories) {
            if (std::strcmp(d.features[i], row.feature) != 0) continue;
            std::string_view rest = row.words;
            // A row may add several words, as "Instrument|Synth" does; words past the 32nd are
            // dropped.
            while (!rest.empty() && count < kMaxWords) {
                const size_t bar = rest.find('|');
                words[count++] = rest.substr(0, bar);
                rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
            }
            break;
        }
    }
    std::sort(words, words + count);
    // unique drops only equal neighbours, so it needs the sort: "chorus" and "flanger" together
    // give one "Modulation".
    count = size_t(std::unique(words, words + count) - words);
    if (count == 0) words[count++] = "Fx";
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        // A separator is counted from the second word on, and >= keeps a byte for the closing 0.
        const size_t need = words[i].size() + (i ? 1 : 0);
        if (n + need >= capacity) break;  // whole words only
        if (i) out[n++] = '|';
        std::memcpy(out + n, words[i].data(), words[i].size());
        n += words[i].size();
    }
    out[n] = 0;
}

const char* vendor_of(const clap_plugin_descriptor_t& d) {
    return d.vendor && *d.vendor ? d.vendor : "Unspecified Vendor";
}

// The fields every form of the class info shares, after clearing the record; the
// descriptor for the rest, or null for an index or record that is no class's.
template <class Info>
const clap_plugin_descriptor_t* class_info_start(int32_t index, Info* info) {
    // One class is listed, so only index 0 is valid. The clear comes before the copies and leaves
    // 0 in the fields that the callers do not fill.
    const Core* c = core();
    if (!info || index != 0 || !c) return nullptr;
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->class_id, kClassId, sizeof(v3_tuid));
    info->cardinality = kManyInstances;
    copy_utf8(info->category, sizeof info->category, kAudioEffectClass);
    return c->descriptor;
}

// ---------------------------------------------------------------------------
// FUnknown

v3_result V3_API query_interface(void* self, const v3_tuid iid, void** object) {
    if (!object) return kInvalidArgument;
    *object = nullptr;
    if (!iid) return kInvalidArgument;
    // One pointer serves all four ids, because FactoryVtbl lays the methods of the later versions
    // after those of the earlier.
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_plugin_factory_iid) ||
        v3_tuid_match(iid, v3_plugin_factory_2_iid) ||
        v3_tuid_match(iid, v3_plugin_factory_3_iid)) {
        add_ref(self);
        *object = self;
        return kOk;
    }
    return kNoInterface;
}

// There is one factory, so self is ignored. Each reference also counts as an object through
// object_created, which unref pairs with object_released; fetch_add returns the old count, hence
// the + 1.
uint32_t V3_API ref(void*) {
    object_created();
    return the_factory.refs.fetch_add(1) + 1;
}

uint32_t V3_API unref(void*) {
    uint32_t n = the_factory.refs.load();
    // A failed exchange loads the current count into n and the test for 0 is repeated, so that
    // concurrent releases cannot take the count below 0.
    do {
        if (n == 0) return 0;  // a release too many: nothing to give back
    } while (!the_factory.refs.compare_exchange_weak(n, n - 1));
    // n is the count before this release, so 1 means that the last reference is gone.
    if (n == 1) keep_context_loop(nullptr);
    object_released();
    return n - 1;
}

// ---------------------------------------------------------------------------
// IPluginFactory, 2 and 3

v3_result V3_API get_factory_info(void*, v3_factory_info* info) {
    if (!info) return kInvalidArgument;
    const Core* c = core();
    if (!c) return kNotInitialized;
    std::memset(info, 0, sizeof *info);
    copy_utf8(info->vendor, sizeof info->vendor, c->descriptor->vendor);
    copy_utf8(info->url, sizeof info->url, c->descriptor->url);
    copy_utf8(info->email, sizeof info->email, "info@");
    info->flags = kFactoryUnicode;
    return kOk;
}

int32_t V3_API num_classes(void*) { return core() ? 1 : 0; }

v3_result V3_API get_class_info(void*, int32_t index, v3_class_info* info) {
    const clap_plugin_descriptor_t* d = class_info_start(index, info);
    if (!d) return kInvalidArgument;
    copy_utf8(info->name, sizeof info->name, d->name);
    return kOk;
}

v3_result V3_API get_class_info_2(void*, int32_t index, v3_class_info_2* info) {
    const clap_plugin_descriptor_t* d = class_info_start(index, info);
    if (!d) return kInvalidArgument;
    copy_utf8(info->name, sizeof info->name, d->name);
    sub_categories(*d, info->sub_categories, sizeof info->sub_categories);
    copy_utf8(info->vendor, sizeof info->vendor, vendor_of(*d));
    copy_utf8(info->version, sizeof info->version, d->version);
    copy_utf8(info->sdk_version, sizeof info->sdk_version, kSdkVersion);
    return kOk;
}

v3_result V3_API get_class_info_utf16(void*, int32_t index, v3_class_info_3* info) {
    const clap_plugin_descriptor_t* d = class_info_start(index, info);
    if (!d) return kInvalidArgument;
    // 64 is the field's length in UTF-16 units; sizeof would give bytes, twice as many. The
    // sub-categories stay in 8-bit characters.
    utf8_to_utf16(d->name, info->name, 64);
    sub_categories(*d, info->sub_categories, sizeof info->sub_categories);
    utf8_to_utf16(vendor_of(*d), info->vendor, 64);
    utf8_to_utf16(d->version, info->version, 64);
    utf8_to_utf16(kSdkVersion, info->sdk_version, 64);
    return kOk;
}

// The result is cleared before the ids are looked at, so the later refusals here leave null in it.
// An unknown class is refused before the core is asked for; whether iid is supported is left to
// create_plugin.
v3_result V3_API create_instance(void*, const v3_tuid class_id, const v3_tuid iid, void** object) {
    if (!object) return kInvalidArgument;
    *object = nullptr;
    if (!class_id || !iid) return kInvalidArgument;
    if (!v3_tuid_match(class_id, kClassId)) return kNoInterface;
    const Core* c = core();
    if (!c) return kNotInitialized;
    return create_plugin(*c, iid, object);
}

// Of the host's context only its run loop is needed (Linux); a null context forgets it.
v3_result V3_API set_host_context(void*, v3_funknown** context) {
#if defined(_WIN32)
    (void)context;
    // Nothing is stored on Windows, so factory_run_loop gives null there.
    return kNotImplemented;
#else
    keep_context_loop(run_loop_of(context));
    return kTrue;
#endif
}

// ---------------------------------------------------------------------------
// The vtable

constexpr FactoryVtbl factory_vtbl = {
    {query_interface, ref, unref},
    {get_factory_info, num_classes, get_class_info, create_instance},
    {get_class_info_2},
    {get_class_info_utf16, set_host_context},
};

Factory the_factory{&factory_vtbl};

}  // namespace

// The caller gets a reference of its own, or null. It is taken under the lock, since otherwise
// another thread could replace and release the loop between the test and add_ref.
v3_run_loop** factory_run_loop() {
    std::lock_guard<std::mutex> lock(context_lock);
    if (context_loop) add_ref(context_loop);
    return context_loop;
}

v3_plugin_factory** factory_reference() {
    // The interface pointer is the address of the vtbl member, with its const cast away because
    // the C type has none. The caller owns the reference taken next and has to release it.
    auto** self =
        reinterpret_cast<v3_plugin_factory**>(const_cast<FactoryVtbl**>(&the_factory.vtbl));
    ref(self);
    return self;
}

}  // namespace orvelkam::vst3
