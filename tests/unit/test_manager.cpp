// SPDX-License-Identifier: MIT
// The manager's loader and core: how SCSIMGR entries are read and shown, and
// replacing the host adapters while a back-end thread still completes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/srb_layout.h"
#include "manager/config.h"
#include "manager/manager.h"
#include "platform/clock.h"
#include "platform/device_names.h"
#include "scsi/aspi.h"
#include "tests/support/names.h"

namespace {

using kind = scsimgr::config_entry::kind;

struct entry_case {
    const char* name;
    const char* text;
    kind what;
    const char* shown;
};

void PrintTo(const entry_case& c, std::ostream* os) { *os << c.name; }

class ConfigEntry : public testing::TestWithParam<entry_case> {};

TEST_P(ConfigEntry, KindAndShownText) {
    const auto entries = scsimgr::parse_config(GetParam().text);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].what, GetParam().what);
    EXPECT_EQ(entries[0].shown, GetParam().shown);
}

// No secret may survive a mistyped scheme; control characters never reach
// the terminal raw.
const entry_case kEntries[] = {
    {"Sg", "sg", kind::sg, "\"sg\""},
    {"SgDevices", "sg:/dev/sg1,/dev/nst0", kind::sg, "\"sg:/dev/sg1,/dev/nst0\""},
    {"SgWithoutColon", "sg/dev/sg1", kind::unknown, "\"sg/dev/sg1\""},
    {"SimImage", "sim:a.tap", kind::sim, "\"sim:a.tap\""},
    {"IscsiNeverEchoed", "iscsi://u%secret@host/iqn.x", kind::iscsi, "iscsi"},
    {"UpperCaseScheme", "ISCSI://user%secret@host/iqn.x", kind::unknown, "\"ISCSI://***@host/iqn.x\""},
    {"MistypedScheme", "iscsl://user:secret@host:3260/iqn.x", kind::unknown, "\"iscsl://***@host:3260/iqn.x\""},
    {"LeadingBlank", " iscsi://user%secret@host/iqn.x", kind::unknown, "\" iscsi://***@host/iqn.x\""},
    {"NoScheme", "user:secret@host", kind::unknown, "\"***@host\""},
    {"AtInPassword", "iscsi:/u%se@cret@host/iqn", kind::unknown, "\"***@host/iqn\""},
    {"AtWithoutCredentials", "host@place", kind::unknown, "\"host@place\""},
    {"ControlCharacters", "sgx\x1b[2J\x7f", kind::unknown, "\"sgx\\x1B[2J\\x7F\""},
    {"Empty", "", kind::empty, "\"\""},
};

INSTANTIATE_TEST_SUITE_P(Manager, ConfigEntry, testing::ValuesIn(kEntries),
                         support::case_name());

TEST(ConfigText, EntriesSplitAtSemicolons) {
    const auto entries = scsimgr::parse_config("sg;sim:a.tap;;x;sg:/dev/sg1,/dev/sg3");
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].what, kind::sg);
    EXPECT_EQ(entries[0].argument, "");
    EXPECT_EQ(entries[1].argument, "a.tap");
    EXPECT_EQ(entries[2].what, kind::empty);
    EXPECT_EQ(entries[3].what, kind::unknown);
    EXPECT_EQ(entries[4].argument, ":/dev/sg1,/dev/sg3");
}

// Names a back-end registered for a configuration that then fails would
// point the program's --drive at an adapter that does not exist.
TEST(ConfigText, FailedLoadLeavesNoDeviceNames) {
    platform::device_names_add({0, 1, 0, "/dev/sg1", "2:0:1:0", ""});
    scsimgr::adapter_list list;
    std::string error;
    EXPECT_FALSE(scsimgr::load("sim:" S2T_SOURCE_DIR "/demo/demo.tap;x", list, error));
    EXPECT_TRUE(platform::device_names_all().empty());
}

// An empty path in "sg:" (nothing behind the colon, a doubled comma) is
// refused, never read as every device; before sysfs is read, so on any machine.
TEST(ConfigText, SgWithAnEmptyPathIsRefused) {
    for (const char* text : {"sg:", "sg:/dev/sg1,,/dev/sg2"}) {
        scsimgr::adapter_list list;
        std::string error;
        EXPECT_FALSE(scsimgr::load(text, list, error));
        EXPECT_EQ(error, std::string("entry 0 (\"") + text +
                             "\"): empty device path (expected sg:/dev/sgN[,/dev/sgN...])");
        EXPECT_TRUE(list.empty());
    }
}

TEST(ConfigText, LoadNamesTheEntryFromZeroWithoutSecrets) {
    scsimgr::adapter_list list;
    std::string error;
    EXPECT_FALSE(scsimgr::load("sim:" S2T_SOURCE_DIR "/demo/demo.tap;iscsl://admin:hunter2@h/iqn", list, error));
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    EXPECT_EQ(error.rfind("entry 1 (\"iscsl://***@h/iqn\"): unknown host adapter kind", 0), 0u) << error;
}

// An adapter whose destruction completes the command it still holds from a
// thread of its own, as a back-end's worker does when it is stopped.
class finishing_adapter : public scsimgr::host_adapter {
public:
    ~finishing_adapter() override {
        std::thread worker([this] {
            scsimgr::result r;
            r.outcome = scsimgr::result::kind::failed;
            if (done_) done_(r);
            std::lock_guard<std::mutex> g(m_);
            finished_ = true;
            cv_.notify_all();
        });
        std::unique_lock<std::mutex> g(m_);
        completed_in_time = cv_.wait_for(g, std::chrono::seconds(5), [this] { return finished_; });
        g.unlock();
        // A worker blocked on the manager's lock is left behind rather than
        // hanging the test; it finishes once the lock is free.
        if (completed_in_time) worker.join();
        else worker.detach();
    }
    std::string identifier() const override { return "FINISHING"; }
    int device_type(std::uint8_t, std::uint8_t) override { return 1; }
    void start(const scsimgr::command&, scsimgr::completion done) override { done_ = std::move(done); }
    void abort(std::uint64_t) override {}
    bool reset_device(std::uint8_t, std::uint8_t) override { return true; }

    static inline bool completed_in_time = false;

private:
    scsimgr::completion done_;
    std::mutex m_;
    std::condition_variable cv_;
    bool finished_ = false;
};

TEST(ManagerCore, OldAdaptersAreStoppedOutsideTheLock) {
    scsimgr::adapter_list list;
    list.push_back(std::make_unique<finishing_adapter>());
    scsimgr::install_adapters(std::move(list));
    aspi_reset_state();
    ASSERT_EQ(aspi_open(), 1);
    // A clock far ahead: the READ is given up at its first poll and stays
    // with the adapter, unfinished.
    std::int64_t t = 0;
    platform::clock_set_source([&t] { return t += 1000; });
    std::uint8_t data[16];
    clear_request();
    EXPECT_EQ(scsi_command(request_block(), 0x08, 0, srb::kFlagDataIn, 0, data, sizeof data), -1);
    EXPECT_EQ(request_status(request_block()), srb::kAborted);
    scsimgr::install_adapters({});
    EXPECT_TRUE(finishing_adapter::completed_in_time);
    platform::clock_set_source({});
    scsimgr::shutdown();
    aspi_reset_state();
}

}  // namespace
