// A program run as a child process that the test steers while it runs:
// standard input fed piece by piece, output collected as it comes, signals
// sent at chosen moments, a file-size limit set before it starts.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "../e2e/e2e_support.h"

namespace rel {

struct spawn_options {
    std::vector<std::string> argv;                       // argv[0] is the program's path
    std::vector<std::pair<std::string, std::string>> env; // set in the child (value "-" unsets)
    std::string cwd;
    long file_size_limit = -1;                           // RLIMIT_FSIZE in bytes, -1 none
    bool stderr_terminal = false;                        // standard error a pseudo-terminal, not a pipe
};

struct outcome {
    int status = -1;        // exit status, or 128 + the signal that ended it
    bool signalled = false; // ended by a signal
    bool timed_out = false; // killed by finish() after its time ran out
    std::string out, err;
};

class child {
public:
    explicit child(const spawn_options& o);
    ~child();
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    pid_t pid() const { return pid_; }
    void send(const std::string& text);
    void close_input();
    void signal(int sig);

    // Collects output until `ready` holds or `seconds` have passed; whether it held.
    bool wait_until(const std::function<bool()>& ready, double seconds);
    // Closes standard input, collects the rest of the output and the status;
    // kills the child when it has not ended within `seconds`.
    outcome finish(double seconds = 60);

    const std::string& out() const { return r_.out; }
    const std::string& err() const { return r_.err; }

private:
    void pump(int timeout_ms);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool reaped_ = false;
    outcome r_;
};

// Runs to the end with `input` on standard input.
outcome run(const spawn_options& o, const std::string& input = "", double seconds = 60);

// Files and temporary directories as the end-to-end tests have them.
using e2e::read_file;
using e2e::temp_dir;
using e2e::write_file;

}  // namespace rel
