// SPDX-License-Identifier: MIT
#include "app/record/tape_record.h"

#include <fstream>

#include "app/record/record_text.h"
#include "common/contents_json.h"
#include "record_json.h"

// Gathers what one tape copy did as plain counts and lists, writes them as a JSON record and a
// checksum file, and reads such a record back as a history or a summary. Each record is counted
// into the entry of the current tape file, and a tapemark moves on to the next number; totals are
// summed from those entries when asked for. Small members become one JSON value, while the arrays
// that grow with the tape are streamed. The writer and read_tape_summary both judge completeness
// through copy_complete, so the two must keep feeding it the same values. A resumed copy has to
// call start before resumed.
void tape_record::set_command_line(int argc, const char* const* argv) {
    command_line_.clear();
    for (int i = 1; i < argc; ++i) command_line_.emplace_back(argv[i]);
}

void tape_record::next_tape() {
    // Moving a default-built record over this one resets every member, also one added later. A
    // member that must outlive a tape needs its own line here.
    tape_record fresh;
    fresh.command_line_ = std::move(command_line_);
    fresh.drive_ = std::move(drive_);
    *this = std::move(fresh);
}

void tape_record::start(std::time_t when, const options_summary& options) {
    started_ = when;
    options_ = options;
}

void tape_record::resumed(const tape_history& history, std::uint64_t resumed_at) {
    resumptions_ = history.resumptions;
    // The order matters: started_ still holds the time start gave, which belongs to this
    // resumption, and only then takes the first start. With a history begun at 1000, a start at
    // 5000 and 40 items held, the list ends with {5000, 40} and started_ becomes 1000.
    resumptions_.push_back(resumption{started_, resumed_at});
    started_ = history.started;
    recovery.resumed = true;
    recovery.resumed_at = resumed_at;
}

void tape_record::add_comment(const char* text, std::size_t n) { comment_.append(text, n); }

tape_record::tape_file_counts& tape_record::file_for_record() {
    // An entry is made at a tape file's first record, so a file without records has none and the
    // numbers may skip: records, two tapemarks and more records give entries 1 and 3. Only the
    // last entry is compared, which works because the number only rises while records are added.
    // The reference returned holds until files_ next changes.
    if (files_.empty() || files_.back().number != current_file_) {
        files_.emplace_back();
        files_.back().number = current_file_;
    }
    return files_.back();
}

void tape_record::count_record(tape_file_counts& f, std::uint32_t length) {
    // smallest starts at 0, which no length can be below, so the first record has to set it
    // whatever its length. This must come before records is raised. Lengths 80, 512 and 20 end
    // with smallest 20 and largest 512.
    if (f.records == 0 || length < f.smallest) f.smallest = length;
    if (length > f.largest) f.largest = length;
    ++f.records;
    f.bytes += length;
}

void tape_record::add_data(std::uint32_t length) { count_record(file_for_record(), length); }

void tape_record::add_error_record(std::uint32_t length) {
    tape_file_counts& f = file_for_record();
    count_record(f, length);
    // An error record counts twice, among the records and here: ten good records and two failed
    // ones give 12 records, 2 of them errors.
    ++f.error_records;
}

void tape_record::add_tapemark() {
    ++tapemarks_;
    // The file number stays one above the tapemark count, the relation keep_held sets up again
    // from the image's count.
    ++current_file_;
}

void tape_record::add_event(event_kind kind, std::uint32_t item, unsigned long block, std::uint32_t expected,
                            std::uint32_t delivered) {
    // The event goes in as a range of one and takes the tape file's number as it is now, so an
    // event must be added before the tapemark that ends its file.
    events_.add(event_range{kind, current_file_, item, expected, delivered, block, 1});
}

void tape_record::keep_held(const std::vector<held_file>& files, std::uint64_t tapemarks, std::uint64_t items) {
    files_.clear();
    // The braces below fill tape_file_counts by position. Several neighbours share a type, so
    // reordering the members of either struct would swap counts without a compile error.
    for (const held_file& h : files)
        files_.push_back(tape_file_counts{h.number, h.records, h.error_records, h.bytes, h.smallest, h.largest});
    tapemarks_ = tapemarks;
    current_file_ = std::uint32_t(tapemarks + 1);
    // Events of item 0 (an earlier copy's truncations, told again) stay.
    // Ranges that cannot be read back stay as they are; the record's
    // writing then fails on them too.
    events_.keep_items(items);
}

void tape_record::stop(stop_reason reason, int outcome, int sig) {
    stop_ = reason;
    stop_outcome_ = outcome;
    stop_signal_ = sig;
}

bool tape_record::complete() const {
    // Judged anew at each call, so the answer is final only once the events, the stop, the verify
    // differences and the volume flag are all in.
    return copy_complete(events_.losses(), stop_, recovery.verify_differences, volume_goes_on_);
}

record_totals tape_record::totals() const {
    record_totals t;
    for (const tape_file_counts& f : files_) {
        t.blocks += f.records;
        t.error_records += f.error_records;
        t.bytes += f.bytes;
    }
    t.tapemarks = tapemarks_;
    t.not_whole = events_.not_whole();
    t.one_byte_blocks = events_.one_byte();
    // A record without such blocks skips the walk over the events altogether. Otherwise each range
    // is spread into single positions: block 120 with a count of 3 gives 120, 121 and 122, while a
    // range at block 0 gives 0 each time. Ranges of 5 and 6 blocks fill the list with five marks
    // and then three, and the callback returns false once it is full.
    if (t.one_byte_blocks != 0)
        events_.each([&t](const event_range& r) {
            if (r.kind != event_kind::one_byte_block) return true;
            for (std::uint64_t i = 0; i < r.count && t.one_byte_marks.size() < record_totals::kOneByteMarksKept; ++i)
                t.one_byte_marks.push_back(r.block == 0 ? 0 : r.block + i);
            return t.one_byte_marks.size() < record_totals::kOneByteMarksKept;
        });
    return t;
}

// The record's members in order, each put in one place; the two that grow
// with the tape (files, events) are written entry by entry as the record
// goes out, in their places.
bool tape_record::write_to(record_sink& out, const record_finish& finish, std::time_t end) const {
    using json = record_json;
    // For values where 0 means not given or none. The number of retries does not go through it,
    // since 0 is a real answer there.
    auto null_if_zero = [](auto v) { return v == 0 ? json(nullptr) : json(v); };
    // Summed once, so that the error records under totals and the unrecovered blocks under
    // recovery are the same number.
    const record_totals counted = totals();
    // The readers further down fetch start_time, log, options, events, stop, totals, verify and
    // image by these names and return false without them, so a renamed key must change there too.
    json j;
    record_json_head(j);
    j["start_time"] = record_time(started_);
    j["end_time"] = record_time(end);
    json resumed = json::array();
    for (const resumption& r : resumptions_)
        resumed.push_back({{"time", record_time(r.time)}, {"resumed_at", r.resumed_at}});
    j["resumptions"] = resumed;
    record_json_put_words(j, "command_line", command_line_);
    const options_summary& o = options_;
    j["options"] = {
        {"no_rewind", o.no_rewind},
        {"append_log", o.append_log},
        {"double_tapemark", o.double_tapemark},
        {"copy_count", o.copy_count == kCopyAll ? json(nullptr) : json(o.copy_count)},
        {"strict", o.strict},
        {"pad", o.pad},
        {"no_clobber", o.no_clobber},
        {"drive", null_if_zero(o.drive)},
        {"retries", o.retries},
        {"resume", o.resume},
        {"verify", o.verify},
        {"keep_1_byte_blocks", o.keep_one_byte_blocks},
        {"follow_labels", o.follow_labels},
        {"report", o.report},
        {"fixed", o.fixed},
        {"block_size", null_if_zero(o.block_size)},
        {"variable", o.variable},
        {"no_ready_test", o.no_ready_test},
    };
    // The two sizes mean something in fixed-block mode only and are null otherwise, rather than a
    // misleading 0.
    j["block_mode"] = {{"mode", block_mode_.fixed ? "fixed" : "variable"},
                       {"block_length", block_mode_.fixed ? json(block_mode_.block_length) : json(nullptr)},
                       {"blocks_per_read", block_mode_.fixed ? json(block_mode_.blocks_per_read) : json(nullptr)}};
    record_json_put_text(j, "comment", comment_);
    if (drive_) {
        const drive_description& d = *drive_;
        json drive = record_json_device(d.number, d.adapter, d.target);
        record_json_put_text(drive, "vendor", record_inquiry_bytes(d.vendor));
        record_json_put_text(drive, "product", record_inquiry_bytes(d.product));
        record_json_put_text(drive, "revision", record_inquiry_bytes(d.revision));
        record_json_put_text(drive, "serial", record_inquiry_bytes(d.serial));
        if (d.unit_serial) record_json_put_text(drive, "unit_serial", record_inquiry_bytes(*d.unit_serial));
        else drive["unit_serial"] = nullptr;
        // Every key is written even when the drive gave no mode page, so the record keeps one
        // shape. A block_length of 0 therefore says variable-block mode, and null says that there
        // was no answer.
        const auto& m = d.mode;
        drive["density_code"] = m ? json(m->density_code) : json(nullptr);
        drive["density_name"] = m && !m->density_name.empty() ? json(m->density_name) : json(nullptr);
        drive["block_length"] = m ? json(m->block_length) : json(nullptr);
        drive["write_protected"] = m ? json(m->write_protected) : json(nullptr);
        drive["buffered_mode"] = m ? json(m->buffered_mode) : json(nullptr);
        drive["medium_type"] = m ? json(m->medium_type) : json(nullptr);
        drive["block_limits"] = d.block_limits ? json{{"minimum", d.block_limits->minimum},
                                                       {"maximum", d.block_limits->maximum}}
                                               : json(nullptr);
        j["drive"] = drive;
    } else {
        j["drive"] = nullptr;
    }
    record_json_put_text(j, "manager", finish.manager);
    json image;
    record_json_put_text(image, "file", finish.image_file);
    image["format"] = finish.padded ? "simh" : "simh-e11";
    image["sha256"] = finish.image_sha256;
    j["image"] = image;
    json log;
    record_json_put_text(log, "file", finish.log_file);
    log["sha256"] = finish.log_sha256;
    j["log"] = log;
    j["files"] = json::array();  // written by files_out below
    j["totals"] = {{"files", files_.size()},
                   {"blocks", counted.blocks},
                   {"error_records", counted.error_records},
                   {"bytes", counted.bytes},
                   {"tapemarks", tapemarks_}};
    j["events"] = json::array();  // written by events_out below
    // Outcome 0 yields a null pointer, as a name lookup may too. It is turned into a JSON null
    // below, because no string can be built from a null pointer.
    const char* outcome = stop_outcome_ == 0 ? nullptr : read_outcome_name(stop_outcome_);
    j["stop"] = {{"reason", stop_reason_name(stop_)},
                 {"outcome", outcome != nullptr ? json(outcome) : json(nullptr)},
                 {"signal", null_if_zero(stop_signal_)},
                 {"volume_goes_on", volume_goes_on_}};
    const recovery_counts& r = recovery;
    j["recovery"] = {{"retries", r.retries},
                     {"recovered_blocks", r.recovered_blocks},
                     {"unrecovered_blocks", counted.error_records},
                     {"retries_stopped", r.retries_stopped},
                     {"resumed", r.resumed},
                     {"resumed_at", r.resumed ? json(r.resumed_at) : json(nullptr)}};
    j["verify"] = {{"verified", r.verified}, {"items", r.verify_items}, {"differences", r.verify_differences}};
    // What the tape files hold, beside the files' counts: one entry for
    // every tape file with records, by number (written by contents_out).
    j["contents"] = {{"volume_serial", contents_.volume_serial.empty() ? json(nullptr) : json(contents_.volume_serial)},
                     {"files", json::array()}};
    j["complete"] = complete();
    j["exit_status"] = finish.exit_status;

    // A tape may hold hundreds of thousands of files: each entry is
    // written field by field, without a JSON value of its own.
    const record_array_writer files_out = [&](record_array_out& list) {
        for (const tape_file_counts& f : files_) {
            record_fields e(false);
            // Calling an empty std::function throws, so the digest lookup is tested before it is
            // used.
            e.number("number", f.number)
                .number("blocks", f.records)
                .number("error_records", f.error_records)
                .number("bytes", f.bytes)
                .number("smallest_block", f.smallest)
                .number("largest_block", f.largest)
                .name("sha256", finish.file_sha256 ? finish.file_sha256(f.number) : std::string());
            list.entry(e);
        }
        return true;
    };
    // A range a line: a tape that fails in stretches reads as a map of them.
    const record_array_writer events_out = [&](record_array_out& list) {
        // The walk's own result is passed on, so ranges that cannot be read back make the writing
        // fail instead of leaving a shortened list.
        return events_.each([&list](const event_range& r) {
            record_fields e(true);
            e.name("kind", event_kind_name(r.kind))
                .number("item", r.item)
                .number("block", r.block)
                .number("last_item", r.last_item())
                .number("last_block", r.last_block())
                .number("count", r.count)
                .number("file", r.file)
                .number("expected", r.expected)
                .number("delivered", r.delivered)
                .flag("loss", is_loss(r.kind));
            list.entry(e);
            return true;
        });
    };
    // As many as the tape has files: an entry's JSON at a time.
    const record_array_writer contents_out = [&](record_array_out& list) {
        for (const contents::file_survey& f : contents_.files) {
            // Keeps this list to the files that have records, the same rule by which
            // file_for_record makes entries.
            if (f.records == 0) continue;
            json entry = {{"number", f.number}};
            const json what = contents::contents_json(f);
            // These members are laid over the entry after its number, so a key of that name in the
            // survey's JSON would replace it.
            for (const auto& item : what.items()) entry[item.key()] = item.value();
            list.entry(entry);
        }
        return true;
    };
    // Each name is the path of an empty array put into j above, with a slash for one nested in
    // another member. The readers use the same paths to pass over the entries.
    return record_json_write(out, j, {{"files", files_out}, {"events", events_out}, {"contents/files", contents_out}});
}

std::string tape_record::json_text(const record_finish& finish, std::time_t end) const {
    record_string_sink out;
    write_to(out, finish, end);
    return out.text;
}

bool tape_record::write_json(const std::string& path, const record_finish& finish) const {
    // Taken before the writing begins, so end_time does not include the time a long record needs
    // to go out.
    const std::time_t end = std::time(nullptr);
    return record_write_atomically(path, [&](record_sink& out) { return write_to(out, finish, end); });
}

bool record_write_checksums(const std::string& path, const std::string& image_file, const std::string& image_hex,
                            const std::string& log_file, const std::string& log_hex) {
    // sha256sum expects two characters between digest and name, here two spaces, and one file a
    // line.
    return record_write_atomically(path, image_hex + "  " + image_file + "\n" + log_hex + "  " + log_file + "\n");
}

namespace {

// The separator goes in front of every part but the first, so the text never begins or ends with a
// comma.
void add_reason(std::string& why, const std::string& part) { why += (why.empty() ? "" : ", ") + part; }

}  // namespace

bool read_tape_history(const std::string& path, tape_history& out) {
    std::ifstream in(path);
    if (!in) return false;
    try {
        // Only the head is wanted: a record of many files or events is
        // read in the memory of one.
        const record_json j = record_json_parse(in, {{"files", nullptr}, {"events", nullptr}, {"contents/files", nullptr}});
        // Filled apart from out, which is assigned only at the end: a failure halfway leaves the
        // caller's history as it was. A missing member or one of the wrong type throws and ends as
        // false.
        tape_history h;
        if (!record_time_from(j.at("start_time").get<std::string>(), h.started)) return false;
        // A record from before resumptions were kept has none to give.
        if (const auto list = j.find("resumptions"); list != j.end())
            for (const record_json& r : *list) {
                resumption x;
                if (!record_time_from(r.at("time").get<std::string>(), x.time)) return false;
                x.resumed_at = r.at("resumed_at").get<std::uint64_t>();
                h.resumptions.push_back(x);
            }
        // The log's digest and the options must be present, but the 1-byte setting may be missing.
        // The optional then stays empty, which keeps "not recorded" apart from "recorded as off".
        h.log_sha256 = j.at("log").at("sha256").get<std::string>();
        if (const auto keep = j.at("options").find("keep_1_byte_blocks"); keep != j.at("options").end())
            h.keep_one_byte_blocks = keep->get<bool>();
        out = std::move(h);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

tape_history resumed_history(const std::optional<tape_history>& earlier, const std::string& found_log_sha256,
                             std::optional<std::time_t> log_started, std::time_t now) {
    if (earlier) {
        // An empty digest must match nothing, or a record that also holds an empty one would pass
        // as this copy's.
        const bool same_log = !found_log_sha256.empty() && earlier->log_sha256 == found_log_sha256;
        // Tested in both directions, as either time may be the later one: a log begun at 1000 fits
        // a record begun at 998 or 1002, but not at 1003.
        const bool same_start = log_started && *log_started - earlier->started <= 2 && earlier->started - *log_started <= 2;
        if (same_log || same_start) return *earlier;
    }
    tape_history h;
    h.started = log_started ? *log_started : now;
    return h;
}

bool read_tape_summary(const std::string& path, tape_summary& out) {
    std::ifstream in(path);
    if (!in) return false;
    try {
        std::uint64_t losses = 0, not_whole = 0, one_byte = 0;
        bool known = true;
        // Runs for each event while the record is being parsed, so the counts are ready without
        // holding the events in memory.
        const auto count_event = [&](const record_json& e) {
            event_kind kind;
            // One unknown kind spoils the whole record, as nobody can tell whether it is a loss.
            // The flag is never set back, and testing it first keeps is_loss from reading a kind
            // that was not set.
            if (!event_kind_from_name(e.at("kind").get<std::string>(), kind)) known = false;
            if (!known || !is_loss(kind)) return;
            // A range of blocks; a record before ranges names one a block.
            const std::uint64_t blocks = e.value("count", std::uint64_t(1));
            // Every lost block counts here, whatever its kind. Loss ranges of 3 one-byte blocks, 2
            // error records and 4 of another kind give 9 losses, with one_byte 3 and not_whole 4.
            losses += blocks;
            // An error record is counted as one below.
            if (kind == event_kind::one_byte_block) one_byte += blocks;
            else if (kind != event_kind::error_record) not_whole += blocks;
        };
        const record_json j =
            record_json_parse(in, {{"files", nullptr}, {"events", count_event}, {"contents/files", nullptr}});
        // Without an array of events the losses would have stayed 0 and the copy could wrongly
        // read as complete.
        if (!known || !j.at("events").is_array()) return false;
        stop_reason stop;
        if (!stop_reason_from_name(j.at("stop").at("reason").get<std::string>(), stop)) return false;
        const std::uint64_t error_records = j.at("totals").at("error_records").get<std::uint64_t>();
        const std::uint64_t differences = j.at("verify").at("differences").get<std::uint64_t>();
        // Records from before the labels were followed have neither key.
        const record_json& stop_object = j.at("stop");
        const bool goes_on = stop_object.contains("volume_goes_on") && stop_object.at("volume_goes_on").get<bool>();
        tape_summary s;
        s.complete = copy_complete(losses, stop, differences, goes_on);
        // A record without contents, or with a null serial, leaves the serial empty. Contents that
        // lack the key altogether throw, and the record is refused.
        if (const auto c = j.find("contents"); c != j.end() && c->at("volume_serial").is_string())
            s.volume_serial = c->at("volume_serial").get<std::string>();
        s.image_sha256 = j.at("image").at("sha256").get<std::string>();
        // The reasons only explain; the verdict was settled above by copy_complete. They are
        // joined in this order, so 2 error records and 1 difference read "2 error record(s), 1
        // verify difference(s)".
        if (!is_clean_stop(stop)) add_reason(s.reason, std::string("stopped: ") + stop_reason_name(stop));
        if (goes_on && stop == stop_reason::double_tapemark)
            add_reason(s.reason, "stopped at a double tapemark inside the labelled volume");
        if (error_records != 0) add_reason(s.reason, std::to_string(error_records) + " error record(s)");
        if (not_whole != 0) add_reason(s.reason, std::to_string(not_whole) + " block(s) not whole");
        if (one_byte != 0) add_reason(s.reason, std::to_string(one_byte) + " 1-byte block(s) read as tapemark(s)");
        if (differences != 0) add_reason(s.reason, std::to_string(differences) + " verify difference(s)");
        out = s;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
