// The commands of the orvelkam tool; each returns its exit code or throws Failure.
#pragma once

#include <span>

namespace orvelkam::tool {

int run_render(std::span<char* const> args);
int run_curve(std::span<char* const> args);
int run_info(std::span<char* const> args);
int run_state(std::span<char* const> args);
int run_params(std::span<char* const> args);

extern const char kRenderHelp[];
extern const char kCurveHelp[];
extern const char kInfoHelp[];
extern const char kStateHelp[];
extern const char kParamsHelp[];

}  // namespace orvelkam::tool
