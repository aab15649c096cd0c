// SPDX-License-Identifier: MIT
// One emulated SCSI device: a tape drive (a SCSI-2 sequential-access device
// in variable-block mode or, by MODE SELECT or its settings, fixed-block
// mode, its tape a .tap image, that reads, spaces and
// locates in both directions, and loads and unloads), a medium changer
// (sim_changer.h), or any other device type, which answers INQUIRY, TEST
// UNIT READY and REQUEST SENSE only.
//
// Every result's `transferred` is exactly the number of bytes put into the
// command's data buffer, which may be as large as a block (2^24 - 1 bytes).
//
// execute() runs one command to its end at once; timing (latency, hangs) is
// the adapter's business, which asks hangs() and latency() first.  Not
// thread-safe: the adapter serialises every call.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "manager/adapter.h"
#include "manager/sim/bus_file.h"
#include "manager/sim/medium_drive.h"
#include "manager/sim/sim_changer.h"
#include "manager/sim/tape_image.h"

namespace sim {

class sim_device final : public medium_drive {
public:
    explicit sim_device(const device_config& cfg);
    // Opens the tape image, if any; false with a message when it is
    // unusable.  (The bus checks a changer's slot images.)
    bool load(std::string& error);

    std::uint8_t type() const { return cfg_.type; }
    std::uint8_t target() const override { return cfg_.target; }
    const device_config& config() const override { return cfg_; }
    // Changers: the tape drive of drive element `index`.
    void bind_drive(std::size_t index, sim_device* drive) { changer_->bind(index, drive); }

    // Tape drives of a changer.  A medium moved in becomes the tape and is
    // loaded: `loading` TEST UNIT READYs answer NOT READY 04/01, then a unit
    // attention 28/00 is raised.
    bool insert_medium(const std::string& image, std::string& error) override;
    // Whether the drive holds a tape it has not unloaded.
    bool medium_loaded() const override { return image_.is_open() && !unloaded_; }
    void remove_medium() override;

    // Whether this command, started now, never completes.
    bool hangs(const scsimgr::command& cmd) const;
    // How long this command takes, in seconds.
    double latency(const scsimgr::command& cmd) const;
    // Whether any command may be delayed or hang (else latency() is always 0
    // and hangs() always false).
    bool may_delay() const;
    scsimgr::result execute(const scsimgr::command& cmd);
    // Device reset: pending sense goes, the tape may lose its position.
    void reset();

private:
    struct sense {
        std::uint8_t key = 0, asc = 0, ascq = 0;
        bool filemark = false, eom = false, ili = false;
        bool valid = false;
        std::int32_t information = 0;
    };

    scsimgr::result check(const sense& s);
    scsimgr::result good(std::uint32_t transferred = 0);
    bool not_ready(sense& s);           // tape drives: medium or readiness missing
    scsimgr::result request_sense(const scsimgr::command& cmd);
    scsimgr::result inquiry(const scsimgr::command& cmd);
    scsimgr::result read_position(const scsimgr::command& cmd);
    scsimgr::result read(const scsimgr::command& cmd);
    scsimgr::result space(const scsimgr::command& cmd);
    scsimgr::result locate(const scsimgr::command& cmd);
    scsimgr::result read_block_limits(const scsimgr::command& cmd);
    scsimgr::result mode_sense(const scsimgr::command& cmd);
    scsimgr::result mode_select(const scsimgr::command& cmd);
    scsimgr::result read_fixed(const scsimgr::command& cmd);
    scsimgr::result load_unload(const scsimgr::command& cmd);
    scsimgr::result changer_command(const scsimgr::command& cmd);
    scsimgr::result vpd_page(const scsimgr::command& cmd);
    scsimgr::result answer(const scsimgr::command& cmd, const std::uint8_t* data, std::uint32_t length);
    scsimgr::result illegal(std::uint8_t asc);
    scsimgr::result internal_failure(std::uint32_t transferred = 0);
    void pass_item();                   // a failed READ that moves the tape past the item

    // READs of a block whose faults depend on how often it was read.
    struct block_history {
        unsigned reads = 0;             // READs at the block
        unsigned data_reads = 0;        // of them, those that came to its data
    };

    device_config cfg_;
    tape_image image_;
    std::uint64_t offset_ = 0;      // image offset of the next item
    std::uint64_t position_ = 0;    // blocks and filemarks passed since the beginning
    std::uint32_t block_length_ = 0;  // the current block length (MODE SELECT changes it)
    std::uint8_t density_ = 0;
    std::uint8_t buffered_mode_ = 0;
    unsigned tests_not_ready_ = 0;  // TEST UNIT READYs still to fail
    bool gone_not_ready_ = false;
    bool unloaded_ = false;         // the tape is in the drive but unloaded (LOAD UNLOAD)
    bool attention_when_ready_ = false;  // a tape moved in: unit attention once it is loaded
    bool attention_ = false;
    std::uint8_t attention_asc_ = 0;
    std::uint8_t pending_[18] = {}; // sense kept for the next REQUEST SENSE
    bool has_pending_ = false;
    std::map<std::uint8_t, int> fails_left_;
    std::map<std::uint64_t, block_history> history_;  // only blocks with such faults
    std::unique_ptr<changer> changer_;  // changers only
};

}  // namespace sim
