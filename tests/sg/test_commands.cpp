// SPDX-License-Identifier: MIT
// Commands through the SCSI generic back-end against a scripted kernel:
// what SG_IO is asked, how its answers become results, opening, transfer
// limits, reset and signals.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>

#include "sg_fakes.h"
#include "tests/support/names.h"

using namespace scsimgr;
using sgtest::fake_kernel;
using sgtest::fake_sysfs;
using sgtest::reply;

namespace {

// Numbers as the kernel reports them in host_status and driver_status. Sense is a bit that can be
// joined to a driver error: kDriverTimeout | kDriverSense is 0x0E, so a driver status that carries
// the sense bit may still be an error.
constexpr std::uint16_t kDidTimeOut = 0x03, kDidAbort = 0x05, kDidError = 0x07;
constexpr std::uint16_t kDriverSense = 0x08, kDriverError = 0x04, kDriverTimeout = 0x06;

// Fixed sense: NO SENSE with ILI, information 0x00000200 (a block 512 bytes short).
const std::vector<std::uint8_t> kFixedIli = {0xF0, 0, 0x20, 0, 0, 0x02, 0x00, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Descriptor sense: NO SENSE, ASC/ASCQ 00/01 (filemark), information and stream descriptors.
const std::vector<std::uint8_t> kDescriptorFilemark = {0x72, 0x00, 0x00, 0x01, 0, 0, 0, 16,
                                                       0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x05,
                                                       0x04, 0x02, 0, 0x80};

// One tape drive at 0:0:0:0, behind a scripted kernel.
class SgDevice : public testing::Test {
protected:
    // The drive must be in the tree before build(), which scans it. A fatal failure in build()
    // ends only that function, but gtest then skips the test body, so tests may use adapters[0]
    // unchecked.
    void SetUp() override {
        tree.add("sg0", "0:0:0:0", 1, "TAPEVEND", "TAPEMODEL");
        build();
    }
    // A test that stopped at a failed assertion may leave a gated answer with a thread waiting on
    // it inside the fake. The release comes before the adapters go, so that nothing they still run
    // is stuck there.
    void TearDown() override {
        kernel.release();
        adapters.clear();
    }
    // Discovers the tree again, for tests that add devices or set open errors after SetUp. The old
    // adapters go first, so their descriptors are closed before the same nodes are opened again.
    // The fake's records and the diagnostics are not reset: they add up over all builds of a test.
    void build() {
        adapters.clear();
        sg::options opt;
        opt.sysfs_root = tree.class_dir();
        opt.dev_root = "/fake/dev";
        opt.system = &kernel;
        opt.diagnostics = diag.get();
        std::string error;
        ASSERT_TRUE(sg::build_adapters(opt, adapters, error)) << error;
        ASSERT_FALSE(adapters.empty());
    }
    // A six-byte READ whose length goes into bytes 2 to 4, high byte first: 65000 is 0x00FDE8 and
    // gives 00 FD E8. Only 24 bits fit. Target and lun stay 0, the fixture's drive. The buffer
    // belongs to the caller and must last until the completion has run.
    static command read6(std::uint32_t length, std::uint8_t* buffer, std::uint64_t id = 1) {
        command c{};
        c.id = id;
        c.cdb[0] = 0x08;
        c.cdb[2] = std::uint8_t(length >> 16);
        c.cdb[3] = std::uint8_t(length >> 8);
        c.cdb[4] = std::uint8_t(length);
        c.cdb_len = 6;
        c.dir = direction::in;
        c.data = buffer;
        c.data_len = length;
        return c;
    }
    // The opcode is never set: TEST UNIT READY is 0x00, which the zeroed command already holds.
    // Tests that need another command without building it from scratch start from this one.
    static command test_unit_ready(std::uint64_t id = 2) {
        command c{};
        c.id = id;
        c.cdb_len = 6;
        c.dir = direction::none;
        return c;
    }
    // Starts a command and waits for its completion.
    result run(const command& c, host_adapter* a = nullptr) {
        // The completion refers to this promise on the stack, so run() must not return before the
        // result is there; f.get() sees to that.
        std::promise<result> p;
        auto f = p.get_future();
        (a ? a : adapters[0].get())->start(c, [&p](const result& r) { p.set_value(r); });
        // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions that
        // return void.
        EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return f.get();
    }

    // The adapters hold pointers to the kernel and the diagnostics stream. Members are destroyed
    // in reverse order, so adapters stays last in this list to go first.
    fake_sysfs tree;
    fake_kernel kernel;
    sgtest::captured_stream diag;
    adapter_list adapters;
};

// One scripted answer to a 1024-byte READ and the result it must become. For failed outcomes the
// expected sense is empty and the count is 0, even when the answer carried sense or moved data.
struct completion_case {
    const char* name;
    reply answer;
    result::kind outcome;
    std::vector<std::uint8_t> sense;  // expected raw sense in the result
    std::uint32_t transferred;
};

// gtest finds this by argument lookup and prints the case by its name in failure messages, so it
// has to stay in the namespace of the type.
void PrintTo(const completion_case& c, std::ostream* os) { *os << c.name; }

class Completion : public SgDevice, public testing::WithParamInterface<completion_case> {};

// The buffer starts as 0xEE and the fake writes 0x41, so the first byte tells whether the data
// reached the caller's own buffer. That is asked only of good results.
TEST_P(Completion, BecomesResult) {
    const auto& c = GetParam();
    std::vector<std::uint8_t> buffer(1024, 0xEE);
    kernel.script(c.answer);
    result r = run(read6(1024, buffer.data()));
    EXPECT_EQ(int(r.outcome), int(c.outcome));
    EXPECT_EQ(std::vector<std::uint8_t>(r.sense, r.sense + r.sense_len), c.sense);
    EXPECT_EQ(r.transferred, c.transferred);
    if (c.outcome == result::kind::good) {
        EXPECT_EQ(buffer[0], 0x41) << "data-in lands in the command's buffer";
    }
}

// An answer with 512 bytes of 0x41, which the fake copies whatever the status, cut to the
// command's own length. The residue is independent of that data: with a residue of 0 a 1024-byte
// READ counts as 1024 bytes moved, though only the first 512 were written.
reply answer(std::uint8_t status, std::uint16_t host, std::uint16_t driver, int resid,
             std::vector<std::uint8_t> sense = {}) {
    reply r;
    r.status = status;
    r.host = host;
    r.driver = driver;
    r.resid = resid;
    r.sense = std::move(sense);
    r.data.assign(512, 0x41);
    return r;
}

// A command that the kernel refuses outright. The fake lists it among the calls and uses up this
// answer, but fills in no status, sense or data.
reply ioctl_error(int err) {
    reply r;
    r.err = err;
    return r;
}

using K = result::kind;
// Good and CHECK CONDITION results count 1024 less the residue: 512 leaves 512, and 1024 leaves 0.
// A CHECK CONDITION with no sense has nothing to tell the program and becomes a failure, as do
// other statuses, host errors and driver errors beyond the sense bit.
INSTANTIATE_TEST_SUITE_P(
    Sg, Completion,
    testing::Values(
        completion_case{"Good", answer(0x00, 0, 0, 0), K::good, {}, 1024},
        completion_case{"GoodShortTransfer", answer(0x00, 0, 0, 512), K::good, {}, 512},
        // DRIVER_SENSE only says that sense came back: still a CHECK CONDITION.
        completion_case{"CheckConditionFixed", answer(0x02, 0, kDriverSense, 512, kFixedIli), K::check_condition,
                        kFixedIli, 512},
        completion_case{"CheckConditionDescriptor", answer(0x02, 0, kDriverSense, 1024, kDescriptorFilemark),
                        K::check_condition, kDescriptorFilemark, 0},
        completion_case{"CheckConditionWithoutSense", answer(0x02, 0, 0, 0), K::failed, {}, 0},
        completion_case{"Busy", answer(0x08, 0, 0, 1024), K::failed, {}, 0},
        completion_case{"HostTimedOut", answer(0x00, kDidTimeOut, 0, 0), K::failed, {}, 0},
        completion_case{"HostAborted", answer(0x00, kDidAbort, 0, 0), K::failed, {}, 0},
        // A transport error wins over whatever status and sense came with it.
        completion_case{"HostErrorWithSense", answer(0x02, kDidError, kDriverSense, 512, kFixedIli), K::failed,
                        {}, 0},
        completion_case{"DriverError", answer(0x00, 0, kDriverError, 0), K::failed, {}, 0},
        completion_case{"DriverTimeoutWithSense", answer(0x02, 0, kDriverTimeout | kDriverSense, 0, kFixedIli),
                        K::failed, {}, 0},
        completion_case{"IoctlNoMemory", ioctl_error(ENOMEM), K::failed, {}, 0},
        completion_case{"IoctlInterrupted", ioctl_error(EINTR), K::failed, {}, 0}),
    support::case_name());

// The residue the kernel reports, as the bytes the command moved: what did
// not arrive, when it is one; a residue no transfer can have (above the
// transfer: the kernel passes on an iSCSI residual overflow; below zero)
// means the whole transfer arrived.  The same for every command and status.
struct residue_case {
    const char* name;
    // Signed, as in sg_io_hdr, so the cases can go below zero.
    int resid;
    std::uint8_t status;         // GOOD or CHECK CONDITION (with sense)
    std::uint32_t transferred;   // of a 1024-byte transfer
};

void PrintTo(const residue_case& c, std::ostream* os) { *os << c.name; }

class Residue : public SgDevice, public testing::WithParamInterface<residue_case> {};

// A nonzero status gets sense and the driver's sense bit with it, since a CHECK CONDITION without
// sense would become a failure and its count would say nothing about the residue.
TEST_P(Residue, GivesTheBytesTransferred) {
    const auto& c = GetParam();
    std::vector<std::uint8_t> buffer(1024);
    kernel.script(answer(c.status, 0, c.status ? kDriverSense : 0, c.resid,
                         c.status ? kFixedIli : std::vector<std::uint8_t>{}));
    const result r = run(read6(1024, buffer.data()));
    EXPECT_EQ(int(r.outcome), int(c.status ? K::check_condition : K::good));
    EXPECT_EQ(r.transferred, c.transferred);
}

// The edges lie at 0 and 1024. A residue of 1 leaves 1023, 1000 leaves 24, and 1024 is the last
// believable one and leaves 0. One step outside on either side, -1 or 1025, gives the full 1024
// again; the extremes guard against sign and overflow slips in the subtraction.
INSTANTIATE_TEST_SUITE_P(
    Sg, Residue,
    testing::Values(residue_case{"NegativeGood", -1, 0x00, 1024},
                    residue_case{"FarNegativeCheck", -65536, 0x02, 1024},
                    residue_case{"NoneGood", 0, 0x00, 1024},
                    residue_case{"SomeGood", 1, 0x00, 1023},
                    residue_case{"SomeCheck", 1000, 0x02, 24},
                    residue_case{"AllGood", 1024, 0x00, 0},
                    residue_case{"AllCheck", 1024, 0x02, 0},
                    residue_case{"BeyondByOneGood", 1025, 0x00, 1024},
                    residue_case{"OverflowCheck", 1284, 0x02, 1024},
                    residue_case{"LargestGood", 0x7FFFFFFF, 0x00, 1024}),
    support::case_name());

// Nothing is scripted, so the fake gives its default answer, GOOD with no residue. What counts
// here is the header each command arrived with, in all three data directions.
TEST_F(SgDevice, HandsTheCommandToSgIo) {
    std::vector<std::uint8_t> buffer(65000);
    std::uint8_t out[6] = {1, 2, 3, 4, 5, 6};
    command write = test_unit_ready(3);
    write.cdb[0] = 0x0A;
    write.cdb[4] = 6;
    write.dir = direction::out;
    write.data = out;
    write.data_len = 6;
    command inquiry10 = read6(65000, buffer.data(), 4);
    // Only the opcode and the CDB length differ from the READ, so the 10 seen in cmd_len below has
    // to come from cdb_len.
    inquiry10.cdb[0] = 0x34;
    inquiry10.cdb_len = 10;

    // Each run() waits for its completion, so the calls are listed in this order and the indexes
    // below are fixed.
    run(read6(65000, buffer.data()));
    run(test_unit_ready());
    run(write);
    run(inquiry10);
    auto calls = kernel.calls();
    ASSERT_EQ(calls.size(), 4u);
    // The headers are copies, but their pointers are the ones handed in. The sense buffer may be
    // gone by now, so sbp is compared with null and not read through.
    for (auto& c : calls) {
        EXPECT_EQ(c.hdr.interface_id, 'S');
        EXPECT_GE(c.hdr.mx_sb_len, 32);
        EXPECT_NE(c.hdr.sbp, nullptr);
        // The header's timeout is in milliseconds: more than two minutes, at most three.
        EXPECT_GT(c.hdr.timeout, 120000u) << "the kernel must not time out before the program does";
        EXPECT_LE(c.hdr.timeout, 180000u);
    }
    EXPECT_EQ(calls[0].hdr.dxfer_direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(calls[0].hdr.dxfer_len, 65000u);
    EXPECT_EQ(calls[0].hdr.dxferp, buffer.data());
    // 65000 is 0xFDE8, in bytes 2 to 4 with the high byte first.
    EXPECT_EQ(calls[0].cdb, (std::vector<std::uint8_t>{0x08, 0, 0x00, 0xFD, 0xE8, 0}));
    EXPECT_EQ(calls[1].hdr.dxfer_direction, SG_DXFER_NONE);
    EXPECT_EQ(calls[1].hdr.dxfer_len, 0u);
    EXPECT_EQ(calls[2].hdr.dxfer_direction, SG_DXFER_TO_DEV);
    EXPECT_EQ(calls[2].hdr.dxferp, out);
    EXPECT_EQ(calls[3].hdr.cmd_len, 10);
    EXPECT_EQ(calls[3].cdb[0], 0x34);
}

// An interrupted SG_IO may have read a block already: issuing it again would
// skip that block.  The next command after the failed one is the next SG_IO.
TEST_F(SgDevice, InterruptedReadIsNeverReissued) {
    std::vector<std::uint8_t> buffer(512);
    // Only one error is scripted. A second try of the READ would get the default GOOD answer, so a
    // retry would show up both as a good outcome and as an extra call.
    kernel.script(ioctl_error(EINTR));
    EXPECT_EQ(int(run(read6(512, buffer.data())).outcome), int(K::failed));
    EXPECT_EQ(int(run(test_unit_ready()).outcome), int(K::good));
    auto calls = kernel.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].cdb[0], 0x08);
    EXPECT_EQ(calls[1].cdb[0], 0x00);
}

// Three commands take both ways into the kernel: the first two are queued with write() and
// collected with read(), the third is a plain SG_IO on the device's thread.
TEST_F(SgDevice, CommandsRunWithSignalsBlockedAndLeaveTheCallerAlone) {
    sigset_t handled, after;
    sigemptyset(&handled);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&handled, s);
    // Has to come before the first command. A new thread inherits its creator's mask, so with the
    // signals open here the device's thread must block them itself, and the check at the end can
    // tell whether the caller's mask was changed.
    pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
    run(test_unit_ready());  // the device's thread starts here
    // Behind a command that still runs, the next one goes to that thread.
    reply slow = answer(0x00, 0, 0, 0);
    // The gate keeps the first command in the kernel while the second is started; without it the
    // device could be idle again and the second would be queued with write() too.
    slow.gated = true;
    kernel.script(slow);
    std::promise<result> p1, p2;
    adapters[0]->start(test_unit_ready(3), [&p1](const result& r) { p1.set_value(r); });
    adapters[0]->start(test_unit_ready(4), [&p2](const result& r) { p2.set_value(r); });
    kernel.release();
    // The second command runs after the first, so its completion means that all three calls are on
    // the list.
    ASSERT_EQ(p2.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // With a null set pthread_sigmask() changes nothing and only returns the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    auto calls = kernel.calls();
    ASSERT_EQ(calls.size(), 3u);
    // Nobody waited for the queued ones: the device's thread collected them.
    for (int i : {0, 1}) {
        EXPECT_TRUE(calls[i].queued);
        EXPECT_TRUE(calls[i].read_signals_blocked) << "command " << i;
        EXPECT_FALSE(calls[i].read_by_caller);
    }
    // This one ran wholly inside SG_IO, so the mask to check is the one at entry. For the queued
    // ones it is the mask during read(), as write() ran on the caller's thread.
    EXPECT_FALSE(calls[2].queued);
    EXPECT_TRUE(calls[2].signals_blocked);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        EXPECT_FALSE(sigismember(&after, s)) << "signal " << s << " left blocked on the caller's thread";
}

// The entry call returns while the kernel still works on the command.
TEST_F(SgDevice, StartReturnsBeforeTheCommandEnds) {
    reply slow = answer(0x00, 0, 0, 0);
    // If start() waited for the answer, this test would hang there, since the gate is opened only
    // further down.
    slow.gated = true;
    kernel.script(slow);
    std::vector<std::uint8_t> buffer(512);
    std::promise<result> p;
    auto f = p.get_future();
    adapters[0]->start(read6(512, buffer.data()), [&p](const result& r) { p.set_value(r); });
    // Makes sure the command is in the kernel, so that the 50 ms without a completion show a
    // command in progress and not one that was yet to be sent.
    ASSERT_TRUE(kernel.wait_entered(1));
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    kernel.release();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(int(f.get().outcome), int(K::good));
}

// A READ abandoned while it still waits behind a hung command must never
// reach the drive: sent later, it would move the tape past a block that the
// program does not know was read.
TEST_F(SgDevice, CommandAbortedInTheQueueIsNeverSent) {
    // The first READ blocks the device until release(), which gives the second a time in which it
    // is surely still waiting.
    reply hung = answer(0x00, 0, 0, 0);
    hung.gated = true;
    kernel.script(hung);
    std::vector<std::uint8_t> first(512), second(512, 0x77);
    std::promise<result> p1, p2;
    adapters[0]->start(read6(512, first.data(), 1), [&p1](const result& r) { p1.set_value(r); });
    // Without this wait the second command might be started before the first had reached the
    // kernel.
    ASSERT_TRUE(kernel.wait_entered(1));
    adapters[0]->start(read6(512, second.data(), 2), [&p2](const result& r) { p2.set_value(r); });
    // Must come before release(): once the first command ends, the second could be sent and an
    // abort would come too late to keep it from the drive.
    adapters[0]->abort(2);
    kernel.release();
    auto f2 = p2.get_future();
    ASSERT_EQ(f2.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(int(f2.get().outcome), int(K::failed));
    // One more command goes through the same device. An abandoned READ still in the queue would be
    // sent ahead of it, and the list would hold three calls instead of two.
    EXPECT_EQ(int(run(test_unit_ready(3)).outcome), int(K::good));
    auto calls = kernel.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].hdr.dxferp, first.data());
    EXPECT_EQ(calls[1].cdb[0], 0x00) << "the abandoned READ went to the drive";
}

// SetUp has already opened the device, so its records are examined first. O_NONBLOCK keeps open()
// from waiting while another holder has the device exclusively; it is then cleared, since a later
// read() is to wait for its answer.
TEST_F(SgDevice, OpensReadWriteWithoutWaitingThenBlocking) {
    auto opens = kernel.opens();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].first, "/fake/dev/sg0");
    // The access mode is a value within a mask, not a flag of its own, so it is compared under
    // O_ACCMODE.
    EXPECT_EQ(opens[0].second & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(opens[0].second & O_NONBLOCK);
    auto setfl = kernel.setfl();
    ASSERT_EQ(setfl.size(), 1u);
    EXPECT_FALSE(setfl[0].second & O_NONBLOCK);
    EXPECT_EQ(setfl[0].second & O_ACCMODE, O_RDWR);
    run(test_unit_ready());
    run(test_unit_ready());
    EXPECT_EQ(kernel.opens().size(), 1u) << "the device stays open";
    adapters.clear();
    EXPECT_EQ(kernel.open_descriptors(), 0) << "closed with its adapter";
}

// The drive stays listed after a refused open, and each use of it fails. Two commands and a reset
// are tried before the diagnostics are read, so a message repeated on every use would be counted.
TEST_F(SgDevice, PermissionDeniedIsReportedOnceWithTheRemedy) {
    tree.add("sg1", "0:0:1:0", 1);
    kernel.open_errno["/fake/dev/sg1"] = EACCES;
    build();
    EXPECT_EQ(adapters[0]->device_type(1, 0), 1) << "the drive is still there, only not usable";
    command c = test_unit_ready();
    c.target = 1;
    EXPECT_EQ(int(run(c).outcome), int(K::failed));
    EXPECT_EQ(int(run(c).outcome), int(K::failed));
    EXPECT_FALSE(adapters[0]->reset_device(1, 0));
    EXPECT_EQ(int(run(test_unit_ready()).outcome), int(K::good)) << "the other drive works";

    const std::string text = diag.text();
    EXPECT_NE(text.find("/fake/dev/sg1"), std::string::npos) << text;
    EXPECT_NE(text.find("permission denied"), std::string::npos) << text;
    EXPECT_NE(text.find("group \"tape\""), std::string::npos) << text;
    EXPECT_NE(text.find("root"), std::string::npos) << text;
    std::size_t mentions = 0;
    // Counts the places where the path occurs, starting each search one character past the last
    // find.
    for (std::size_t at = text.find("/fake/dev/sg1"); at != std::string::npos; at = text.find("/fake/dev/sg1", at + 1))
        ++mentions;
    EXPECT_EQ(mentions, 1u) << text;
}

// No command is sent to these drives: the messages come from discovery itself. A busy device is
// explained in words, while an error with no explanation of its own shows the system's text. The
// drive sg0 still opens, so build() finds an adapter.
TEST_F(SgDevice, OtherOpenFailuresNameTheCause) {
    tree.add("sg1", "0:0:1:0", 1);
    tree.add("sg2", "0:0:2:0", 1);
    kernel.open_errno["/fake/dev/sg1"] = EBUSY;
    kernel.open_errno["/fake/dev/sg2"] = ENXIO;
    build();
    const std::string text = diag.text();
    EXPECT_NE(text.find("/fake/dev/sg1"), std::string::npos) << text;
    EXPECT_NE(text.find("another program"), std::string::npos) << text;
    EXPECT_NE(text.find("/fake/dev/sg2"), std::string::npos) << text;
    EXPECT_NE(text.find(std::strerror(ENXIO)), std::string::npos) << text;
}

// First a target that does not exist, then a lun that does not exist on a target that does; target
// goes back to 0 so that the lun is the only thing wrong. Neither may reach the kernel.
TEST_F(SgDevice, NoDeviceAtTargetFails) {
    command c = test_unit_ready();
    c.target = 5;
    EXPECT_EQ(int(run(c).outcome), int(K::failed));
    c.target = 0;
    c.lun = 1;
    EXPECT_EQ(int(run(c).outcome), int(K::failed));
    EXPECT_TRUE(kernel.calls().empty());
    EXPECT_FALSE(adapters[0]->reset_device(5, 0));
}

// The fake notes a reset before it refuses it, so the list holds both requests. Exactly two
// entries also show that a refusal is not followed by a second, wider try.
TEST_F(SgDevice, ResetsTheDeviceWithoutEscalation) {
    EXPECT_TRUE(adapters[0]->reset_device(0, 0));
    kernel.reset_errno = EACCES;
    EXPECT_FALSE(adapters[0]->reset_device(0, 0)) << "a refused reset is a failed request";
    // The flag 0x100 joined to a device reset, 1, gives 0x101. It tells the kernel not to go on to
    // a target, bus or host reset when the device reset fails, which would disturb other devices.
    const int device_no_escalate = 1 | 0x100;
    EXPECT_EQ(kernel.resets(), (std::vector<int>{device_no_escalate, device_no_escalate}));
}

// The program's thread waits on the descriptor only for the command it
// started last, and only until an abort or a reset: after those the
// device's thread collects the answer, and none is read twice.
enum class hand_over { none, abort, reset };
class WaitOnDescriptor : public SgDevice, public testing::WithParamInterface<hand_over> {};

// The gated answer holds the command in the kernel while the wait is set up and, in two of the
// cases, handed over. The outcome is good in all three: an abort of a command that was already
// sent still lets the kernel's own answer through, unlike one that only waited in the queue.
TEST_P(WaitOnDescriptor, UntilAnAbortOrAReset) {
    const hand_over what = GetParam();
    reply slow = answer(0x00, 0, 0, 0);
    slow.gated = true;
    kernel.script(slow);
    std::promise<result> p;
    auto f = p.get_future();
    adapters[0]->start(test_unit_ready(7), [&p](const result& r) { p.set_value(r); });
    int fd = -1;
    short events = 0;
    ASSERT_TRUE(adapters[0]->wait_prepare(fd, events));
    EXPECT_EQ(events, POLLIN);
    // No events means that poll() timed out. The call must neither complete the command nor read
    // the descriptor, since the fake's read() would block on the gated answer.
    adapters[0]->wait_ready(0);  // the slice passed
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    if (what == hand_over::abort) adapters[0]->abort(7);
    if (what == hand_over::reset) {
        EXPECT_TRUE(adapters[0]->reset_device(0, 0));
    }
    if (what != hand_over::none) {
        // Were the descriptor still offered here, two threads could read for one answer, and the
        // later read() would wait for an answer that never comes.
        EXPECT_FALSE(adapters[0]->wait_prepare(fd, events)) << "the device's thread takes it back at once";
    }
    kernel.release();
    if (what == hand_over::none) {
        // release() has made the event descriptor readable for the gated answer, so this poll
        // returns at once.
        pollfd pfd{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
        // The earlier wait ended with wait_ready(0), so a new one is prepared before its events
        // are passed on.
        ASSERT_TRUE(adapters[0]->wait_prepare(fd, events));
        adapters[0]->wait_ready(pfd.revents);
        // A timeout of zero: the completion must have run inside wait_ready(), on this thread, and
        // not a little later on the device's.
        EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
            << "the program's thread did not take its answer in";
    }
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(int(f.get().outcome), int(K::good));
    auto calls = kernel.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].queued);
    EXPECT_EQ(calls[0].read_by_caller, what == hand_over::none);
    EXPECT_FALSE(adapters[0]->wait_prepare(fd, events)) << "nothing is left to wait for";
}

INSTANTIATE_TEST_SUITE_P(Sg, WaitOnDescriptor, testing::Values(hand_over::none, hand_over::abort, hand_over::reset),
                         [](const testing::TestParamInfo<hand_over>& i) {
                             return i.param == hand_over::none    ? std::string("CollectedByTheProgram")
                                    : i.param == hand_over::abort ? std::string("AfterAnAbort")
                                                                  : std::string("AfterAReset");
                         });

// Where a drive's transfer limit can come from, and what the user is told when a 65,000-byte block
// does not fit. A limit of 0 leaves its sysfs file out, which must count as no limit known and not
// as a limit of zero.
struct limit_case {
    const char* name;
    int reserved;            // what the driver holds before and what it grants
    bool settable;
    unsigned host_sectors;   // scsi_host max_sectors; 0: none in sysfs
    unsigned queue_kb;       // block queue max_hw_sectors_kb; 0: no block device
    unsigned own_sectors;    // the device's own max_sectors; 0: none
    const char* message;     // expected in the diagnostics; null: none at all
};

void PrintTo(const limit_case& c, std::ostream* os) { *os << c.name; }

class TransferLimit : public testing::TestWithParam<limit_case> {};

// Uses its own tree and kernel instead of SgDevice, because the limits have to be in place before
// the one discovery that checks them. The adapters are again declared after what they point to.
TEST_P(TransferLimit, IsCheckedAtDiscovery) {
    const auto& c = GetParam();
    fake_sysfs tree;
    tree.add("sg3", "1:0:4:0", 1);
    if (c.host_sectors) tree.host_limits(1, c.host_sectors, "usb-storage");
    if (c.queue_kb) tree.block_queue("1:0:4:0", "sdb", c.queue_kb);
    // Writes into the device's directory without creating it, so it has to follow add().
    if (c.own_sectors) tree.device_max_sectors("1:0:4:0", c.own_sectors);
    fake_kernel kernel;
    kernel.reserved = c.reserved;
    kernel.reserved_settable = c.settable;
    sgtest::captured_stream diag;
    sg::options opt;
    opt.sysfs_root = tree.class_dir();
    opt.dev_root = "/dev";
    opt.system = &kernel;
    opt.diagnostics = diag.get();
    adapter_list adapters;
    std::string error;
    ASSERT_TRUE(sg::build_adapters(opt, adapters, error)) << error;
    // Below 65536 the driver is asked once for a larger buffer, whether or not it will grant it; a
    // refusal shows only when the size is read back.
    if (c.reserved < 65536) {
        auto asked = kernel.set_reserved_requests();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_GE(asked[0], 65536);
    } else {
        EXPECT_TRUE(kernel.set_reserved_requests().empty()) << "a large enough buffer is left alone";
    }
    const std::string text = diag.text();
    if (c.message == nullptr) {
        EXPECT_EQ(text, "");
    } else {
        EXPECT_NE(text.find("/dev/sg3"), std::string::npos) << text;
        EXPECT_NE(text.find("65,000-byte"), std::string::npos) << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

// Sector limits count 512 bytes each: 120 sectors are 61,440 bytes, too few for 65,000, while 128
// are 65,536 and just enough. The queue limit is in KiB, so 60 is 61,440 bytes again, and 64
// sectors of the device's own are 32,768. In the last two cases the host allows far more, so the
// smallest limit decides and is the one named.
INSTANTIATE_TEST_SUITE_P(
    Sg, TransferLimit,
    testing::Values(limit_case{"DefaultReservedRaised", 32768, true, 0, 0, 0, nullptr},
                    limit_case{"LargeEnoughEverywhere", 131072, true, 1024, 512, 2048, nullptr},
                    limit_case{"ReservedStaysSmall", 32768, false, 0, 0, 0, "32,768 bytes"},
                    limit_case{"HostMaxSectors", 32768, true, 120, 0, 0, "61,440 bytes"},
                    limit_case{"HostMaxSectorsJustEnough", 32768, true, 128, 0, 0, nullptr},
                    limit_case{"BlockQueueLimit", 65536, true, 1024, 60, 0, "61,440 bytes"},
                    limit_case{"UsbDeviceMaxSectors", 65536, true, 2048, 0, 64, "32,768 bytes"}),
    support::case_name());

}  // namespace
