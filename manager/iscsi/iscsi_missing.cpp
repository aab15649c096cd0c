// SPDX-License-Identifier: MIT
// Stands in for the iSCSI back-end when the build has no libiscsi.
#include "manager/backends.h"

namespace scsimgr {

bool iscsi_backend(const std::string&, adapter_list&, std::string& error) {
    error = "iSCSI support is not built in (libiscsi was not found when scsi2tap was built)";
    return false;
}

}  // namespace scsimgr
