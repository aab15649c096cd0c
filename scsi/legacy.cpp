// SPDX-License-Identifier: MIT
// The former interface over the values (scsi/legacy.h).
#undef S2T_SCSI_NO_LEGACY
#include "scsi/legacy.h"

#include <cstring>

#include "common/scsi_defs.h"
#include "scsi/aspi.h"
#include "scsi/block_read.h"
#include "scsi/changer.h"
#include "scsi/discovery.h"
#include "scsi/position.h"
#include "scsi/sense_text.h"

// Lets callers name drives and changers by table index and get plain integers back, where the
// functions underneath take entries and return structures. The scan fills the tables, and the
// other calls look up an entry and pass it to the overload of the same name. It must therefore run
// first, and an index has to lie below the matching count, since none is checked here. Details
// that do not fit a return value are left in globals, which the next call of the same kind
// overwrites.
drive_entry drive_table[kMaxDrives];
// Says how many entries of drive_table and drive_ids the last scan filled; those behind them keep
// older contents.
std::int16_t drive_count;
drive_identity drive_ids[kMaxDrives];
bool discovery_quiet;
changer_entry changer_table[kMaxChangers];
std::int16_t changer_count;

// Describes the last read_position call only.
bool read_position_unknown;

// These six describe the last block read through either read call below and are written together
// by keep_read.
std::uint32_t read_block_length;
std::uint32_t read_block_transferred;
std::uint8_t read_block_key;
std::uint8_t read_block_asc;
std::uint8_t read_block_ascq;
bool read_block_short_mark;

// The bool argument selects the scanning overload, so this is no recursion. The copies fit because
// the scan stops at kMaxDrives and keeps no more than kMaxChangers. Without a manager both counts
// become 0 and -1 is returned.
std::int16_t find_tape_drives() {
    const drive_scan scan = find_tape_drives(discovery_quiet);
    drive_count = std::int16_t(scan.drives.size());
    for (std::size_t i = 0; i < scan.drives.size(); ++i) {
        drive_table[i] = scan.drives[i].bus;
        drive_ids[i] = scan.drives[i].id;
    }
    changer_count = std::int16_t(scan.changers.size());
    for (std::size_t i = 0; i < scan.changers.size(); ++i) changer_table[i] = scan.changers[i];
    return scan.status;
}

// The sense is turned round: 0 means ready here, where the overload returns true.
std::int16_t unit_ready(int drive) { return unit_ready(drive_table[drive]) ? 0 : 2; }

std::int16_t clear_sense(std::uint8_t* sense, int drive) { return clear_sense(drive_table[drive], sense); }

bool read_unit_serial(int drive, char* out, std::size_t size) {
    const unit_serial_page serial = read_unit_serial(drive_table[drive]);
    // `size` must be at least 1, because size - 1 is unsigned. A text of 10 characters with size 5
    // gives n = 4, and the NUL goes into the fifth byte.
    const std::size_t n = serial.text.size() < size ? serial.text.size() : size - 1;
    std::memcpy(out, serial.text.data(), n);
    out[n] = '\0';
    return serial.served;
}

std::int16_t rewind_drive(int drive) { return rewind_drive(drive_table[drive]); }
std::int16_t complete_request(int drive) { return complete_request(drive_table[drive]); }

std::uint32_t read_position(int drive) {
    const tape_position p = read_position(drive_table[drive]);
    // Set only when the drive answered and said it does not know its position. After a request
    // without an answer it is false too, so false alone does not prove the returned block number
    // good.
    read_position_unknown = p.answered && !p.known;
    return p.block;
}

std::int16_t space_blocks(int drive, std::int32_t count) { return space_blocks(drive_table[drive], count); }
std::int16_t space_filemarks(int drive, std::int32_t count) { return space_filemarks(drive_table[drive], count); }
std::int16_t locate_block(int drive, std::uint32_t block) { return locate_block(drive_table[drive], block); }
std::uint32_t read_block_limits(int drive) { return read_block_limits(drive_table[drive]); }

namespace {

// `length` and read_block_length come from two separate fields of the result and need not be
// equal.
void keep_read(const read_result& r, std::uint32_t* length) {
    *length = r.length;
    read_block_length = r.block_length;
    read_block_transferred = r.transferred;
    read_block_key = r.key;
    read_block_asc = r.asc;
    read_block_ascq = r.ascq;
    read_block_short_mark = r.short_mark;
}

}  // namespace

int read_block(std::uint8_t* buf, std::uint32_t requested, std::uint32_t* length, int drive) {
    const read_result r = read_block(drive_table[drive], buf, requested);
    keep_read(r, length);
    return r.outcome;
}

int read_whole_block(block_buffer& buf, std::uint32_t& request, std::uint32_t* length, int drive, block_note& note) {
    // Asked once for the run, as long as the drive stays the same.
    static int asked_drive = -1;
    // Kept between calls so that what one read learned of the drive serves the next. Drives 0, 0,
    // 1, 0 in turn start afresh at the first, third and fourth call.
    static read_limits limits;
    if (asked_drive != drive) {
        limits = read_limits{};
        asked_drive = drive;
    }
    const read_result r = read_whole_block(drive_table[drive], buf, request, limits);
    keep_read(r, length);
    // The note goes to the caller alone; keep_read does not store it.
    note = r.note;
    return r.outcome;
}

std::int16_t read_element_status(int changer, std::vector<element_info>& out, std::string& error) {
    element_report status = read_element_status(changer_table[changer]);
    // The elements are handed over before the error is looked at, so `out` is replaced on failure
    // as well. `error` is written only when there is one and otherwise keeps what the caller had
    // in it.
    out = std::move(status.elements);
    if (!status.error.empty()) {
        error = status.error;
        return -1;
    }
    return status.command.code();
}

// For this call and the two after it the index is one into changer_table, not drive_table.
std::int16_t move_medium(int changer, std::uint16_t transport, std::uint16_t source, std::uint16_t destination) {
    return move_medium(changer_table[changer], transport, source, destination).code();
}

std::int16_t initialize_element_status(int changer) {
    return initialize_element_status(changer_table[changer]).code();
}

std::string changer_serial(int changer) { return changer_serial(changer_table[changer]); }

std::int16_t load_unload(int drive, bool load) { return load_unload(drive_table[drive], load).code(); }

// Of the changer only its adapter number is used; the elements must come from an earlier
// read_element_status.
int find_drive_element(const std::vector<element_info>& elements, int changer, int drive) {
    return find_drive_element(elements, drive_table[drive], changer_table[changer].adapter);
}

std::string failure_text(std::int16_t result) {
    if (result == 0) return "no failure";
    if (result < 0) return "failed without sense data";
    // Takes the additional codes from the shared request block, so this has to be called before
    // another command is sent. Only the low eight bits of `result` are passed on.
    const std::uint8_t* sense = sense_data(request_block());
    return sense_text(std::uint8_t(result), sense[scsi::sense::kAsc], sense[scsi::sense::kAscq]);
}
