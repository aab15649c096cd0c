// SPDX-License-Identifier: MIT
// Where the map's and the report's values come from: a walk of the image
// (through the shared reader, common/tap_reader.h, one window at a time)
// and the copy's record, NAME.json, when one is beside the image.  The one
// place where what is known of each tape file comes together: a recogniser
// of labels and file formats fills `kind` and `label_names` here too.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "common/contents.h"
#include "common/tap_reader.h"
#include "report/tape_map.h"
#include "report/tape_report.h"

namespace tape_facts {

// What a record's text says, for the page; `file` its name as shown.  A
// text that is no record of a copy gives present == false and the problem.
tape_report::record_facts record_from_json(const std::string& text, const std::string& file);

// The record at `path` (none when it does not exist: present == false and
// no problem).
tape_report::record_facts read_record(const std::string& path);

// The map made item by item, for a caller that walks the image itself (as
// tapcheck does): `item` for every record and tapemark before the
// end-of-medium word, in order, then `finish` with how the image ends ("" when
// with the end-of-medium word; unfinished_state(), damaged_state()).
class map_builder {
public:
    // The record's events mark the blocks recovered; its files' digests go to
    // the files.  It must outlive the builder.
    map_builder(const std::string& name, const tape_report::record_facts& record);
    void item(const tap::item& it);
    tape_map::tape finish(const std::string& state);

private:
    const tape_report::record_facts& record_;
    tape_map::tape t_;
    // The record's ranges of recovered blocks: first item -> last item.
    std::map<std::uint64_t, std::uint64_t> recovered_;
    bool recovered(std::uint64_t item) const;
    std::uint64_t item_ = 0;
    std::uint32_t file_number_ = 1;
    bool open_ = false;  // a file with records is being read: no tapemark since its last record
    std::uint32_t last_length_ = 0;
};

// What the recogniser found, put on the map's files by their numbers: the
// kind in words, and for a file of labels the labels' names (a data file
// named by the header labels in front of it shows that name).
void add_contents(tape_map::tape& map, const contents::image_survey& survey);

std::string unfinished_state();
// `problem` in words, "" when not known.
std::string damaged_state(std::uint64_t offset, const std::string& problem);

// Receives each item before the end-of-medium word with the reader, to
// fetch a record's data (as tapcheck's walk hands them out).
using item_fn = std::function<void(const tap::item& it, tap::reader& from)>;

// The map of an image of `size` bytes read through `read`, named `name`,
// walked here with a map_builder.  false with `problem` when the image
// cannot be read; damage is no failure: the map shows what stands before it
// (tape::state).
bool fill_tape_map(std::uint64_t size, const tap::read_fn& read, const std::string& name,
                   const tape_report::record_facts& record, tape_map::tape& out, std::string& problem,
                   const item_fn& visit = {});

// NAME.json beside IMAGE: the image's name with its last extension (if
// any) replaced by ".json".
std::string record_beside(const std::string& image_path);

struct loaded {
    tape_map::tape map;
    tape_report::record_facts record;
};
// Both from files: the image at `image_path`, the record at `record_path`
// (nothing when it does not exist).  false with `problem` naming the file
// and the cause when the image cannot be read.
bool load(const std::string& image_path, const std::string& record_path, loaded& out, std::string& problem);

}  // namespace tape_facts
