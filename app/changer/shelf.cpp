// SPDX-License-Identifier: MIT
#include "app/changer/shelf.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "app/console/interrupt.h"
#include "app/changer/shelf_plan.h"
#include "app/copy/context.h"
#include "app/copy/copy_loop.h"
#include "app/record/run_record.h"
#include "app/record/tape_record.h"
#include "app/copy/prepare.h"
#include "app/exit_status.h"
#include "app/options/cmdline.h"
#include "common/scsi_defs.h"
#include "common/tap_reader.h"
#include "output/image.h"
#include "output/log.h"
#include "output/sha256.h"
#include "platform/clock.h"
#include "scsi/changer.h"
#include "scsi/discovery.h"
#include "scsi/ready.h"
#include "scsi/sense_text.h"

namespace {

namespace el = scsi::element;

// A library may take minutes to thread a tape after the move.
constexpr std::int64_t kReadyWaitSeconds = 600;

// Passed to wait_until_ready as its stop test, so a signal cuts short the wait for a tape that is
// still threading.
bool signalled() { return interrupt_signal() != 0; }

// What one storage slot held and what became of its tape. copied and earlier exclude each other:
// copy_one sets the first, the check against the earlier record sets the second, and either one
// makes the summary name the slot's .TAP file. A slot the loop skips keeps the default
// not_reached.
struct slot_state {
    unsigned number = 0;  // from 1, in element address order
    std::uint16_t address = 0;
    std::string barcode;
    bool full = false;
    std::string label;
    tape_outcome outcome = tape_outcome::not_reached;
    std::string reason;
    std::string image_sha256;
    std::string volume_serial;  // from the copy's record
    int copy_status = 0;
    bool copied = false;  // a copy was made (or resumed) in this run
    bool resumed = false;
    bool earlier = false;  // complete in an earlier run: not touched in this one
};

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    // Pushes out buffered standard output first, so that on a shared terminal this message on
    // standard error follows the text printed before it.
    std::fflush(stdout);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

// Asks for presence only, not for read or write permission; any failure of access(), such as a
// directory that cannot be searched, also counts as absent.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Whether the image's items, walked from its start, reach its end-of-medium
// word.
bool ends_in_its_medium_word(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    // A failed seek gives the reader a length of 0 instead of letting -1 turn into a huge unsigned
    // size.
    tap::reader image(size < 0 ? 0 : std::uint64_t(size), tap::file(fd));
    bool reached = false;
    for (std::uint64_t at = 0;;) {
        tap::item it;
        tap::problem why;
        // Any step that yields no item ends the walk with reached still false, so damage in the
        // middle counts the same as a file that stops early.
        if (image.at(at, it, why) != tap::reader::step::item) break;
        if (it.what == tap::kind::end_of_medium) {
            reached = true;
            break;
        }
        // Each item says where the next one starts, so the walk goes from item to item and stops
        // at the first end-of-medium word; whatever follows that word is not looked at.
        at = it.next;
    }
    ::close(fd);
    return reached;
}

// "" when `image` is the image whose SHA-256 an earlier run recorded;
// otherwise why not, in words that follow the file's name.
std::string not_the_recorded_image(const std::string& image, const std::string& recorded) {
    // The checks run in a fixed order: present, readable, a hash on record, hash equal. Only after
    // a mismatch is the image walked, and that walk merely chooses the wording; each non-empty
    // answer makes run() copy the tape again.
    struct stat st;
    if (::stat(image.c_str(), &st) != 0)
        return errno == ENOENT ? "is missing" : std::string("cannot be read: ") + std::strerror(errno);
    std::string hex;
    if (!sha256_of_file(image.c_str(), hex)) return std::string("cannot be read: ") + std::strerror(errno);
    if (recorded.empty()) return "has no SHA-256 in the run record";
    if (hex == recorded) return "";
    // Every image a copy writes ends in its end-of-medium word (a log
    // record may follow): one that does not was cut short.
    if (!ends_in_its_medium_word(image)) return "is " + std::to_string(st.st_size) + " bytes, not the recorded image";
    return "has changed: its SHA-256 differs from the run record's";
}

// One changer run: the changer, the drive, the slots and what became of
// each tape.  Each tape is copied with a copy context of its own.
class shelf_run {
public:
    shelf_run(const options& o, source_drive& d) : opts(o), drive(d), selected_drive(d.index) {}
    int run();

private:
    // Both references are kept for the whole run, so the options and the drive must outlive this
    // object; copy_shelf declares its drive before the run for that reason.
    const options& opts;
    source_drive& drive;
    const int selected_drive;  // in the drive list
    // Stays -1 until run() has checked the --changer choice. the_changer() indexes the list with
    // it, so nothing that talks to the changer or writes the record may be called earlier.
    int changer = -1;          // in the changer list
    std::uint16_t transport = 0;
    std::uint16_t drive_element = 0;
    std::vector<slot_state> slots;  // the slots the run copies, in order
    std::string run_base;           // NAME: the tape-file argument without its suffix
    std::string record_path;
    std::string comment;
    // Separates an empty comment, which is a known answer, from no answer yet. It is set from an
    // earlier run's record or by the first copy in which a comment was typed.
    bool comment_known = false;
    std::time_t started = 0;
    // Once set, the loop in run() moves no further tape, and an exit status that would have been
    // kDone becomes kShelfIncomplete.
    std::string run_stop_reason;    // why the run could not go on, empty when it could
    std::string changer_serial_number;
    run_record record;  // the run's record, written again as the run goes

    const changer_entry& the_changer() const;
    bool refuse(const std::string& why);
    std::string slot_name(const slot_state& s);
    std::string tape_base(const slot_state& s);
    void write_run_record(int status, bool final);
    bool read_earlier(std::map<unsigned, earlier_slot>& out);
    static const char* failure_of_status(int status);
    bool element_status(std::vector<element_info>& e);
    bool loaded(std::string& why);
    bool put_back(slot_state& s);
    bool empty_the_drive(const std::vector<element_info>& elements, int drive_index);
    const std::string* run_comment();
    void copy_one(slot_state& s, bool resume_it, std::int32_t count);
    void print_summary(int status);
};

const changer_entry& shelf_run::the_changer() const { return drive.scan.changers[std::size_t(changer)]; }

// Says why the run cannot be made; false, for the caller to end it.
bool shelf_run::refuse(const std::string& why) {
    say("\nError - --changer: %s.\n\n", why.c_str());
    return false;
}

// With a barcode the name reads like "Slot 3 (A00001)", without one just "Slot 3".
std::string shelf_run::slot_name(const slot_state& s) {
    return "Slot " + std::to_string(s.number) + (s.barcode.empty() ? "" : " (" + s.barcode + ")");
}

// For a run named NAME and the label A00001 this gives NAME-A00001; the callers add .TAP, .LOG or
// .json. The label must be final by then, because resuming finds the files again by this name.
std::string shelf_run::tape_base(const slot_state& s) { return run_base + "-" + s.label; }

// ---- the run's record --------------------------------------------------

void shelf_run::write_run_record(int status, bool final) {
    // Rebuilds the whole record from the run's present state and writes it over the previous one,
    // so each call leaves a full picture on disk and not an addition. The slot list is cleared
    // first because the same record object is used for every write; otherwise each call would
    // append all slots once more.
    run_record& r = record;
    r.slots.clear();
    r.started = started;
    r.command_words = opts.words;
    if (comment_known) r.comment = comment;
    const changer_entry& c = the_changer();
    // Indexes count from 0 inside the program, while the record holds the numbers a user gives,
    // from 1: index 0 is written as changer 1. The drive below is treated alike.
    r.changer = {changer + 1, c.adapter, c.target, c.vendor, c.product, changer_serial_number, transport};
    const tape_drive& d = drive.scan.drives[std::size_t(selected_drive)];
    r.drive = {selected_drive + 1, d.bus.adapter, d.bus.target, drive_element, d.id.vendor, d.id.product};
    for (const slot_state& s : slots) {
        run_slot x;
        x.number = s.number;
        x.element = s.address;
        x.barcode = s.barcode;
        x.outcome = s.outcome;
        x.reason = s.reason;
        if (s.copied || s.earlier || s.outcome == tape_outcome::in_progress) x.files_base = tape_base(s);
        x.image_sha256 = s.image_sha256;
        x.volume_serial = s.volume_serial;
        // Slots without a copy in this run get no copy status, so a tape that never reached the
        // drive is not recorded with the 0 that copy_status starts with.
        if (s.copied) x.copy_exit_status = exit_status::seen(s.copy_status);
        x.resumed = s.resumed;
        r.slots.push_back(x);
    }
    r.stop_text = run_stop_reason;
    // The exit status goes in only with the final write; the earlier calls pass a 0 that is
    // dropped here. A failed write is reported but does not stop the run or change its status.
    if (!r.write(record_path, interrupt_signal(), final ? std::optional<int>(exit_status::seen(status)) : std::nullopt))
        say("\nError - could not write %s: %s.\n", record_path.c_str(), std::strerror(errno));
}

// Fills in the earlier run's slots by number and takes over its comment when it has one, so the
// remaining tapes get the same comment. An unreadable record refuses the whole run, before any
// tape has moved.
bool shelf_run::read_earlier(std::map<unsigned, earlier_slot>& out) {
    earlier_run e;
    std::string error;
    if (!read_earlier_run(record_path, e, error)) return refuse(error);
    if (e.comment) {
        comment = *e.comment;
        comment_known = true;
    }
    out = e.slots;
    return true;
}

// Covers the statuses with which a copy ended without finishing its own record; copy_one turns to
// it only when there is no tape summary to take a reason from.
const char* shelf_run::failure_of_status(int status) {
    switch (status) {
    case exit_status::kImageCreate: return "the image could not be created";
    case exit_status::kLogCreate: return "the log could not be created";
    case exit_status::kImageBusy: return "the image is being written by another copy";
    case exit_status::kSourceImage: return "the image would overwrite a tape the emulated bus reads";
    case exit_status::kResumeRefused: return "its copy could not be resumed";
    case exit_status::kWriteFailed: return "a write to the image or the log failed";
    case exit_status::kNoMemory: return "no memory for the block buffer";
    default: return "its copy failed";
    }
}

// ---- the changer's side ----------------------------------------------------

bool shelf_run::element_status(std::vector<element_info>& e) {
    // Prefers the report's own error text and falls back to the failure of the SCSI command when
    // that text is empty. `e` is replaced only on success.
    element_report report = read_element_status(the_changer());
    if (!report.ok())
        return refuse("the changer's element status is unreadable: " +
                      (report.error.empty() ? failure_text(report.command) : report.error));
    e = std::move(report.elements);
    return true;
}

// Waits until the drive answers TEST UNIT READY, as a tape threads; a
// real drive is asked again every half second, not in a busy loop.
bool shelf_run::loaded(std::string& why) {
    // Three ends are possible: ready, stopped by a signal, or the 600 seconds used up. The last
    // leaves the switch and gets the text below it; run() tells the other failure apart by asking
    // for the signal again.
    switch (wait_until_ready(drive.bus(), wait_policy{nullptr, kReadyWaitSeconds, signalled, kReadyPauseMs})) {
    case wait_end::ready:
        return true;
    case wait_end::stopped:
        why = "interrupted while the tape was loading";
        return false;
    case wait_end::limit:
        break;
    }
    why = "the drive did not become ready within " + std::to_string(kReadyWaitSeconds) + " seconds";
    return false;
}

// Puts the tape in the drive back into slot `s`: unload, then move.
bool shelf_run::put_back(slot_state& s) {
    // The move decides the result. A failed unload is kept back and mentioned only if the move
    // fails too, since a tape that got back to its slot needs no complaint.
    const command_result unloaded = load_unload(drive.bus(), false);
    const command_result moved = move_medium(the_changer(), transport, drive_element, s.address);
    if (moved.code() == 0) return true;
    const std::string why = failure_text(moved);
    // Appends to the reason, because the tape may already have one from its copy or from loading;
    // a bare assignment would lose the first cause.
    s.reason += std::string(s.reason.empty() ? "" : "; ") + "not put back into its slot: " + why;
    if (unloaded.code() != 0) s.reason += " (the unload had failed: " + failure_text(unloaded) + ")";
    // The drive may still hold this tape, so the next one could not be moved in; setting the stop
    // reason keeps the loop from trying.
    run_stop_reason = "the tape of slot " + std::to_string(s.number) + " could not be put back: " + why;
    say("\n%s: could not be put back into its slot: %s -- the run stops.\n", slot_name(s).c_str(), why.c_str());
    return false;
}

// A drive that holds a medium at the start: back to where it came from.
bool shelf_run::empty_the_drive(const std::vector<element_info>& elements, int drive_index) {
    const element_info& d = elements[std::size_t(drive_index)];
    // An empty drive needs nothing. Otherwise the tape goes back only if the changer names its
    // source and that source is a storage element reported empty; in every other case the run is
    // refused and the medium stays where it is.
    if (!d.full) return true;
    if (!d.source_valid)
        return refuse("the drive holds a medium and the changer does not say which slot it came from; unload it first");
    const auto home = std::find_if(elements.begin(), elements.end(), [&](const element_info& e) {
        return e.type == el::kStorage && e.address == d.source;
    });
    if (home == elements.end() || home->full)
        return refuse("the drive holds a medium from element " + std::to_string(d.source) +
               ", which is no empty slot; unload it first");
    say("\nThe drive holds the medium of element %u: putting it back first.\n", unsigned(d.source));
    load_unload(drive.bus(), false);
    // Here a failed move refuses the run outright, unlike put_back, because no slot has been
    // chosen yet that could carry the reason.
    const command_result r = move_medium(the_changer(), transport, drive_element, d.source);
    if (r.code() != 0) return refuse("the medium in the drive could not be put back: " + failure_text(r));
    return true;
}

// ---- one tape ---------------------------------------------------------------

const std::string* shelf_run::run_comment() { return comment_known ? &comment : nullptr; }

void shelf_run::copy_one(slot_state& s, bool resume_it, std::int32_t count) {
    const std::string base = tape_base(s);
    // Clears the finishing flag, so that a second signal while this tape is being copied is not
    // answered by an immediate _exit. The flag outlives a single tape, hence the reset for each
    // one.
    interrupt_reading();
    s.outcome = tape_outcome::in_progress;
    s.copied = true;
    s.resumed = resume_it;
    // Written before the copy starts, so that if the program dies in the middle the record shows
    // this slot as in progress, and --resume can pick it up from there.
    write_run_record(0, false);
    copy_context c(opts, drive, copy_job{base, count, resume_it, run_comment()});
    const int status = run_copy(c);
    // Only the first typed comment is kept; later tapes receive it through run_comment().
    if (!comment_known && c.comment_typed) {
        comment = c.typed_comment;
        comment_known = true;
    }
    s.copy_status = status;
    tape_summary summary;
    // The statuses after which the tape's record is worth reading: the copy ran to an end, or a
    // signal stopped it (128 and up). With any other status, a record found under that name could
    // not be credited to this copy.
    const bool finished = status == exit_status::kDone || status == exit_status::kIncomplete ||
                          status == exit_status::kVerifyDiffers || status == exit_status::kRecordFailed ||
                          status >= 128;
    // The tape's own record, as its copy's finish wrote it.
    if (finished && read_tape_summary(c.names.record, summary)) {
        s.outcome = outcome_of_copy(status, summary.complete);
        s.image_sha256 = summary.image_sha256;
        s.volume_serial = summary.volume_serial;
        s.reason = summary.reason;
        // These two replace the summary's reason, as the status tells more directly what went
        // wrong. Status 130, for instance, gives "interrupted by signal 2".
        if (status == exit_status::kRecordFailed) s.reason = "its checksums or record could not be written";
        if (status >= 128) s.reason = "interrupted by signal " + std::to_string(status - 128);
    } else {
        s.outcome = tape_outcome::failed;
        s.reason = finished ? "its record " + base + ".json could not be read" : failure_of_status(status);
    }
}

void shelf_run::print_summary(int status) {
    say("\nChanger run: %zu slot(s)\n", slots.size());
    say(" Slot  Barcode                           Outcome      Image, or why\n");
    for (const slot_state& s : slots) {
        std::string what;
        // A slot without files shows only its reason, so the colon is added only when a file name
        // comes before it.
        if (s.copied || s.earlier) what = tape_base(s) + ".TAP";
        if (!s.reason.empty()) what += std::string(what.empty() ? "" : ": ") + s.reason;
        if (s.earlier) what += " (copied in an earlier run)";
        say("%5u  %-32s  %-11s  %s\n", s.number, s.barcode.empty() ? "-" : s.barcode.c_str(), outcome_name(s.outcome),
            what.c_str());
    }
    if (!run_stop_reason.empty()) say("The run stopped: %s.\n", run_stop_reason.c_str());
    say("Run record: %s (exit status %d)\n", record_path.c_str(), exit_status::seen(status));
}


}  // namespace

int copy_shelf(const options& opts) {
    source_drive drive;
    // A value here means that the choice of drive has already settled how the program ends, so no
    // run is built.
    if (const std::optional<int> end = choose_source_drive(opts, drive)) return *end;
    shelf_run run(opts, drive);
    return run.run();
}

// Goes through four stages: pick the changer and its elements, make the checks that can refuse,
// empty the drive and number the slots, then take the tapes one by one through move, load, copy
// and put back. The record is rewritten after each tape handled, and once more at the end with the
// exit status.
int shelf_run::run() {
    started = std::time(nullptr);
    const long_settings& long_options = opts.extra;
    run_base = derive_file_name(opts.run.tape_file, "");
    record_path = run_base + ".json";
    const bool resuming = long_options.resume;
    const std::int32_t count = opts.run.copy_count;
    const int unusable = exit_status::kChangerUnusable;

    const std::size_t changer_count = drive.scan.changers.size();
    // The comma operator lets one statement print the refusal and return the status: refuse()
    // yields false, which is dropped, and `unusable` is the value returned.
    if (changer_count == 0) return refuse("no medium changer was found"), unusable;
    if (long_options.changer_number > unsigned(changer_count))
        return refuse("there is no changer " + std::to_string(long_options.changer_number) + "; " +
                      std::to_string(changer_count) + " were found"),
               unusable;
    if (long_options.changer_number == 0 && changer_count > 1)
        return refuse(std::to_string(changer_count) + " changers were found; name one with --changer N (see --list)"),
               unusable;
    // 0 stands for no number given, which is accepted only with a single changer. Otherwise
    // --changer 2 selects index 1.
    changer = long_options.changer_number == 0 ? 0 : int(long_options.changer_number) - 1;
    // Armed before the first command to the changer, so that from here a signal is noted and
    // looked at between steps instead of ending the program with a tape on its way.
    interrupt_arm();
    changer_serial_number = changer_serial(the_changer());

    std::vector<element_info> elements;
    if (!element_status(elements)) return unusable;
    // The first transport listed is used. With none listed the address stays 0, which in SCSI's
    // MOVE MEDIUM stands for the changer's default transport.
    transport = 0;
    for (const element_info& e : elements)
        if (e.type == el::kTransport) {
            transport = e.address;
            break;
        }
    // The changer and the drive are separate SCSI devices, so the element that is this drive has
    // to be matched. A wrong match would load tapes into a drive nobody reads, hence a refusal
    // when none is found.
    const int drive_index = find_drive_element(elements, drive.bus(), the_changer().adapter);
    if (drive_index < 0)
        return refuse("cannot tell which of the changer's drives is drive " + std::to_string(selected_drive + 1) +
                      " (no device identifier or address matches it)"),
               unusable;
    drive_element = elements[std::size_t(drive_index)].address;
    // Everything that can refuse the run comes before the first move.
    const std::size_t storage = std::size_t(std::count_if(
        elements.begin(), elements.end(), [](const element_info& e) { return e.type == el::kStorage; }));
    // Slot numbers are checked against the count of storage elements now, as a number past the end
    // must be refused before the drive is emptied.
    std::vector<unsigned> wanted;
    if (long_options.slots != nullptr) {
        std::string error;
        if (!parse_slot_list(long_options.slots, wanted, error)) return refuse("--slots " + error), unusable;
        for (unsigned n : wanted)
            if (n > storage)
                return refuse("--slots names slot " + std::to_string(n) + "; the changer has " +
                              std::to_string(storage)),
                       unusable;
    }
    std::map<unsigned, earlier_slot> earlier;
    if (resuming) {
        // Without --resume the map stays empty, so no slot below matches an earlier one and each
        // full slot is copied from the start.
        if (!read_earlier(earlier)) return unusable;
    } else if (long_options.no_clobber && exists(record_path)) {
        return refuse(record_path + " exists; not replaced (--no-clobber)"), unusable;
    }
    // The run's record over a slot's tape or the bus file would destroy it.
    if (is_shared_output({record_path})) return exit_status::kSourceImage;
    if (!empty_the_drive(elements, drive_index)) return unusable;
    // Read again because emptying the drive may have filled a slot that the first report showed as
    // empty; that tape then belongs to the run as well.
    elements.clear();
    if (!element_status(elements)) return unusable;

    // Every storage slot, in address order: the labels are the same
    // whichever slots a run copies.
    std::vector<slot_state> all;
    for (const element_info& e : elements) {
        if (e.type != el::kStorage) continue;
        slot_state s;
        s.address = e.address;
        s.full = e.full;
        // A barcode reported for an empty slot is dropped, so it can neither take a label from a
        // real tape nor appear in the record.
        s.barcode = e.full ? e.barcode : "";
        all.push_back(s);
    }
    // The changer may report elements in another order, so numbers are given only after sorting:
    // storage addresses 1002, 1000 and 1001 become slots 3, 1 and 2.
    std::sort(all.begin(), all.end(), [](const slot_state& a, const slot_state& b) { return a.address < b.address; });
    std::map<std::string, int> used;
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i].number = unsigned(i + 1);
        // If slots 3 and 7 both carry A00001, slot 3 keeps the label A00001 and slot 7 gets
        // A00001-SLOT007. Slots left out by --slots are counted too.
        all[i].label = tape_label(all[i].barcode, all[i].number);
        // Two tapes with one label (a barcode twice, or two that differ only
        // in bytes a file name cannot hold) would share their files.
        if (used[all[i].label]++ != 0) all[i].label += "-" + tape_label("", all[i].number);
    }
    // Slots named with --slots are taken even when empty, so that the record and summary answer
    // for each of them; without the option only full ones are listed.
    if (long_options.slots != nullptr) {
        for (unsigned n : wanted)
            if (n <= all.size()) slots.push_back(all[n - 1]);
    } else {
        for (const slot_state& s : all)
            if (s.full) slots.push_back(s);
    }

    say("\nChanger %d (%s %s): %zu slot(s), drive element %u; %zu to copy.\n", changer + 1,
        the_changer().vendor, the_changer().product, all.size(), unsigned(drive_element),
        slots.size());
    for (slot_state& s : slots) {
        if (!s.full) {
            s.outcome = tape_outcome::empty;
            continue;
        }
        // Goes on instead of leaving the loop, so that empty slots further down are still marked
        // empty and not left as not_reached.
        if (interrupt_signal() != 0 || !run_stop_reason.empty()) continue;  // not_reached
        const auto before = earlier.find(s.number);
        // Slot number and barcode must both agree; a different cartridge in the same slot is
        // copied as a new tape.
        const bool same_tape = before != earlier.end() && before->second.barcode == s.barcode;
        if (same_tape && before->second.outcome == tape_outcome::complete) {
            // Left alone only while its image is the one the record vouches
            // for; otherwise the tape, still in its slot, is copied again.
            const std::string image = tape_base(s) + ".TAP";
            const std::string why = not_the_recorded_image(image, before->second.image_sha256);
            if (why.empty()) {
                s.outcome = tape_outcome::complete;
                s.earlier = true;
                s.image_sha256 = before->second.image_sha256;
                continue;
            }
            say("\n%s: %s, complete in the earlier run, %s: the tape is copied again and its files replaced.\n",
                slot_name(s).c_str(), image.c_str(), why.c_str());
        }
        // Resuming needs both the image and the log on disk. If either is missing, the tape is
        // copied from the start, as is one that had failed or whose complete image no longer
        // matches.
        const bool resume_it = same_tape &&
                               (before->second.outcome == tape_outcome::interrupted ||
                                before->second.outcome == tape_outcome::in_progress) &&
                               exists(tape_base(s) + ".TAP") && exists(tape_base(s) + ".LOG");

        say("\n%s: moving it into the drive.\n", slot_name(s).c_str());
        const command_result moved = move_medium(the_changer(), transport, s.address, drive_element);
        // A tape that did not reach the drive needs no put_back; the failure is recorded and the
        // next slot is tried.
        if (moved.code() != 0) {
            s.outcome = tape_outcome::failed;
            s.reason = "could not be moved into the drive: " + failure_text(moved);
            say("%s: %s.\n", slot_name(s).c_str(), s.reason.c_str());
            write_run_record(0, false);
            continue;
        }
        std::string why;
        if (!loaded(why)) {
            // The wait ends for a signal or for the time limit. Only the first counts as
            // interrupted, which lets a later --resume look for files to go on with.
            s.outcome = interrupt_signal() != 0 ? tape_outcome::interrupted : tape_outcome::failed;
            s.reason = why;
            say("%s: %s.\n", slot_name(s).c_str(), why.c_str());
            // The tape is in the drive although it never became ready, so it goes back here too,
            // or the next move would find the drive occupied. put_back may extend the reason, so
            // the record is written after it.
            put_back(s);
            write_run_record(0, false);
            continue;
        }
        if (resume_it) say("%s: resuming its copy.\n", slot_name(s).c_str());
        copy_one(s, resume_it, count);
        say("\n%s: %s%s%s.\n", slot_name(s).c_str(), outcome_name(s.outcome), s.reason.empty() ? "" : ": ",
            s.reason.c_str());
        put_back(s);
        write_run_record(0, false);
    }
    std::vector<tape_outcome> outcomes;
    for (const slot_state& s : slots) outcomes.push_back(s.outcome);
    int status = shelf_status(outcomes, interrupt_signal());
    // Covers a last tape that was copied completely but could not be returned: its outcome alone
    // would give kDone. A signal's status is left as it is.
    if (!run_stop_reason.empty() && status == exit_status::kDone) status = exit_status::kShelfIncomplete;
    write_run_record(status, true);
    print_summary(status);
    return status;
}

void list_changers(const std::vector<changer_entry>& changers) {
    if (changers.empty()) return;
    std::printf("\nNo.  Adapter  ID  Vendor    Product           Slots  Drives  Transports  Import/export\n");
    int i = 0;
    for (const changer_entry& c : changers) {
        const element_report report = read_element_status(c);
        const std::vector<element_info>& e = report.elements;
        std::printf("%3d  %7d  %2d  %-8s  %-16s", ++i, int(c.adapter), int(c.target), c.vendor, c.product);
        // A changer that cannot be read still gets its row, with the error in place of the counts,
        // and the listing goes on with the next one.
        if (!report.ok()) {
            std::printf("  element status unreadable: %s\n",
                        report.error.empty() ? failure_text(report.command).c_str() : report.error.c_str());
            continue;
        }
        auto count = [&](std::uint8_t type) {
            return std::count_if(e.begin(), e.end(), [&](const element_info& x) { return x.type == type; });
        };
        std::printf("  %5ld  %6ld  %10ld  %13ld\n", long(count(el::kStorage)), long(count(el::kDataTransfer)),
                    long(count(el::kTransport)), long(count(el::kImportExport)));
    }
}
