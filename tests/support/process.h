// SPDX-License-Identifier: MIT
// Programs run by the tests: scsi2tap and the tools built beside it, or any
// program on PATH.  Either to their end (run), or as a child that the test
// steers while it runs: standard input fed piece by piece, output collected
// as it comes, signals sent at chosen moments.
#pragma once
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

// What to start, and how.
struct command {
    std::vector<std::string> argv;  // argv[0]: a path, or a name looked up on PATH
    // Changes to the test's own environment: set, or unset with nullopt.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string cwd;                // empty: the test's own
    long file_size_limit = -1;      // RLIMIT_FSIZE in bytes; -1 none
    bool stderr_terminal = false;   // standard error a pseudo-terminal, not a pipe (child only)
};

// A program of this build's directory: scsi2tap, mktap, tapcheck, iscsi-tape.
std::string built(const std::string& name);

// scsi2tap as an operator starts it: `args`, SCSIMGR=`scsimgr`, in `cwd`,
// with TZ=UTC so that its time texts read alike everywhere.
command scsi2tap(std::vector<std::string> args, const std::string& scsimgr, const std::string& cwd = "");
// A tool of this build with `args`.
command tool(const std::string& name, std::vector<std::string> args = {});

struct outcome {
    int status = -1;         // exit status, or killed_by(the signal that ended it)
    bool signalled = false;  // ended by a signal
    bool timed_out = false;  // killed because its time ran out
    std::string out, err;
};

// outcome::status of a program that a signal ended, as a shell gives it.
constexpr int killed_by(int sig) { return 128 + sig; }

// The records (NAME.json) a run of scsi2tap leaves are kept for the schema
// check (tests/records): every .json file below the run's directory that
// the run made or replaced is copied into the build's test-records/
// directory once the run has ended, named after the test.  A watch is
// taken before the run starts.
class record_watch {
public:
    record_watch() = default;
    explicit record_watch(const std::string& dir);
    // Copies what changed since; once only.
    void collect();

private:
    std::string dir_;
    std::vector<std::pair<std::string, std::pair<unsigned long, long long>>> before_;  // path, (inode, mtime ns)
    bool done_ = true;
};

class child {
public:
    // Throws std::runtime_error when the pipes or the process cannot be made.
    explicit child(const command& c);
    // A child not finished yet is killed.
    ~child();
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    pid_t pid() const { return pid_; }
    // Queues text for its standard input; it is written while the output is
    // collected, so neither side can block the other.  Input to a child that
    // has closed its standard input is dropped.
    void send(const std::string& text);
    void close_input();
    void signal(int sig);

    // Collects output until `ready` holds or `seconds` have passed; whether it held.
    bool wait_until(const std::function<bool()>& ready, double seconds = 60);
    // Writes what input is queued, closes standard input, collects the rest
    // of the output and the status; kills the child when it has not ended
    // within `seconds`.
    outcome finish(double seconds = 60);

    const std::string& out() const { return r_.out; }
    const std::string& err() const { return r_.err; }

private:
    void pump(int timeout_ms);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string pending_;
    bool input_closing_ = false;
    bool reaped_ = false;
    outcome r_;
    record_watch records_;
};

// Runs to its end with `input` on standard input, then end of input (at
// once when `input` is empty).
outcome run(const command& c, const std::string& input = "", double seconds = 60);

// tapcheck's exit status for an image, with `flags` as on its command line.
int run_tapcheck(const std::string& image, std::vector<std::string> flags = {"-q"});

// tapcheck's exit statuses, as its --help gives them.
namespace tapcheck_status {
constexpr int kSound = 0, kDamaged = 1, kUnfinished = 2, kNoLog = 3, kTrouble = 4;
}

}  // namespace support
