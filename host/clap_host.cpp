// The host record: answers the plug-in's requests and remembers each of them.
#include <cstring>

#include "orvelkam_host.h"

namespace orvelkam::host {

Host::Host(HostOptions options) : options_(options) {
    record_.clap_version = options_.clap_version;
    record_.host_data = this;
    record_.name = options_.name;
    record_.vendor = options_.vendor;
    record_.url = options_.url;
    record_.version = options_.version;
    record_.get_extension = &Host::get_extension;
    record_.request_restart = &Host::request_restart;
    record_.request_process = &Host::request_process;
    record_.request_callback = options_.request_callback ? &Host::request_callback : nullptr;

    params_.rescan = &Host::params_rescan;
    params_.clear = &Host::params_clear;
    params_.request_flush = &Host::params_request_flush;
}

void Host::offer_extension(std::string id, const void* extension) {
    std::lock_guard lock(calls_mutex_);
    extra_extensions_[std::move(id)] = extension;
}

std::vector<clap_param_rescan_flags> Host::rescan_calls() const {
    std::lock_guard lock(calls_mutex_);
    return rescans_;
}

std::vector<Host::Clear> Host::clear_calls() const {
    std::lock_guard lock(calls_mutex_);
    return clears_;
}

std::vector<std::string> Host::extension_queries() const {
    std::lock_guard lock(calls_mutex_);
    return queries_;
}

void Host::forget_calls() {
    std::lock_guard lock(calls_mutex_);
    rescans_.clear();
    clears_.clear();
    queries_.clear();
    request_callback_count_ = 0;
    request_restart_count_ = 0;
    request_process_count_ = 0;
    request_flush_count_ = 0;
}

const void* CLAP_ABI Host::get_extension(const clap_host_t* host, const char* id) noexcept {
    Host& self = from(host);
    std::lock_guard lock(self.calls_mutex_);
    self.queries_.emplace_back(id ? id : "");
    if (!id) return nullptr;
    if (self.options_.params_extension && std::strcmp(id, CLAP_EXT_PARAMS) == 0)
        return &self.params_;
    auto found = self.extra_extensions_.find(id);
    return found == self.extra_extensions_.end() ? nullptr : found->second;
}

void CLAP_ABI Host::request_restart(const clap_host_t* host) noexcept {
    ++from(host).request_restart_count_;
}

void CLAP_ABI Host::request_process(const clap_host_t* host) noexcept {
    ++from(host).request_process_count_;
}

// May come from the audio thread: an atomic count, and the hook decides the rest.
void CLAP_ABI Host::request_callback(const clap_host_t* host) noexcept {
    Host& self = from(host);
    ++self.request_callback_count_;
    if (self.on_request_callback) self.on_request_callback();
}

void CLAP_ABI Host::params_rescan(const clap_host_t* host, clap_param_rescan_flags flags) noexcept {
    Host& self = from(host);
    std::lock_guard lock(self.calls_mutex_);
    self.rescans_.push_back(flags);
}

void CLAP_ABI Host::params_clear(const clap_host_t* host, clap_id id,
                                 clap_param_clear_flags flags) noexcept {
    Host& self = from(host);
    std::lock_guard lock(self.calls_mutex_);
    self.clears_.push_back({id, flags});
}

void CLAP_ABI Host::params_request_flush(const clap_host_t* host) noexcept {
    ++from(host).request_flush_count_;
}

}  // namespace orvelkam::host
