// What process owes the host's audio thread: no heap allocation on any path, the thread's
// floating-point mode as it found it, and never a subnormal sample in its output.
#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "audio_blocks.h"
#include "busy_lock.h"
#include "test_host.h"

namespace orvelkam::test {
namespace {

// High-Q bells low down, boosted, and one section of each other type.
EventList resonant_settings() {
    // The four arrays run in parallel, one column per band: band 0 gets 0, 50 Hz, 12 dB and Q 20,
    // band 7 gets 5, 2000 Hz, 0 dB and Q 3.
    const double art[8] = {0, 0, 0, 1, 2, 3, 4, 5};
    const double f[8] = {50, 63, 80, 120, 6000, 25, 16000, 2000};
    const double db[8] = {12, 12, 12, 6, -6, 0, 0, 0};
    // A Q of 20 at 50 to 80 Hz makes the first three bands ring for a long time, which the
    // ring-out test at the end needs for its slow decay.
    const double q[8] = {20, 20, 20, 0.7, 0.7, 0.5, 0.7, 3};
    return band_filter_events(art, f, db, q);
}

// Events of every kind at many times: each band change forces a redesign in its sub-block,
// and the load switch rises twice, so that the host is asked for a callback.
EventList eventful_block(uint32_t frames) {
    EventList events;
    // Each step of 16 moves on by one band and, as 16 % 5 is 1, by one kind. Since 8 and 5 share
    // no factor, the pairs repeat only after 40 steps, so a block of 1024 frames with its 64 steps
    // reaches every kind on every band.
    for (uint32_t t = 0; t < frames; t += 16) {
        const clap_id band = (t / 16) % 8;
        // Kind 1 gets 200 + t, kind 4 gets 1 and the others get 3. At t = 16 that is band 1, kind
        // 1, value 216.
        events.add(ParamChange{t, band_param_id(band, ParamKind(t % 5)),
                               (t % 5 == 1) ? 200.0 + t : (t % 5 == 4 ? 1.0 : 3.0)});
        // Falls slowly from 0 and stays inside the range of the output gain: in a block of 1024
        // frames the last one, at t = 960, is -9.6 dB.
        if (t % 64 == 0) events.add(ParamChange{t, kOutputGainId, -0.01 * t});
        // Notes are no parameter events; they lie between the changes so that process has to step
        // over them.
        if (t % 96 == 0) events.add(make_note(CLAP_EVENT_NOTE_ON, t, 60, 1));
    }
    // With 1024 frames the switch goes to 1 at 341, to 0 at 512 and back to 1 at 513. It is left
    // on, so when the list is sent again its first 1 is no rising edge, but the one at 513 still
    // is.
    events.add(ParamChange{frames / 3, kLoadSwitchId, 1});
    events.add(ParamChange{frames / 2, kLoadSwitchId, 0});
    events.add(ParamChange{frames / 2 + 1, kLoadSwitchId, 1});
    // Timed 5 frames past the end of the block. It is the only event here that gives a band the
    // value 4, and the lock-busy allocation test reads that 4 back to see that the list was
    // applied to its end.
    events.add(ParamChange{frames + 5, band_param_id(2, kGain), 4});
    return events;
}

// ---------------------------------------------------------------------------
// Heap allocation

TEST(NoAllocation, ProcessAllocatesNothingWithEventsRedesignsAndOddBuffers) {
    // A non-null result is the reason why allocations cannot be counted in this build, and it
    // becomes the skip message.
    if (const char* why = no_allocation_count()) GTEST_SKIP() << why;
    Host host;
    auto plugin = new_instance(host);
    ASSERT_TRUE(plugin);
    // The counter must see the module's own allocations, or a zero below proves nothing.
    ASSERT_GT(allocations_during([&] { plugin->save_state(); }), 0)
        << "the allocation counter does not see the plug-in's allocations";

    // Settings, activation and all buffers come before the counted section, as those steps are
    // free to allocate.
    plugin->flush(resonant_settings());
    ASSERT_TRUE(plugin->activate(48000));
    ASSERT_TRUE(plugin->start_processing());
    constexpr uint32_t kFrames = 1024;
    AudioBuffers buffers(kFrames);
    // The layouts cover what a host may pass: input and output in the same memory, a single
    // channel, and neither input nor output.
    BufferLayout in_place;
    in_place.in_place = true;
    AudioBuffers shared(kFrames, in_place);
    BufferLayout mono;
    mono.channels = 1;
    AudioBuffers one_channel(kFrames, mono);
    BufferLayout nothing;
    nothing.with_input = nothing.with_output = false;
    AudioBuffers no_buffers(kFrames, nothing);
    const Stereo loud = noise(kFrames, 1);
    // Only the stereo buffers get noise; the other two are there for their layout.
    for (int ch = 0; ch < 2; ++ch) {
        std::copy(loud.ch[ch].begin(), loud.ch[ch].end(), buffers.input(ch).begin());
        std::copy(loud.ch[ch].begin(), loud.ch[ch].end(), shared.input(ch).begin());
    }
    // Built outside the counted section, because filling the list allocates memory of its own.
    const EventList events = eventful_block(kFrames);
    const EventList none;

    const int calls = allocations_during([&] {
        // Four rounds, so that the calls also run on the state that the earlier ones left behind,
        // not just on a fresh instance.
        for (int round = 0; round < 4; ++round) {
            plugin->process(buffers, kFrames, events);
            plugin->process(buffers, kFrames, none);
            // A block of 333 frames is no multiple of 16 and is shorter than the 1024 the list was
            // made for, so many of the events lie beyond its end.
            plugin->process(shared, 333, events);
            // No frames but a full event list: the changes arrive without any audio to split
            // around them.
            plugin->process(buffers, 0, events);
            plugin->process(one_channel, kFrames, events);
            plugin->process(no_buffers, 100, events);
            plugin->process(buffers, 1, events);
        }
    });
    EXPECT_EQ(calls, 0);
    // Shows that the request for a callback was made during the counted calls, so the zero above
    // covers that path as well.
    EXPECT_GT(host.request_callback_count(), 0) << "the load switch never rose";
}

// Covers the blocks that find the instance lock taken, and the first block after it is free again,
// which has the kept changes to apply.
TEST(ConcurrencyNoAllocation, LockBusyPassThroughAndTheBlockAfterItAllocateNothing) {
    if (const char* why = no_allocation_count()) GTEST_SKIP() << why;
    Host host;
    auto plugin = new_instance(host);
    ASSERT_TRUE(plugin);
    plugin->flush(resonant_settings());
    ASSERT_TRUE(plugin->activate(48000));
    constexpr uint32_t kFrames = 512;
    AudioBuffers buffers(kFrames);
    const EventList events = eventful_block(kFrames);
    const EventList none;
    int calls = 0;
    {
        // The inner scope ends the hold on the lock before the last block is processed.
        BusyLock busy(*plugin);
        // Without the lock actually held, the calls would take the ordinary path and the count
        // would say nothing about the busy one.
        ASSERT_TRUE(busy.held());
        calls += allocations_during([&] {
            // Three rounds hand over the same list three times with the lock never free, so
            // keeping the changes must not allocate either, however many are waiting.
            for (int round = 0; round < 3; ++round) plugin->process(buffers, kFrames, events);
        });
    }
    // The changes kept while the lock was busy are applied now.
    calls += allocations_during([&] { plugin->process(buffers, kFrames, none); });
    EXPECT_EQ(calls, 0);
    // A missing value would show as -1 and fail. The 4 comes from the last event of
    // eventful_block, so it also shows that the end of the list was not lost while the lock was
    // busy.
    EXPECT_EQ(plugin->param_value(band_param_id(2, kGain)).value_or(-1), 4.0);
}

// ---------------------------------------------------------------------------
// The host's floating-point mode

// The thread's floating-point mode and its sticky exception flags.
struct FpState {
    // On x86-64 both parts come from one register and do not overlap, so they can be joined again
    // with an OR. On AArch64 they come from two registers.
    uint64_t mode;
    uint64_t flags;
};

#if defined(__x86_64__) || defined(_M_X64)
// MXCSR holds both.
constexpr uint64_t kControlBits = 0xFFC0;  // DAZ, exception masks, rounding, FTZ
// Exactly the bits that the control mask leaves out of the low 16: 0xFFC0 | 0x003F is 0xFFFF.
constexpr uint64_t kFlagBits = 0x003F;     // sticky exception flags

// Each entry is built on the default, which masks all exceptions. Arithmetic under any of them,
// even with all sticky flags set, therefore does not trap.
const uint64_t kHostModes[] = {
    0x1F80,                    // the default
    0x1F80 | 0x8040,           // FTZ and DAZ already set
    0x1F80 | 0x8000,           // FTZ alone
    0x1F80 | 0x0040,           // DAZ alone
    0x1F80 | 0x6000,           // rounding toward zero
    0x1F80 | 0x2000 | 0x8000,  // rounding down, FTZ
};

// Splits the register: 0x1FA1 gives mode 0x1F80 and flags 0x21. The mode keeps every bit that is
// not a flag.
FpState fp_state() {
    const uint64_t mxcsr = _mm_getcsr();
    return {mxcsr & ~kFlagBits, mxcsr & kFlagBits};
}
// Writes the whole register, so a state from fp_state comes back complete, flags included.
void set_fp_state(FpState s) { _mm_setcsr(static_cast<unsigned>(s.mode | s.flags)); }
#elif defined(__aarch64__)
// FPCR holds the mode, FPSR the sticky flags.
constexpr uint64_t kControlBits = 0x07C80000;  // AHP, DN, FZ, rounding, FZ16
// These lie in bits 0 to 7, below every mode bit used here, so mode and flags can be joined with
// an OR on this platform as well.
constexpr uint64_t kFlagBits = 0x9F;           // IDC, IXC, UFC, OFC, DZC, IOC

// Zero is the default here, so unlike the x86-64 list there is no base value to combine with.
const uint64_t kHostModes[] = {
    0,                      // the default
    1u << 24,               // FZ already set
    1u << 25,               // default NaN
    3u << 22,               // rounding toward zero
    (2u << 22) | 1u << 24,  // rounding toward minus infinity, FZ
    1u << 19,               // FZ16 alone
};

// The asm is volatile so that the compiler neither drops a read nor reuses an earlier one, since
// it cannot know that the registers change between calls.
FpState fp_state() {
    FpState s;
    __asm__ volatile("mrs %0, fpcr" : "=r"(s.mode));
    __asm__ volatile("mrs %0, fpsr" : "=r"(s.flags));
    return s;
}
void set_fp_state(FpState s) {
    // The memory clobber keeps the compiler from moving loads and stores across the change of
    // mode.
    __asm__ volatile("msr fpcr, %0" : : "r"(s.mode) : "memory");
    __asm__ volatile("msr fpsr, %0" : : "r"(s.flags) : "memory");
}
#endif

// Runs `path` under each host mode, with the sticky flags clear and all set. The mode must
// come back unchanged; with every flag already set the flags must too.
void expect_mode_kept(const char* name, const std::function<void()>& path) {
    // The test's own mode, restored after every run so that the checks and their messages never
    // work under a foreign rounding mode.
    const FpState saved = fp_state();
    // Six modes with two flag settings each, so `path` runs twelve times per call. It must
    // therefore bear repetition, and its state carries over from one run to the next.
    for (uint64_t mode : kHostModes)
        for (uint64_t flags : {uint64_t{0}, kFlagBits}) {
            set_fp_state({mode, flags});
            path();
            // Read right after the path and before anything else, as other floating-point work
            // could raise flags of its own.
            const FpState after = fp_state();
            set_fp_state(saved);
            // The mode is compared in both cases, but limited to the control bits.
            EXPECT_EQ(after.mode & kControlBits, mode & kControlBits)
                << name << ": mode " << std::hex << mode << " came back as " << after.mode;
            // Ordinary arithmetic may raise flags, so a run that starts with them clear has no
            // fixed result. Flags that are all set can only stay set, unless the path clears them
            // or writes back a wrong value.
            if (flags == kFlagBits)
                EXPECT_EQ(after.mode | after.flags, mode | flags)
                    << name << ": mode and flags " << std::hex << (mode | flags) << " came back as "
                    << (after.mode | after.flags);
        }
}

// The order of the cases matters: the default instance comes first, because the event lists of the
// later ones change the parameters for good.
TEST(FloatingPointMode, ProcessRestoresTheHostsModeOnEveryPath) {
    Host host;
    auto plugin = new_instance(host);
    ASSERT_TRUE(plugin);
    ASSERT_TRUE(plugin->activate(48000));
    constexpr uint32_t kFrames = 256;
    AudioBuffers buffers(kFrames);
    BufferLayout mono;
    mono.channels = 1;
    AudioBuffers one_channel(kFrames, mono);
    // Buffers without 32-bit samples, to reach whatever process does when it finds no float data.
    BufferLayout only64;
    only64.only_64bit = true;
    AudioBuffers wide(kFrames, only64);
    const Stereo loud = noise(kFrames, 2);
    for (int ch = 0; ch < 2; ++ch)
        std::copy(loud.ch[ch].begin(), loud.ch[ch].end(), buffers.input(ch).begin());
    const EventList events = eventful_block(kFrames);
    const EventList none;
    const EventList settings = resonant_settings();

    expect_mode_kept("default instance", [&] { plugin->process(buffers, kFrames, none); });
    expect_mode_kept("redesign and events", [&] { plugin->process(buffers, kFrames, events); });
    // The settings are sent again in every run, so the second block filters with them whatever the
    // previous case left behind.
    expect_mode_kept("filtering", [&] {
        plugin->process(buffers, kFrames, settings);
        plugin->process(buffers, kFrames, none);
    });
    // Even without a frame to compute, the events are handled and the mode has to come back.
    expect_mode_kept("empty block", [&] { plugin->process(buffers, 0, events); });
    expect_mode_kept("one channel", [&] { plugin->process(one_channel, kFrames, events); });
    expect_mode_kept("only 64-bit buffers", [&] { plugin->process(wide, kFrames, events); });
}

TEST(ConcurrencyFloatingPointMode, LockBusyPassThroughRestoresTheHostsMode) {
    Host host;
    auto plugin = new_instance(host);
    ASSERT_TRUE(plugin);
    plugin->flush(resonant_settings());
    ASSERT_TRUE(plugin->activate(48000));
    AudioBuffers buffers(128);
    // One subnormal sample gives the pass-through something it must turn into zero while the
    // host's mode may have flushing off.
    buffers.input(0)[3] = FLT_TRUE_MIN;
    const EventList events = eventful_block(128);
    // Held across all twelve runs, so each of them takes the pass-through path.
    BusyLock busy(*plugin);
    ASSERT_TRUE(busy.held());
    expect_mode_kept("lock busy", [&] { plugin->process(buffers, 128, events); });
}

// ---------------------------------------------------------------------------
// Subnormal samples

bool subnormal(float x) { return std::fpclassify(x) == FP_SUBNORMAL; }

// Subnormal samples of both signs between zeros and normal ones.
Stereo with_subnormals(uint32_t frames) {
    Stereo s(frames);
    // All seven magnitudes lie below FLT_MIN, about 1.18e-38, so every sample made from them is
    // subnormal. They run from the smallest possible one to just under the limit.
    const float tiny[] = {FLT_TRUE_MIN,     -FLT_TRUE_MIN,   1e-40f, -1e-41f,
                          FLT_MIN * 0.999f, -FLT_MIN * 0.5f, 3e-39f};
    // Channel 1 is one entry ahead of channel 0, so sample 0 is +FLT_TRUE_MIN on the left and
    // -FLT_TRUE_MIN on the right, and swapped channels would show.
    for (int ch = 0; ch < 2; ++ch)
        for (uint32_t j = 0; j < frames; ++j) s.ch[ch][j] = tiny[(j + ch) % std::size(tiny)];
    return s;
}

struct SubnormalCase {
    const char* name;
    // Flushed before activation, so the filters start out with these values.
    std::vector<ParamChange> settings;
    bool warm;  // the filters carry a state from earlier audio
};

// A boosted low bell, a high-pass and a boosted low shelf.
const std::vector<ParamChange> kSomeFilters = {{0, band_param_id(0, kGain), 12},
                                               {0, band_param_id(3, kType), 3},
                                               {0, band_param_id(5, kType), 1},
                                               {0, band_param_id(5, kGain), 9}};

// Every band switched off, then `more`.
std::vector<ParamChange> all_bands_off(const std::vector<ParamChange>& more = {}) {
    std::vector<ParamChange> list;
    for (clap_id b = 0; b < 8; ++b) list.push_back({0, band_param_id(b, kOn), 0});
    // Appended last because events apply in list order: an entry in `more` may switch a band on
    // again.
    list.insert(list.end(), more.begin(), more.end());
    return list;
}

// Has to stay below kSomeFilters, as it copies that vector during static initialisation, which
// runs from top to bottom within a file.
const SubnormalCase kSubnormalCases[] = {
    {"default instance", {}, false},
    {"filters from a zero state", kSomeFilters, false},
    {"all bands off", all_bands_off(), false},
    {"all bands off, output gain -24 dB", all_bands_off({{0, kOutputGainId, -24}}), false},
    {"filters ringing from earlier audio", kSomeFilters, true},
};

// Two instances with equal settings and history get the subnormal input and the same input with
// zeros instead. Equal outputs show that the subnormals left no trace in the filters either.
TEST(Subnormals, ASubnormalInputSampleIsTakenAsZero) {
    for (const SubnormalCase& c : kSubnormalCases)
        for (bool in_place : {false, true}) {
            Host host;
            auto plugin = new_instance(host), twin = new_instance(host);
            ASSERT_TRUE(plugin && twin);
            for (ClapPlugin* p : {plugin.get(), twin.get()}) {
                p->flush(EventList(c.settings));
                ASSERT_TRUE(p->activate(48000));
                // Both instances get the same noise, so their filter states match before the
                // comparison starts.
                if (c.warm) process_block(*p, noise(256, 3));
            }
            const Stereo input = with_subnormals(300);
            Stereo zeros(300);
            // The zeros keep the sign of the samples they replace, so the inputs differ in
            // magnitude only.
            for (int ch = 0; ch < 2; ++ch)
                for (uint32_t j = 0; j < 300; ++j)
                    zeros.ch[ch][j] = std::copysign(0.0f, input.ch[ch][j]);
            // Only this instance is run in place; its twin keeps separate buffers, so the
            // comparison also spans the two layouts.
            const Stereo out = process_block(*plugin, input, EventList{}, in_place);
            const Stereo expected = process_block(*twin, zeros);
            for (int ch = 0; ch < 2; ++ch)
                for (uint32_t j = 0; j < 300; ++j) {
                    ASSERT_FALSE(subnormal(out.ch[ch][j]))
                        << c.name << ": sample " << j << " is " << out.ch[ch][j];
                    // Exact equality, without a tolerance, though it does not tell +0 from -0.
                    ASSERT_EQ(out.ch[ch][j], expected.ch[ch][j])
                        << c.name << ", channel " << ch << ", sample " << j;
                    // Without earlier audio, filters fed with zeros can give nothing but zeros.
                    // Warm ones still ring, so for them only the comparison with the twin applies.
                    if (!c.warm)
                        ASSERT_EQ(out.ch[ch][j], 0.0f)
                            << c.name << ", channel " << ch << ", sample " << j;
                }
        }
}

TEST(Subnormals, AnOutputGainThatWouldMakeASubnormalGivesZero) {
    Host host;
    auto plugin = new_instance(host);
    ASSERT_TRUE(plugin);
    // With every band off, the output gain is all that is left to change the samples, so the
    // result can be computed exactly below.
    EventList settings{{0, kOutputGainId, -24}};
    for (clap_id b = 0; b < 8; ++b) settings.add(ParamChange{0, band_param_id(b, kOn), 0});
    plugin->flush(settings);
    ASSERT_TRUE(plugin->activate(48000));
    // About 0.0631, so an input has to be at least 15.85 times FLT_MIN for its product to stay
    // normal.
    const double g = std::pow(10.0, -24 / 20.0);
    Stereo input(400);
    for (uint32_t j = 0; j < 400; ++j) {
        // The factor runs from 1 to 40.9 and passes 15.85 between j = 148 and j = 149, so both
        // outcomes occur: zero below that point and an ordinary product above it.
        input.ch[0][j] = FLT_MIN * (1 + j * 0.1f);  // normal, but times g mostly subnormal
        input.ch[1][j] = -input.ch[0][j];
    }
    const Stereo out = process_block(*plugin, input);
    for (int ch = 0; ch < 2; ++ch)
        for (uint32_t j = 0; j < 400; ++j) {
            // Multiplied in double and rounded to float once. The test's own thread keeps
            // subnormals, so this shows which products have to become zero.
            const float exact = static_cast<float>(input.ch[ch][j] * g);
            ASSERT_FALSE(subnormal(out.ch[ch][j])) << "sample " << j << " is " << out.ch[ch][j];
            ASSERT_EQ(out.ch[ch][j], subnormal(exact) ? 0.0f : exact)
                << "channel " << ch << ", sample " << j;
        }
}

// Lets a loud burst decay through the whole range down to zero, since the filters must pass close
// to the subnormal range on the way.
TEST(Subnormals, AFilterRingingOutIntoSilenceNeverEmitsOne) {
    Host host;
    auto plugin = new_instance(host);
    ASSERT_TRUE(plugin);
    plugin->flush(resonant_settings());
    ASSERT_TRUE(plugin->activate(48000));
    constexpr uint32_t kBlock = 4096;
    AudioBuffers buffers(kBlock);
    const Stereo burst = noise(kBlock, 4);
    for (int ch = 0; ch < 2; ++ch)
        std::copy(burst.ch[ch].begin(), burst.ch[ch].end(), buffers.input(ch).begin());
    plugin->process(buffers, kBlock);
    // The same buffers now hold silence, so every block from here on contains nothing but the
    // ringing.
    for (int ch = 0; ch < 2; ++ch)
        std::fill(buffers.input(ch).begin(), buffers.input(ch).end(), 0.0f);

    float smallest = 1;  // the smallest nonzero magnitude that came out
    long subnormals = 0;
    int silent_blocks = 0;
    // Ends after four silent blocks in a row. The limit of 2000 blocks is 8,192,000 frames, about
    // 171 seconds at 48 kHz, and keeps a filter that never settles from hanging the test.
    for (int block = 0; block < 2000 && silent_blocks < 4; ++block) {
        plugin->process(buffers, kBlock);
        bool silent = true;
        for (int ch = 0; ch < 2; ++ch)
            for (float x : buffers.output(ch)) {
                // Counted rather than asserted, so that a failure reports how many there were and
                // the decay still runs to its end.
                if (subnormal(x)) ++subnormals;
                if (x != 0) {
                    silent = false;
                    smallest = std::min(smallest, std::fabs(x));
                }
            }
        // One nonzero sample in either channel starts the count again.
        silent_blocks = silent ? silent_blocks + 1 : 0;
    }
    EXPECT_EQ(subnormals, 0);
    EXPECT_EQ(silent_blocks, 4) << "the output never fell silent; smallest sample " << smallest;
    // Guards against an empty success: an output cut to zero far above the subnormal range would
    // have none either. The bound is about 85 times FLT_MIN.
    EXPECT_LT(smallest, 1e-36f) << "the output never came near the subnormal range";
}

TEST(ConcurrencySubnormals, LockBusyPassThroughTakesSubnormalsAsZeroAndKeepsTheRest) {
    for (bool in_place : {false, true}) {
        Host host;
        auto plugin = new_instance(host);
        ASSERT_TRUE(plugin);
        ASSERT_TRUE(plugin->activate(48000));
        // Every third sample becomes subnormal below, and the noise between them shows whether the
        // rest passes unchanged.
        Stereo input = noise(500, 5);
        const Stereo tiny = with_subnormals(500);
        for (int ch = 0; ch < 2; ++ch)
            for (uint32_t j = 0; j < 500; j += 3) input.ch[ch][j] = tiny.ch[ch][j];
        // Index 1 is no multiple of 3, so the loop above left it alone. A negative zero is not
        // subnormal and must come through with its sign.
        input.ch[0][1] = -0.0f;
        // Taken only once the instance is active and the input is ready, and held until the end of
        // this round.
        BusyLock busy(*plugin);
        ASSERT_TRUE(busy.held());
        const Stereo out = process_block(*plugin, input, EventList{}, in_place);
        for (int ch = 0; ch < 2; ++ch)
            for (uint32_t j = 0; j < 500; ++j) {
                const float x = input.ch[ch][j];
                ASSERT_FALSE(subnormal(out.ch[ch][j])) << "sample " << j;
                // A replaced sample may be a zero of either sign. The others are compared bit by
                // bit, because == would accept +0 for the -0 placed above.
                if (subnormal(x))
                    ASSERT_EQ(out.ch[ch][j], 0.0f) << "channel " << ch << ", sample " << j;
                else
                    ASSERT_EQ(bits_of(out.ch[ch][j]), bits_of(x))
                        << "channel " << ch << ", sample " << j;
            }
    }
}

}  // namespace
}  // namespace orvelkam::test
