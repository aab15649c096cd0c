// SPDX-License-Identifier: MIT
#include "app/copy/copy_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/image.h"
#include "platform/driver_note.h"
#include "scsi/discovery.h"

namespace {

// Keeps one copy's history in file-level variables while the copy runs, then turns it into JSON
// and checksum text. Data records are summed per tape file, events are stored in order and counted
// when they are losses, and the stop is stored as a reason text. The state is shared without
// locking and there is one set of it, so record_next_tape must clear it between tapes, and the
// drive and stop must be recorded before record_write_json reads them. Both writers end in
// record_write_atomically.
struct tape_file {
    std::uint32_t number;
    std::uint64_t records = 0;
    std::uint64_t error_records = 0;
    std::uint64_t bytes = 0;
    std::uint32_t smallest = 0;
    std::uint32_t largest = 0;
};

struct event {
    // Only the pointer is stored, so the text must stay alive until the JSON is written; a string
    // literal does.
    const char* kind;
    std::uint32_t item;
    unsigned long block;
    std::uint32_t file;
    std::uint32_t expected;
    std::uint32_t delivered;
};

std::string comment;
std::time_t started;
std::int32_t requested_count = kCopyAll;
// Index into drive_table and drive_ids; -1 until record_drive runs, which makes the JSON's drive
// null.
int drive_index = -1;
bool unit_serial_known;
char unit_serial[256];
std::vector<tape_file> files;
std::vector<event> events;
std::uint32_t current_file = 1;
std::uint64_t tapemarks;
std::uint64_t losses;
const char* stop_reason = "";
int stop_outcome;
int stop_signal;


// Blanks that pad a fixed INQUIRY field are not part of its text.
std::string trimmed(const char* text) {
    std::string s(text);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && s[start] == ' ') ++start;
    // Blanks inside the text stay: " AB C  " gives "AB C". A text of blanks alone is emptied by
    // the first loop and comes back as "".
    return s.substr(start);
}

}  // namespace

// JSON strings must be UTF-8; drive texts and comments may be anything.
// Bytes of 0x80 and above are taken as Latin-1, which every byte is.
std::string record_utf8(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += char(c);
        } else {
            // A byte of 0x80 or above becomes two: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 |
            // 0x29). The shift binds tighter than the OR, so no parentheses are needed.
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

namespace {

// The entry is created at the first record of a tape file, not at the tapemark. A file without
// records therefore has no entry: data, two tapemarks and data again leave entries numbered 1 and
// 3. The reference holds only until the next emplace_back.
tape_file& file_for_record() {
    if (files.empty() || files.back().number != current_file) {
        files.emplace_back();
        files.back().number = current_file;
    }
    return files.back();
}

void count_record(tape_file& f, std::uint32_t length) {
    // The first record must set the smallest length whatever it is, since the field starts at 0
    // and no length would be below that. Lengths 800, 80 and 512 end as smallest 80, largest 800,
    // bytes 1392.
    if (f.records == 0 || length < f.smallest) f.smallest = length;
    if (length > f.largest) f.largest = length;
    ++f.records;
    f.bytes += length;
}

bool is_loss(const char* kind) {
    // Works by exclusion: a kind not listed here counts as a loss and makes the copy incomplete,
    // so a new harmless kind has to be added to this test.
    return std::strcmp(kind, "reread") != 0 && std::strcmp(kind, "extended") != 0;
}

}  // namespace

bool record_write_atomically(const std::string& path, const std::string& text) {
    // The temporary file has to be in the same directory as the target, because rename cannot
    // cross file systems.
    const std::string temp = path + ".tmp";
    // O_TRUNC discards what an earlier attempt left under this name; O_NOFOLLOW makes the open
    // fail if the name is a symbolic link.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from `done`; an interrupted
        // call is simply repeated.
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in. The value is saved first
            // because close and unlink may change errno, which the caller reads.
            const int e = w < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temp.c_str());
            errno = e;
            return false;
        }
        done += std::size_t(w);
    }
    // The data is synced before the rename, so the final name does not come to point at content
    // still unwritten. EINVAL and EROFS are let pass, as fsync gives them for files that do not
    // support syncing.
    if ((::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) || ::close(fd) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        errno = e;
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        errno = e;
        return false;
    }
    return true;
}


std::string record_time(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    // The literal Z is true only because gmtime_r filled tm with UTC; time 0 gives
    // "1970-01-01T00:00:00Z".
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The drive index and unit serial are left alone, so the next tape's record still names the drive.
void record_next_tape() {
    comment.clear();
    files.clear();
    events.clear();
    current_file = 1;
    tapemarks = 0;
    losses = 0;
    stop_reason = "";
    stop_outcome = 0;
    stop_signal = 0;
}

void record_start(std::int32_t count) {
    started = std::time(nullptr);
    // The loop counts the count down: the record keeps what was asked.
    requested_count = count;
}

void record_comment(const char* text, std::size_t n) { comment.append(text, n); }

void record_drive(int drive) {
    drive_index = drive;
    // A false result turns the serial into null in the JSON, whatever the buffer holds.
    unit_serial_known = read_unit_serial(drive, unit_serial, sizeof unit_serial);
}

void record_data(std::uint32_t length) { count_record(file_for_record(), length); }

void record_error_record(std::uint32_t length) {
    tape_file& f = file_for_record();
    count_record(f, length);
    // An error record is also in the file's records and bytes, so error_records is a part of
    // records, not an addition to it.
    ++f.error_records;
}

void record_tapemark() {
    ++tapemarks;
    // Moves the number on at once: an event about the file just ended must be recorded before its
    // tapemark.
    ++current_file;
}

std::uint32_t record_tape_file() { return current_file; }

void record_event(const char* kind, std::uint32_t item, unsigned long block, std::uint32_t expected,
                  std::uint32_t delivered) {
    events.push_back(event{kind, item, block, current_file, expected, delivered});
    if (is_loss(kind)) ++losses;
}

void record_stop(const char* reason, int outcome, int sig) {
    stop_reason = reason;
    stop_outcome = outcome;
    stop_signal = sig;
}

bool record_complete(const recovery_record& recovery) {
    // The reasons are compared as text, so their spelling must match what record_stop is given.
    // The empty reason set at the start is not clean, so a copy without a recorded stop is never
    // complete.
    const bool clean_stop = std::strcmp(stop_reason, "end_of_data") == 0 ||
                            std::strcmp(stop_reason, "double_tapemark") == 0 || std::strcmp(stop_reason, "count") == 0;
    // A tape that reads back otherwise than the image leaves it unproven.
    return losses == 0 && clean_stop && recovery.verify_differences == 0;
}

bool record_write_checksums(const std::string& path, const std::string& image_file, const std::string& image_hex,
                            const std::string& log_file, const std::string& log_hex) {
    return record_write_atomically(path, image_hex + "  " + image_file + "\n" + log_hex + "  " + log_file + "\n");
}

bool record_write_json(const std::string& path, int exit_status, const std::string& image_file,
                       const std::string& image_hex, const std::string& log_file, const std::string& log_hex,
                       const options& opts, const copy_job& job, const recovery_record& recovery) {
    const run_settings& settings = opts.run;
    const long_settings& long_options = opts.extra;
    const bool padded = long_options.pad;
    using json = nlohmann::ordered_json;
    // ordered_json keeps insertion order, so the order of the assignments below is the order of
    // the keys in the file.
    json j;
    j["record_version"] = 1;
    j["program"] = "scsi2tap";
    j["version"] = S2T_VERSION;
    j["start_time"] = record_time(started);
    j["end_time"] = record_time(std::time(nullptr));
    json args = json::array();
    for (const std::string& a : opts.words) args.push_back(record_utf8(a));
    j["command_line"] = args;
    j["options"] = {
        {"no_rewind", settings.no_rewind},
        {"append_log", settings.append_log},
        {"double_tapemark", settings.double_tapemark},
        {"copy_count", requested_count == kCopyAll ? json(nullptr) : json(requested_count)},
        {"strict", long_options.strict},
        {"pad", long_options.pad},
        {"no_clobber", long_options.no_clobber},
        {"drive", long_options.drive == 0 ? json(nullptr) : json(long_options.drive)},
        {"retries", long_options.retries},
        {"resume", job.resume},
        {"verify", long_options.verify},
    };
    j["comment"] = record_utf8(comment);
    if (drive_index >= 0) {
        const drive_entry& e = drive_table[drive_index];
        const drive_identity& id = drive_ids[drive_index];
        j["drive"] = {
            {"number", drive_index + 1},
            {"adapter", e.adapter},
            {"target", e.target},
            {"vendor", record_utf8(trimmed(id.vendor))},
            {"product", record_utf8(trimmed(id.product))},
            {"revision", record_utf8(trimmed(id.revision))},
            {"serial", record_utf8(trimmed(id.serial))},
            {"unit_serial", unit_serial_known ? json(record_utf8(trimmed(unit_serial))) : json(nullptr)},
        };
    } else {
        j["drive"] = nullptr;
    }
    j["manager"] = record_utf8(platform::driver_note());
    j["image"] = {{"file", record_utf8(image_file)}, {"format", padded ? "simh" : "simh-e11"}, {"sha256", image_hex}};
    j["log"] = {{"file", record_utf8(log_file)}, {"sha256", log_hex}};

    json list = json::array();
    // Summed from the file entries; tapemarks have a counter of their own because files without
    // records have no entry.
    std::uint64_t records = 0, error_records = 0, bytes = 0;
    // The files' digests come from the image writer's side.
    const auto digests = image_file_digests();
    for (const tape_file& f : files) {
        // Stays empty when no digest carries this file's number. Matching is by number, not by
        // position, because the entries may skip numbers.
        std::string sha;
        for (const auto& [number, hex] : digests)
            if (number == f.number) sha = hex;
        list.push_back({{"number", f.number},
                        {"blocks", f.records},
                        {"error_records", f.error_records},
                        {"bytes", f.bytes},
                        {"smallest_block", f.smallest},
                        {"largest_block", f.largest},
                        {"sha256", sha}});
        records += f.records;
        error_records += f.error_records;
        bytes += f.bytes;
    }
    j["files"] = list;
    j["totals"] = {{"files", files.size()},
                   {"blocks", records},
                   {"error_records", error_records},
                   {"bytes", bytes},
                   {"tapemarks", tapemarks}};
    json named = json::array();
    for (const event& e : events)
        named.push_back({{"kind", e.kind},
                         {"item", e.item},
                         {"block", e.block},
                         {"file", e.file},
                         {"expected", e.expected},
                         {"delivered", e.delivered},
                         {"loss", is_loss(e.kind)}});
    j["events"] = named;
    // Zero means that no outcome or signal was involved, and is written as null.
    j["stop"] = {{"reason", stop_reason},
                 {"outcome", stop_outcome == 0 ? json(nullptr) : json(stop_outcome)},
                 {"signal", stop_signal == 0 ? json(nullptr) : json(stop_signal)}};
    j["recovery"] = {{"retries", recovery.retries},
                     {"recovered_blocks", recovery.recovered_blocks},
                     {"unrecovered_blocks", recovery.unrecovered_blocks},
                     {"retries_stopped", recovery.retries_stopped},
                     {"resumed", recovery.resumed},
                     {"resumed_at", recovery.resumed ? json(recovery.resumed_at) : json(nullptr)}};
    j["verify"] = {{"verified", recovery.verified},
                   {"items", recovery.verify_items},
                   {"differences", recovery.verify_differences}};
    j["complete"] = record_complete(recovery);
    j["exit_status"] = exit_status;
    // dump throws on invalid UTF-8, which is why free texts above pass through record_utf8 first.
    return record_write_atomically(path, j.dump(2) + "\n");
}
