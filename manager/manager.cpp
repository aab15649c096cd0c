// SPDX-License-Identifier: MIT
// The manager as the program's system sees it: the DOS device "SCSIMGR$",
// loaded from its configuration at the first open.
#include "manager/manager.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "manager/backends.h"
#include "manager/config.h"
#include "manager/core.h"
#include "platform/device_names.h"
#include "platform/dos.h"
#include "platform/driver_note.h"
#include "platform/share.h"

namespace scsimgr {
namespace {

// Ties the DOS device to the manager core. install just registers the device and remembers the
// configuration; the first device_open builds the adapters through load and hands them to the
// core, and device_ioctl_read then gives the program the core's entry point. install_adapters
// skips the loading, and shutdown goes back to the unloaded state. load_lock guards the flags and
// the configured text, so two opens at once cannot both load.
constexpr char kDeviceName[] = "SCSIMGR$";
constexpr std::size_t kMaxAdapters = 255;

std::mutex load_lock;
bool loaded;
bool load_failed;
const char* configured_text;

bool device_open() {
    std::lock_guard<std::mutex> guard(load_lock);
    if (loaded) return true;
    // A failed load is remembered: later opens fail at once, without loading again or repeating
    // the message, until install_adapters or shutdown clears the flag.
    if (load_failed) return false;
    const char* text = configured_text ? configured_text : std::getenv("SCSIMGR");
    // An empty text also means "sg". As configured_text wins whenever it is not null, install("")
    // selects that default without looking at the environment.
    const std::string config = (text == nullptr || *text == '\0') ? "sg" : text;
    adapter_list list;
    std::string error;
    if (!load(config, list, error)) {
        std::fprintf(stderr, "SCSIMGR: %s\n", escape_controls(error).c_str());
        load_failed = true;
        return false;
    }
    core_adopt(std::move(list));
    loaded = true;
    // The program's record names the configuration, never its credentials.
    std::string note;
    for (std::size_t start = 0;;) {
        const std::size_t end = config.find(';', start);
        note += redact_entry(std::string_view(config).substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        note += ';';
        start = end + 1;
    }
    platform::driver_note_set(note);
    return true;
}

int device_ioctl_read(std::uint8_t* buf, std::uint16_t len) {
    if (len < 4) return -1;
    platform::far_store(buf, core_entry_point());
    return 4;
}

void register_device() {
    platform::dos_install_device(platform::dos_device{kDeviceName, device_open, device_ioctl_read});
}

}  // namespace

// Adds to `out` entry by entry and stops at the first failure. Adapters from earlier entries then
// stay in `out`, so the caller has to drop the list, as device_open does.
bool load(const std::string& config, adapter_list& out, std::string& error) {
    // Back-ends register their devices' names as they build adapters; a
    // configuration that fails leaves none behind.
    platform::device_names_clear();
    unsigned number = 0;
    for (const config_entry& e : parse_config(config)) {
        // Numbered from 0, like the host adapters they describe.
        const std::string where = "entry " + std::to_string(number++) + " (" + e.shown + ")";
        bool ok = false;
        std::string why;
        switch (e.what) {
        case config_entry::kind::sim: ok = sim_backend(e.argument, out, why); break;
        case config_entry::kind::sg: ok = sg_backend(e.argument, out, why); break;
        case config_entry::kind::iscsi: ok = iscsi_backend(e.argument, out, why); break;
        case config_entry::kind::empty: why = "empty host adapter entry"; break;
        case config_entry::kind::unknown:
            why = "unknown host adapter kind; expected sim:IMAGE.tap[,IMAGE.tap...], sim:BUS-FILE, "
                  "sg[:/dev/sgN[,/dev/sgN...]] or "
                  "iscsi://HOST[:PORT]/TARGET-IQN";
            break;
        }
        if (!ok) {
            error = where + ": " + why;
            platform::device_names_clear();
            return false;
        }
        // Counts adapters, not entries, since a single sg entry can add several.
        if (out.size() > kMaxAdapters) {
            error = where + ": more than 255 host adapters";
            platform::device_names_clear();
            return false;
        }
    }
    return true;
}

void install(const char* config) {
    std::lock_guard<std::mutex> guard(load_lock);
    // Only the pointer is kept, so the text must stay valid until the device is opened, and beyond
    // a shutdown too, since the next open reads it again.
    configured_text = config;
    register_device();
}

void install_adapters(adapter_list list) {
    core_adopt(std::move(list));
    std::lock_guard<std::mutex> guard(load_lock);
    loaded = true;
    load_failed = false;
    register_device();
}

platform::far_ptr entry_point() { return core_entry_point(); }

void shutdown() {
    core_release();
    platform::device_names_clear();
    platform::share_release_all();
    std::lock_guard<std::mutex> guard(load_lock);
    loaded = false;
    load_failed = false;
}

}  // namespace scsimgr
