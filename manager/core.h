// SPDX-License-Identifier: MIT
// The manager core: request blocks in, back-end commands out.  It owns the
// request-block side of the manager (dispatch by request kind, the request
// slots and their bounce buffers, sense delivery, the final status) and the
// list of host adapters, which the loader hands it.
#pragma once
#include "manager/adapter.h"
#include "platform/far.h"

namespace scsimgr {

// The entry point the program calls with a request block's far address.
platform::far_ptr core_entry_point();

// Makes `list` the host adapters, numbered in order; the previous ones are
// stopped and freed outside the core's lock, so a back-end thread that
// completes a request meanwhile is not blocked by its own destruction.
void core_adopt(adapter_list list);

// Stops and frees every adapter; the core then has none.
void core_release();

}  // namespace scsimgr
