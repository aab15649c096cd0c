// SPDX-License-Identifier: MIT
// The SCSI side's former interface, kept for the program's code above it
// until that code takes the values itself: the drive and changer tables the
// scan fills, the side channels of the latest position and block read, and
// the operations that name a drive or a changer by its index in those
// tables.  Each is implemented over the interface of the header it comes
// with, and behaves as before.
//
// Not a header to include: each of scsi/discovery.h, position.h,
// block_read.h and changer.h includes it at its end, and gets its own part
// (so there is no include guard).  Code that must not lean on it (the SCSI
// side itself, the tests) defines S2T_SCSI_NO_LEGACY.
#if !defined(S2T_SCSI_NO_LEGACY)

#if defined(S2T_SCSI_DISCOVERY_H) && !defined(S2T_SCSI_LEGACY_DISCOVERY)
#define S2T_SCSI_LEGACY_DISCOVERY
extern drive_entry drive_table[kMaxDrives];
extern std::int16_t drive_count;
extern drive_identity drive_ids[kMaxDrives];
// When set, the scan prints no drive list.
extern bool discovery_quiet;
extern changer_entry changer_table[kMaxChangers];
extern std::int16_t changer_count;

// find_tape_drives(discovery_quiet), the tables filled from its result.
std::int16_t find_tape_drives();
// 0 ready, 2 not ready for whatever reason.
std::int16_t unit_ready(int drive);
std::int16_t clear_sense(std::uint8_t* sense, int drive);
// Into `out` (NUL-terminated, cut to `size`); false when the drive does not
// serve the page.
bool read_unit_serial(int drive, char* out, std::size_t size);
#endif

#if defined(S2T_SCSI_POSITION_H) && !defined(S2T_SCSI_LEGACY_POSITION)
#define S2T_SCSI_LEGACY_POSITION
std::int16_t rewind_drive(int drive);
std::int16_t complete_request(int drive);
// kPositionUnknown when the drive did not answer.
std::uint32_t read_position(int drive);
// Whether the latest read_position(int) answer carried BPU.
extern bool read_position_unknown;
std::int16_t space_blocks(int drive, std::int32_t count);
std::int16_t space_filemarks(int drive, std::int32_t count);
std::int16_t locate_block(int drive, std::uint32_t block);
std::uint32_t read_block_limits(int drive);
#endif

#if defined(S2T_SCSI_BLOCK_READ_H) && !defined(S2T_SCSI_LEGACY_BLOCK_READ)
#define S2T_SCSI_LEGACY_BLOCK_READ
// Stores the delivered length and returns the outcome.
int read_block(std::uint8_t* buf, std::uint32_t requested, std::uint32_t* length, int drive);
// The drive's limits are asked once for the run, as long as the drive stays
// the same.
int read_whole_block(block_buffer& buf, std::uint32_t& request, std::uint32_t* length, int drive, block_note& note);
// Of the latest READ either of them sent (read_result's fields).
extern std::uint32_t read_block_length;
extern std::uint32_t read_block_transferred;
extern std::uint8_t read_block_key;
extern std::uint8_t read_block_asc;
extern std::uint8_t read_block_ascq;
extern bool read_block_short_mark;
#endif

#if defined(S2T_SCSI_CHANGER_H) && !defined(S2T_SCSI_LEGACY_CHANGER)
#define S2T_SCSI_LEGACY_CHANGER
// 0 success, else sense byte 2 of the failure, -1 without sense data or
// (with `error` set) when the answer cannot be parsed.
std::int16_t read_element_status(int changer, std::vector<element_info>& out, std::string& error);
std::int16_t move_medium(int changer, std::uint16_t transport, std::uint16_t source, std::uint16_t destination);
std::int16_t initialize_element_status(int changer);
std::string changer_serial(int changer);
std::int16_t load_unload(int drive, bool load);
int find_drive_element(const std::vector<element_info>& elements, int changer, int drive);
// What a result of the operations above means, from the shared request
// block's sense area.
std::string failure_text(std::int16_t result);
#endif

#endif  // !S2T_SCSI_NO_LEGACY
