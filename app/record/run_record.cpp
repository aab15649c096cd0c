// SPDX-License-Identifier: MIT
#include "app/record/run_record.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "app/record/record_text.h"
#include "common/contents.h"
#include "record_json.h"

namespace {

using json = record_json;

// A slot's entry, written field by field: a library may have a thousand
// slots, and the record is written again after each.
std::string slot_text(const run_slot& s) {
    // Stays null for a slot without files; otherwise it becomes an object of four names.
    json files = nullptr;
    if (!s.files_base.empty()) {
        // Keeps what follows the last slash: a base of "runs/A1" gives "A1.TAP" for the image. A
        // path without a slash is taken whole.
        auto put_leaf = [&files](const char* key, const std::string& path) {
            const std::size_t slash = path.find_last_of('/');
            record_json_put_text(files, key, slash == std::string::npos ? path : path.substr(slash + 1));
        };
        files = json::object();
        put_leaf("image", s.files_base + ".TAP");
        put_leaf("log", s.files_base + ".LOG");
        put_leaf("checksums", s.files_base + ".sha256");
        put_leaf("record", s.files_base + ".json");
    }
    // The indented form, since "slots" is a top-level member and record_fields lays its entries
    // out for that depth.
    record_fields e(false);
    e.number("slot", s.number)
        .number("element", s.element)
        .text("barcode", s.barcode, true)
        .value("volume_serial", s.volume_serial.empty() ? json(nullptr) : json(s.volume_serial))
        // Null unless both are known: a barcode that names another volume
        // than the tape's labels is worth a look before the catalogue takes
        // either.
        .value("volume_serial_agrees", s.barcode.empty() || s.volume_serial.empty()
                                           ? json(nullptr)
                                           : json(contents::barcode_agrees(s.barcode, s.volume_serial)))
        .name("outcome", outcome_name(s.outcome))
        .text("reason", s.reason, true)
        .value("files", files)
        .value("image_sha256", s.image_sha256.empty() ? json(nullptr) : json(s.image_sha256))
        .value("copy_exit_status", s.copy_exit_status ? json(*s.copy_exit_status) : json(nullptr))
        .flag("resumed", s.resumed);
    return e.done();
}

}  // namespace

// Everything but the slots is built as a small JSON object in memory; the slots' texts are then
// streamed into their place. The order of the assignments to `j` is the order of the keys in the
// file.
void run_record::write_to(record_sink& out, int sig, std::optional<std::time_t> end,
                          std::optional<int> exit_status) const {
    json j;
    record_json_head(j, kRunRecordVersion);
    j["kind"] = "changer_run";
    j["start_time"] = record_time(started);
    j["end_time"] = end ? json(record_time(*end)) : json(nullptr);
    record_json_put_words(j, "command_line", command_words);
    // An empty comment that was given is written as a text; only one not yet given is null.
    if (comment) record_json_put_text(j, "comment", *comment);
    else j["comment"] = nullptr;
    json c = record_json_device(changer.number, changer.adapter, changer.target);
    record_json_put_text(c, "vendor", record_inquiry_bytes(changer.vendor));
    record_json_put_text(c, "product", record_inquiry_bytes(changer.product));
    record_json_put_text_or_null(c, "unit_serial", changer.unit_serial);
    c["transport_element"] = changer.transport_element;
    j["changer"] = c;
    json d = record_json_device(drive.number, drive.adapter, drive.target);
    d["element"] = drive.element;
    record_json_put_text(d, "vendor", record_inquiry_bytes(drive.vendor));
    record_json_put_text(d, "product", record_inquiry_bytes(drive.product));
    j["drive"] = d;
    // Sized by the last outcome, so each outcome has a counter, and one that no slot has is still
    // written, as 0.
    unsigned totals[int(tape_outcome::not_reached) + 1] = {};
    for (const run_slot& s : slots) ++totals[int(s.outcome)];
    // The empty array fixes the key's place between "drive" and "totals"; record_json_write needs
    // the member to be there to replace it.
    j["slots"] = json::array();  // written by slots_out below
    json t;
    for (int o = 0; o <= int(tape_outcome::not_reached); ++o) t[outcome_name(tape_outcome(o))] = totals[o];
    j["totals"] = t;
    // Signal 0 means the run was not interrupted and is written as null.
    json stop = {{"signal", sig == 0 ? json(nullptr) : json(sig)}};
    record_json_put_text_or_null(stop, "reason", stop_text);
    j["stop"] = stop;
    j["exit_status"] = exit_status ? json(*exit_status) : json(nullptr);
    // Entry i of written_ belongs to slot i and is reused while its stored slot equals the present
    // one, so a field added to run_slot must take part in its operator== or a stale text would be
    // written. This changes written_ inside a const method: two threads must not write the same
    // record at once.
    const record_array_writer slots_out = [this](record_array_out& list) {
        written_.resize(slots.size());
        for (std::size_t i = 0; i < slots.size(); ++i) {
            auto& [made_of, text] = written_[i];
            // The empty text marks an entry never made. Comparing slots would not do, because a
            // new entry holds a default run_slot, which a real slot could equal.
            if (text.empty() || !(made_of == slots[i])) {
                made_of = slots[i];
                text = slot_text(slots[i]);
            }
            list.entry_text(text);
        }
        return true;
    };
    record_json_write(out, j, {{"slots", slots_out}});
}

// Shares write_to with write(), so both give the same text for the same arguments.
std::string run_record::json_text(int sig, std::optional<std::time_t> end, std::optional<int> exit_status) const {
    record_string_sink out;
    write_to(out, sig, end, exit_status);
    return out.text;
}

bool run_record::write(const std::string& path, int sig, std::optional<int> exit_status) const {
    // The end time follows from the exit status, so the two are null together in an interim record
    // and both set in the final one.
    const std::optional<std::time_t> end =
        exit_status ? std::optional<std::time_t>(std::time(nullptr)) : std::nullopt;
    return record_write_atomically(path, [&](record_sink& out) {
        write_to(out, sig, end, exit_status);
        // True even if a write failed: the sink keeps that error, and record_write_atomically
        // checks it before renaming.
        return true;
    });
}

// `out` is replaced only after the whole record has been read; on failure it keeps what it held.
bool read_earlier_run(const std::string& path, earlier_run& out, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "--resume needs " + path + ", the record of the interrupted run: " + std::strerror(errno);
        return false;
    }
    try {
        // Bad JSON, a missing key and a value of the wrong type all throw, and the handler below
        // turns each into the operator's message.
        const json j = json::parse(in);
        // Keeps a readable JSON file of another kind from being taken for a run.
        if (j.at("kind").get<std::string>() != "changer_run") throw std::runtime_error("no changer run's record");
        earlier_run run;
        // The texts as their bytes: a barcode is compared with the changer's.
        if (!j.at("comment").is_null()) run.comment = record_json_get_bytes(j, "comment");
        for (const json& s : j.at("slots")) {
            earlier_slot e;
            e.barcode = record_json_get_bytes(s, "barcode");
            // One unknown outcome refuses the whole record, so no slot is resumed on a guessed
            // state.
            if (!outcome_from_name(s.at("outcome").get<std::string>(), e.outcome))
                throw std::runtime_error("unknown outcome");
            if (!s.at("image_sha256").is_null()) e.image_sha256 = s.at("image_sha256").get<std::string>();
            e.reason = record_json_get_bytes(s, "reason");
            // Keyed by the slot's number, not its place in the array; if a number came twice, the
            // later entry would win.
            run.slots[s.at("slot").get<unsigned>()] = e;
        }
        out = std::move(run);
        return true;
    } catch (const std::exception& e) {
        error = path + " cannot be read as a changer run's record: " + e.what();
        return false;
    }
}
