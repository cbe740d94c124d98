// Keeps an instance's lock busy from outside, through the ABI alone: flush holds the lock
// while it reads the host's event list, so a list whose get waits for a signal holds it for
// as long as the test wants. Meanwhile another thread can run process against the busy lock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "orvelkam_host.h"

namespace orvelkam::test {

class BusyLock {
public:
    explicit BusyLock(host::ClapPlugin& plugin) {
        record_.ctx = this;
        record_.size = &BusyLock::size;
        record_.get = &BusyLock::get;
        // Parameter id 999 names nothing: the flush itself changes no setting.
        event_ = host::make_param_value(0, 999, 0);
        thread_ = std::thread([this, &plugin] {
            if (const auto* params = plugin.params())
                params->flush(plugin.clap(), &record_, nullptr);
            std::lock_guard lock(mutex_);
            flush_done_ = true;
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        // A guard against a hang, not a measurement: flush reaches get at once.
        held_ = changed_.wait_for(lock, kPatience, [this] { return inside_get_ || flush_done_; }) &&
                inside_get_;
        if (!held_) ADD_FAILURE() << "flush never asked the event list for its event";
    }

    ~BusyLock() { release(); }
    BusyLock(const BusyLock&) = delete;
    BusyLock& operator=(const BusyLock&) = delete;

    // True while flush sits inside get, that is while it holds the lock.
    bool held() const { return held_; }

    // Lets flush finish, and waits until it has released the lock.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    static constexpr std::chrono::seconds kPatience{60};

    static uint32_t CLAP_ABI size(const clap_input_events_t*) noexcept { return 1; }

    static const clap_event_header_t* CLAP_ABI get(const clap_input_events_t* list,
                                                   uint32_t) noexcept {
        auto& self = *static_cast<BusyLock*>(list->ctx);
        std::unique_lock lock(self.mutex_);
        self.inside_get_ = true;
        self.changed_.notify_all();
        // A process that waited for the lock would never let the test release it; after this
        // long the flush gives up, so such a fault ends in failures instead of a hang.
        if (!self.changed_.wait_for(lock, kPatience, [&] { return self.released_; }))
            ADD_FAILURE() << "the lock was held for " << kPatience.count() << " s without release";
        return &self.event_.header;
    }

    clap_input_events_t record_{};
    clap_event_param_value_t event_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool inside_get_ = false;
    bool released_ = false;
    bool flush_done_ = false;
    bool held_ = false;
    std::thread thread_;
};

}  // namespace orvelkam::test
