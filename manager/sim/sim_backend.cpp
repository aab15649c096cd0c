#include "manager/backends.h"

namespace scsimgr {

bool sim_backend(const std::string&, adapter_list&, std::string& error) {
    error = "the emulated bus is not available yet";
    return false;
}

}  // namespace scsimgr
