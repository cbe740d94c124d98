// The load switch of ORVELKAM.vst3 on Windows: the first InitDll makes a message-only window
// with a 20 ms timer on its thread, and the import arrives at the first tick that thread's
// message loop delivers after the switch rose. The host here pumps its messages as a DAW's UI
// thread does. The lifecycle cases each load a copy of the module, a module of its own.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "vst3_run_loop_test.h"

namespace orvelkam::test {
namespace {

using namespace std::chrono_literals;
using vst3::kResultOk;

// The module's timer windows that `thread` owns (0: any thread of this process).
size_t timer_windows(DWORD thread = GetCurrentThreadId()) {
    size_t n = 0;
    for (const std::wstring& name : host::message_only_windows(thread))
        if (name.rfind(L"ORVELKAM timer", 0) == 0) ++n;
    return n;
}

class Vst3WindowTimer : public ProfileWithEqualization {};

TEST_F(Vst3WindowTimer, SwitchImportsAtTheFirstTickOfTheModulesWindow) {
    EXPECT_EQ(timer_windows(), 1u) << "InitDll made one message-only window on this thread";
    LoopHost h(LoopSource::none);
    ASSERT_TRUE(h.create());
    ASSERT_TRUE(h.start());
    bool values_were_read_back = false;
    h.handler.on_restart = [&](int32_t) { values_were_read_back = h.shows_import(); };
    ASSERT_EQ(h.switch_on(), kResultOk);
    EXPECT_FALSE(h.shows_import()) << "nothing before the tick";

    EXPECT_EQ(host::pump_timer_ticks(1), 1) << "the window's timer does not tick";
    EXPECT_TRUE(h.shows_import());
    const auto restarts = h.handler.restarts();
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0].flags, V3_RESTART_PARAM_VALUES_CHANGED);
    EXPECT_EQ(restarts[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(values_were_read_back);
    // One request, one import.
    host::pump_timer_ticks(3);
    EXPECT_EQ(h.handler.restarts().size(), 1u);
    h.plugin.reset();
    EXPECT_EQ(h.handler.references(), 1u);
    EXPECT_EQ(h.app.references(), 1u);
}

// Deactivation, termination and a release from within the tick's restart: the tests of
// every tick source, in vst3_run_loop_test.cpp.

// A state loaded on another thread is read back at once and announced at the next tick, on
// the window's thread.
TEST_F(Vst3WindowTimer, StateLoadedOnAnotherThreadIsAnnouncedAtTheNextTick) {
    LoopHost source(LoopSource::none);
    ASSERT_TRUE(source.create());
    ASSERT_EQ(source.plugin->set_normalized(band_param_id(2, kGain), 0.75), kResultOk);
    const std::string state = source.plugin->save_state().value_or("");
    ASSERT_FALSE(state.empty());

    LoopHost h(LoopSource::none);
    ASSERT_TRUE(h.create());
    ASSERT_TRUE(h.start());
    v3_result loaded = vst3::kInternalError;
    std::thread([&] { loaded = h.plugin->load_state(state); }).join();
    ASSERT_EQ(loaded, kResultOk);
    EXPECT_EQ(h.plugin->normalized(band_param_id(2, kGain)), 0.75);
    EXPECT_TRUE(h.handler.restarts().empty());
    host::pump_timer_ticks(1);
    const auto restarts = h.handler.restarts();
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0].flags, V3_RESTART_PARAM_VALUES_CHANGED);
    EXPECT_EQ(restarts[0].thread, std::this_thread::get_id());
}

// Instances made, run and released on several threads while the window ticks on this one:
// imports arrive on the window's thread only, and every reference comes back.
TEST_F(Vst3WindowTimer, InstancesOnSeveralThreadsWhileTheWindowTicks) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::atomic<int> finished{0};
    std::atomic<int> failures{0};
    std::atomic<int> foreign_restarts{0};
    const std::thread::id window_thread = std::this_thread::get_id();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                auto h = std::make_unique<LoopHost>(LoopSource::none);
                if (!h->create() || !h->start() || h->switch_on() != kResultOk) ++failures;
                // Some live on for a few ticks, some go at once.
                if ((round + t) % 3 == 0) std::this_thread::sleep_for(30ms);
                if ((round + t) % 2 == 0) h->plugin->set_active(false);
                h->plugin.reset();
                for (const auto& r : h->handler.restarts())
                    if (r.thread != window_thread) ++foreign_restarts;
                if (h->handler.references() != 1 || h->app.references() != 1) ++failures;
            }
            ++finished;
        });
    while (finished.load() < kThreads) host::pump_for(10ms);
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(foreign_restarts.load(), 0);
}

// ---------------------------------------------------------------------------
// The module's lifecycle, each case on a copy of its own

class Vst3WindowLifecycle : public ProfileWithEqualization {
protected:
    // A new module: a copy of the built one in a folder of this test's.
    std::unique_ptr<vst3::Vst3Module> load_copy(bool call_entry) {
        std::string error;
        auto module = vst3::Vst3Module::load(copy_of_module(root_ / "module"), error, call_entry);
        if (!module) ADD_FAILURE() << error;
        return module;
    }

    // An active instance of `module` whose load switch just rose.
    std::unique_ptr<LoopHost> switched_on(vst3::Vst3Module& module) {
        auto h = std::make_unique<LoopHost>(LoopSource::none);
        h->factory_override = &module.factory();
        if (!*h->factory_override || !h->create() || !h->start() || h->switch_on() != kResultOk) {
            ADD_FAILURE() << "no active instance";
            return nullptr;
        }
        return h;
    }

    // The instance still works as an equalizer: a block, a state saved and loaded.
    static void still_works(LoopHost& h) {
        vst3::ProcessBuffers buffers(64);
        buffers.input(0)[0] = 1;
        vst3::ParameterChanges changes{{band_param_id(0, kGain), {{0, 0.75}}}};
        EXPECT_EQ(h.plugin->process(buffers, 64, &changes), kResultOk);
        EXPECT_NE(buffers.output(0)[0], 0.0f);
        const auto state = h.plugin->save_state();
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(h.plugin->load_state(*state), kResultOk);
    }
};

TEST_F(Vst3WindowLifecycle, NestedEntriesKeepOneWindowUntilTheBalancingExit) {
    const size_t before = timer_windows();  // the program's own module has one
    auto module = load_copy(true);
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->entry());
    EXPECT_EQ(timer_windows(), before + 1) << "one window for both entries";
    auto h = switched_on(*module);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(module->exit());
    EXPECT_EQ(timer_windows(), before + 1) << "one entry is still open";
    host::pump_for(150ms);  // the program's window ticks too
    EXPECT_TRUE(h->shows_import());

    EXPECT_EQ(h->handler.restarts().size(), 1u);

    ASSERT_TRUE(module->exit());
    EXPECT_EQ(timer_windows(), before) << "the balancing exit destroys the window";
    ASSERT_EQ(h->switch_on(), kResultOk);
    host::pump_for(150ms);
    EXPECT_EQ(h->handler.restarts().size(), 1u) << "no timer after the balancing exit";
    // A new first entry makes a new window, which serves the instance that is still active.
    ASSERT_TRUE(module->entry());
    EXPECT_EQ(timer_windows(), before + 1);
    host::pump_for(150ms);  // the program's window ticks too
    EXPECT_EQ(h->handler.restarts().size(), 2u);
    h.reset();
}

TEST_F(Vst3WindowLifecycle, WithoutInitDllThereIsNoWindowNoImportAndNoCrash) {
    const size_t before = timer_windows(0);
    auto module = load_copy(false);
    ASSERT_NE(module, nullptr);
    auto h = switched_on(*module);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(timer_windows(0), before);
    host::pump_for(150ms);
    EXPECT_FALSE(h->shows_import());
    EXPECT_TRUE(h->handler.restarts().empty());
    still_works(*h);
}

// The host calls ExitDll on another thread: the window is told to close and does so when its
// own thread next pumps; no tick serves anyone after the ExitDll.
TEST_F(Vst3WindowLifecycle, ExitDllOnAnotherThreadClosesTheWindowOnItsOwnThread) {
    const size_t before = timer_windows();
    auto module = load_copy(true);
    ASSERT_NE(module, nullptr);
    auto h = switched_on(*module);
    ASSERT_NE(h, nullptr);
    bool exited = false;
    std::thread([&] { exited = module->exit(); }).join();
    ASSERT_TRUE(exited);
    EXPECT_EQ(timer_windows(), before + 1) << "only its own thread may destroy it";
    host::pump_for(150ms);
    EXPECT_EQ(timer_windows(), before);
    EXPECT_FALSE(h->shows_import());
    EXPECT_TRUE(h->handler.restarts().empty());
    still_works(*h);
}

// A thread that called InitDll and never pumps: no tick, nothing else breaks, whichever
// thread calls ExitDll (the window goes with its thread at the latest).
TEST_F(Vst3WindowLifecycle, ThreadThatNeverPumpsGetsNoTicksAndBreaksNothing) {
    for (bool exit_on_that_thread : {true, false}) {
        SCOPED_TRACE(exit_on_that_thread ? "ExitDll on the thread" : "ExitDll on another thread");
        auto module = load_copy(false);
        ASSERT_NE(module, nullptr);
        std::mutex m;
        std::condition_variable cv;
        int step = 0;  // 1: entered; 2: may leave
        DWORD thread_id = 0;
        std::thread idle([&] {
            const bool entered = module->entry();
            {
                std::lock_guard<std::mutex> lock(m);
                thread_id = GetCurrentThreadId();
                step = entered ? 1 : -1;
            }
            cv.notify_all();
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return step == 2; });
            if (exit_on_that_thread) module->exit();
        });
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return step != 0; });
        }
        ASSERT_EQ(step, 1);
        EXPECT_EQ(timer_windows(thread_id), 1u);
        auto h = switched_on(*module);
        ASSERT_NE(h, nullptr);
        host::pump_for(150ms);  // this thread's messages: the window is not among them
        EXPECT_FALSE(h->shows_import());
        still_works(*h);
        if (!exit_on_that_thread) EXPECT_TRUE(module->exit());
        {
            std::lock_guard<std::mutex> lock(m);
            step = 2;
        }
        cv.notify_all();
        idle.join();
        EXPECT_EQ(timer_windows(thread_id), 0u);
        still_works(*h);
        h.reset();
        module.reset();
    }
}

// ExitDll while an instance is active: the timer stops, the instance keeps working without
// imports until it is released.
TEST_F(Vst3WindowLifecycle, ExitDllWhileAnInstanceIsActive) {
    const size_t before = timer_windows();
    auto module = load_copy(true);
    ASSERT_NE(module, nullptr);
    auto h = switched_on(*module);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(module->exit());
    EXPECT_EQ(timer_windows(), before);
    host::pump_for(150ms);
    EXPECT_FALSE(h->shows_import());
    still_works(*h);
    ASSERT_EQ(h->plugin->set_active(false), kResultOk);
    h.reset();
    EXPECT_NE(module->get_plugin_factory().get(), nullptr) << "the module binds again";
}

// ---------------------------------------------------------------------------
// Paths: the module finds itself (GetModuleFileNameW, in UTF-8 for the core) from a folder
// longer than MAX_PATH with letters outside any ANSI code page, and imports from a profile
// folder named so.

TEST_F(Vst3WindowLifecycle, ModuleAndProfileFoldersOfAnyNameAndLength) {
    const fs::path strange = fs::path(u8"Ordner Übung ☃ 日本語 Ж");
    fs::path folder = root_;
    while (folder.wstring().size() < 300) folder /= strange;
    std::string error;
    auto module = vst3::Vst3Module::load(copy_of_module(folder / u8"Plug-ins äöü"), error);
    ASSERT_NE(module, nullptr) << error;
    ASSERT_TRUE(module->factory()) << "the module did not find its own path";

    const fs::path profile = root_ / fs::path(u8"Benutzer Łukasz 张伟 ☃");
    const fs::path file = profile / "Documents" / "Tanvik" / "entzerrung.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << kEqualization;
    _wputenv_s(L"USERPROFILE", profile.wstring().c_str());
    auto h = switched_on(*module);
    ASSERT_NE(h, nullptr);
    host::pump_for(150ms);
    EXPECT_TRUE(h->shows_import());
    h.reset();
}

}  // namespace
}  // namespace orvelkam::test
