// The commands of the orvelkam tool; each returns its exit code or throws Failure.
#pragma once

#include <span>
#include <string>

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

struct Command {
    const char* name;
    int (*run)(std::span<char* const> args);
    const char* help;
};
// Every command, once: what main runs and what `orvelkam help NAME` shows.
extern const Command kCommands[5];

// The help of `command`, the program's own for anything else.
const char* help_of(const std::string& command);

}  // namespace orvelkam::tool
