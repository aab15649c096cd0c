// SPDX-License-Identifier: MIT
// The back-ends the manager knows, by the prefix of their SCSIMGR entry.
// Each builds the host adapters of one entry (see adapter.h).
#pragma once
#include "manager/adapter.h"

namespace scsimgr {

bool sim_backend(const std::string& argument, adapter_list& out, std::string& error);    // "sim:..."
// `argument` is the entry's text behind "sg": "" (every device) or ":PATH[,PATH...]".
bool sg_backend(const std::string& argument, adapter_list& out, std::string& error);     // "sg", "sg:..."
bool iscsi_backend(const std::string& argument, adapter_list& out, std::string& error);  // "iscsi://..."

}  // namespace scsimgr
