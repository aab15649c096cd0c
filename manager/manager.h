// SPDX-License-Identifier: MIT
// The SCSI manager: the resident driver the program reaches as the DOS
// device "SCSIMGR$".  Its configuration is the SCSIMGR environment variable
// (host adapters separated by ';', numbered by position):
//   sim:A.tap[,B.tap...]   emulated tape drives loaded with images
//   sim:BUS-FILE           an emulated bus described by a text file
//   sg                     Linux SCSI generic devices (the default when unset)
//   sg:/dev/sgN[,PATH...]  only those (a tape drive's /dev/nstN names its sg device)
//   iscsi://HOST[:PORT]/TARGET-IQN
// The manager loads itself when the device is first opened; a configuration
// it cannot load is reported on the error stream and the device then does not
// exist, so the program finds no manager.
#pragma once
#include <cstdint>
#include <string>

#include "manager/adapter.h"
#include "manager/trace.h"
#include "platform/far.h"

namespace scsimgr {

// Registers "SCSIMGR$" with the DOS substitute.  Configuration is read from
// the environment at first open, or from `config` when one is given here.
void install(const char* config = nullptr);

// Loads the adapters for a configuration text; false and a message when any
// entry is malformed or its back-end fails.  (Used by install and by tests.)
bool load(const std::string& config, adapter_list& out, std::string& error);

// Loads a configuration directly (tests): the next opens of "SCSIMGR$"
// succeed with these adapters.
void install_adapters(adapter_list adapters);

// The manager's entry point, as the IOCTL read delivers it.
platform::far_ptr entry_point();

// Stops and frees every adapter (tests; the program never unloads it).
void shutdown();

}  // namespace scsimgr
