// Windows: the message loop of a host's main thread, for tests. A VST3 module's timer window
// ticks only while the thread that made it dispatches its messages, as a DAW's UI thread does.
#pragma once

#ifdef _WIN32
#include <chrono>
#include <string>
#include <vector>

namespace orvelkam::host {

// Dispatches this thread's messages until `ticks` WM_TIMER messages were dispatched or
// `timeout` passed; gives how many were dispatched.
int pump_timer_ticks(int ticks, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Dispatches this thread's messages for `duration`; gives how many WM_TIMER messages there were.
int pump_for(std::chrono::milliseconds duration);

// The class names of this process's message-only windows (children of HWND_MESSAGE) that
// `thread_id` owns, or any thread of the process when it is 0.
std::vector<std::wstring> message_only_windows(unsigned long thread_id = 0);

}  // namespace orvelkam::host
#endif
