// SPDX-License-Identifier: MIT
// A console nobody reads any more (the `| tee` died, the terminal is gone)
// must not stop the copy: the image and the log are finished as usual.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/exit_status.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tape.h"
#include "tests/support/text.h"

using namespace support;

namespace {

// Runs the program with standard output a pipe whose reading end is already
// closed, so every console write fails with a broken pipe.
int run_with_dead_console(const std::string& dir, const std::string& scsimgr) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return -1;
    ::close(out[0]);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 2);
        if (chdir(dir.c_str()) != 0) _exit(127);
        setenv("SCSIMGR", scsimgr.c_str(), 1);
        const std::string program = built("scsi2tap");
        execl(program.c_str(), "scsi2tap", "T", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    const char comment[] = "a tape\n.\n";
    if (::write(in[1], comment, sizeof comment - 1) < 0) return -1;
    ::close(in[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(DeadConsole, CopyGoesOnAndFinishesItsFiles) {
    temp_dir dir;
    make_tape(dir / "src.tap", "2x512 tm 80 eom");
    EXPECT_EQ(run_with_dead_console(dir.path, "sim:" + (dir / "src.tap")), exit_status::kDone);
    EXPECT_EQ(item_list(read_file(dir / "T.TAP")), "data 512\ndata 512\ntapemark\ndata 80\nend of medium\n");
    EXPECT_NE(readable_log(read_file(dir / "T.LOG")).find("\nFinished reading at <TIME>\n"), std::string::npos);
}

}  // namespace
