// Running the real program against the emulated bus, and reading what it
// wrote in a form a person can check.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// One item of a tape image to build.
struct item {
    enum kind_t { data, bad, tapemark } kind;
    std::uint32_t length = 0;
};
std::vector<item> blocks(unsigned count, std::uint32_t length);
item mark();
item bad(std::uint32_t length);

// Image bytes: every data record's contents follow from its position on the
// tape, so a copy can be checked byte for byte.  Odd records are unpadded
// unless `padded`; the end-of-medium word closes it when `eom`.
std::string make_image(const std::vector<item>& items, bool eom = true, bool padded = false);

struct run_result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct run_options {
    std::vector<std::string> args;      // behind argument 0
    std::string scsimgr;                // SCSIMGR; unset when "-"
    std::string input;                  // standard input
    std::string cwd;
    long file_size_limit = -1;          // RLIMIT_FSIZE in bytes, -1 none
};
run_result run_program(const run_options& o);

// The program as built.
std::string program_path();
// A tool built beside it (mktap, tapcheck...).
std::string tool_path(const char* name);

// The log as text: checks that every line end is CR LF ("bare LF at byte N"
// otherwise) and turns them into "\n".
std::string log_lines(const std::string& bytes);
// The same with the time texts masked as <TIME>.
std::string readable_log(const std::string& bytes);
// Masks the time texts of console output.
std::string mask_times(const std::string& text);

// One line per image item: "data 512", "bad 512", "tapemark",
// "end of medium", "log record 1234", and "damaged at N" on a bad structure.
std::string describe_image(const std::string& bytes);
// The records' data in order (data and error records), for byte comparisons.
std::vector<std::string> record_data(const std::string& bytes);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// A fresh temporary directory, removed with the object.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// The console text the program prints before its scan, for a given argument 0.
std::string banner(const std::string& program_name);

}  // namespace e2e
