// SPDX-License-Identifier: MIT
// Process start: the SCSI manager is installed first, as a resident driver
// would be at boot, then the program runs.
#include "app/program.h"
#include "manager/manager.h"

int main(int argc, char** argv) {
    scsimgr::install();
    return program_main(argc, argv);
}
