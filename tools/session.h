// One plug-in instance as the commands use it: found, loaded through the host library,
// and set up from --eq and --set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "orvelkam_host.h"

namespace orvelkam::tool {

class Session {
public:
    // Finds and loads the module (--plugin, $ORVELKAM_CLAP, or beside this program),
    // then applies --eq and each --set, in that order.
    static std::unique_ptr<Session> open(const Arguments& args);

    host::ClapPlugin& plugin() { return *loaded_->plugin; }
    const std::string& module_path() const { return module_path_; }
    const clap_plugin_descriptor_t* descriptor() const { return descriptor_; }
    const std::vector<host::ParamInfo>& params() const { return params_; }
    const std::string& equalization_path() const { return equalization_path_; }
    // "entzerrung.json, 8 bands" or with the file's own name first; empty without --eq.
    std::string equalization_summary() const;

    void load_equalization(const std::string& path);
    void set(const std::string& assignment);  // "NAME=TEXT"

private:
    Session() = default;
    void flush(clap_id id, double value);
    double value_from_text(const host::ParamInfo& param, const std::string& text);

    host::Host host_;  // outlives the instance
    std::optional<host::LoadedPlugin> loaded_;
    std::string module_path_;
    const clap_plugin_descriptor_t* descriptor_ = nullptr;
    std::vector<host::ParamInfo> params_;
    std::string equalization_path_;
    std::string equalization_name_;
    int equalization_bands_ = 0;
};

struct BandList {
    int bands = 0;        // as the plug-in reads them: at most eight
    bool closed = false;  // a "]" ends the list
    std::string name;     // the "name" the browser equalizer gives it, if any
};
BandList scan_band_list(const std::string& text);

// The whole of an equalization or state file, at most 16 MiB. Throws Failure.
std::string read_equalization_file(const std::string& path);

// Where the module is looked for when --plugin is not given; first hit wins.
std::vector<std::string> module_candidates();

struct BandSetting {
    int number;  // 1 … 8
    bool on;
    double art, f, db, q;
    std::string art_text, f_text, db_text, q_text;  // the plug-in's own value texts
};
// The eight bands as the plug-in reports them now.
std::vector<BandSetting> band_settings(host::ClapPlugin& plugin);

}  // namespace orvelkam::tool
