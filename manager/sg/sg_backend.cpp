#include "manager/backends.h"

namespace scsimgr {

bool sg_backend(const std::string&, adapter_list&, std::string& error) {
    error = "the Linux SCSI generic back-end is not available yet";
    return false;
}

}  // namespace scsimgr
