// SPDX-License-Identifier: MIT
// Enumeration of SCSI generic devices from sysfs and their mapping onto
// host adapters and target IDs 0-7.
#include <gtest/gtest.h>

#include <map>

#include "sg_fakes.h"
#include "tests/support/names.h"

using namespace scsimgr::sg;
using sgtest::fake_sysfs;

namespace {

struct fake_device {
    const char* sg;
    const char* address;
    int type;
};

struct expected_adapter {
    unsigned host, channel;
    std::map<int, std::string> targets;  // program target ID -> sg name
    std::vector<std::string> unreachable;
};

struct mapping_case {
    const char* name;
    std::vector<fake_device> devices;
    std::vector<expected_adapter> adapters;
};

constexpr int kTape = 1, kDisk = 0, kCdrom = 5, kController = 0x0C;

std::vector<std::string> names(const std::vector<device_info>& v) {
    std::vector<std::string> out;
    for (auto& d : v) out.push_back(d.name);
    return out;
}

void PrintTo(const mapping_case& c, std::ostream* os) { *os << c.name; }

class Mapping : public testing::TestWithParam<mapping_case> {};

TEST_P(Mapping, AssignsAdaptersAndTargets) {
    fake_sysfs tree;
    for (auto& d : GetParam().devices) tree.add(d.sg, d.address, d.type);
    std::vector<device_info> found;
    std::string error;
    ASSERT_TRUE(scan_sysfs(tree.class_dir(), found, error)) << error;
    ASSERT_EQ(found.size(), GetParam().devices.size());

    auto plans = plan_adapters(found);
    const auto& want = GetParam().adapters;
    ASSERT_EQ(plans.size(), want.size());
    for (std::size_t a = 0; a < want.size(); ++a) {
        SCOPED_TRACE("adapter " + std::to_string(a));
        EXPECT_EQ(plans[a].host, want[a].host);
        EXPECT_EQ(plans[a].channel, want[a].channel);
        std::map<int, std::string> got;
        for (int t = 0; t < 8; ++t)
            if (plans[a].slot[t] >= 0) got[t] = plans[a].devices[std::size_t(plans[a].slot[t])].name;
        EXPECT_EQ(got, want[a].targets);
        EXPECT_EQ(names(plans[a].unreachable), want[a].unreachable);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sysfs, Mapping,
    testing::Values(
        // Host numbers sort as numbers (10 after 2); each channel is an adapter
        // of its own; IDs 0-7 at LUN 0 keep their ID, other device types too.
        mapping_case{"HostsAndChannels",
                     {{"sg0", "10:0:0:0", kTape},
                      {"sg1", "2:0:1:0", kTape},
                      {"sg2", "0:0:5:0", kDisk},
                      {"sg3", "0:0:3:0", kTape},
                      {"sg4", "2:1:0:0", kTape}},
                     {{0, 0, {{3, "sg3"}, {5, "sg2"}}, {}},
                      {2, 0, {{1, "sg1"}}, {}},
                      {2, 1, {{0, "sg4"}}, {}},
                      {10, 0, {{0, "sg0"}}, {}}}},
        // An iSCSI target: the controller at LUN 0 keeps ID 0, the tape LUNs
        // follow on the free IDs in LUN order.
        mapping_case{"LunsAboveZero",
                     {{"sg5", "3:0:0:2", kTape}, {"sg3", "3:0:0:0", kController}, {"sg4", "3:0:0:1", kTape}},
                     {{3, 0, {{0, "sg3"}, {1, "sg4"}, {2, "sg5"}}, {}}}},
        // SAS: IDs above 7; tapes take the free IDs before other devices do.
        mapping_case{"IdsAboveSevenTapesFirst",
                     {{"sg0", "4:0:9:0", kDisk},
                      {"sg1", "4:0:12:0", kTape},
                      {"sg2", "4:0:2:0", kDisk},
                      {"sg3", "4:0:8:0", kTape},
                      {"sg4", "4:0:0:1", kCdrom}},
                     {{4, 0, {{0, "sg3"}, {1, "sg1"}, {2, "sg2"}, {3, "sg4"}, {4, "sg0"}}, {}}}},
        // Eight disks fill IDs 0-7: the tape at ID 9 takes the highest ID held
        // by a disk, that disk becomes unreachable.
        mapping_case{"TapeDisplacesDiskOnFullBus",
                     {{"sg0", "5:0:0:0", kDisk}, {"sg1", "5:0:1:0", kDisk}, {"sg2", "5:0:2:0", kDisk},
                      {"sg3", "5:0:3:0", kDisk}, {"sg4", "5:0:4:0", kDisk}, {"sg5", "5:0:5:0", kTape},
                      {"sg6", "5:0:6:0", kDisk}, {"sg7", "5:0:7:0", kDisk}, {"sg8", "5:0:9:0", kTape},
                      {"sg9", "5:0:10:0", kDisk}},
                     {{5, 0,
                       {{0, "sg0"}, {1, "sg1"}, {2, "sg2"}, {3, "sg3"}, {4, "sg4"}, {5, "sg5"}, {6, "sg6"},
                        {7, "sg8"}},
                       {"sg7", "sg9"}}}},
        // Nine tapes on one bus: the last in (ID, LUN) order is left out.
        mapping_case{"NineTapes",
                     {{"sg0", "6:0:0:0", kTape}, {"sg1", "6:0:1:0", kTape}, {"sg2", "6:0:2:0", kTape},
                      {"sg3", "6:0:3:0", kTape}, {"sg4", "6:0:4:0", kTape}, {"sg5", "6:0:5:0", kTape},
                      {"sg6", "6:0:6:0", kTape}, {"sg7", "6:0:7:0", kTape}, {"sg8", "6:0:0:1", kTape}},
                     {{6, 0,
                       {{0, "sg0"}, {1, "sg1"}, {2, "sg2"}, {3, "sg3"}, {4, "sg4"}, {5, "sg5"}, {6, "sg6"},
                        {7, "sg7"}},
                       {"sg8"}}}}),
    support::case_name());

TEST(Sysfs, ReadsAddressTypeNamesAndSkipsBrokenEntries) {
    fake_sysfs tree;
    tree.add("sg1", "7:0:4:18446744073709551615", kTape, "HP", "Ultrium 5-SCSI");
    tree.add("sg2", "7:0:5:0", -1);
    tree.add_broken("sg3", "");            // no device link at all
    tree.add_broken("sg4", "not-an-address");
    tree.add_broken("sg5", "1:2:3");
    std::vector<device_info> found;
    std::string error;
    ASSERT_TRUE(scan_sysfs(tree.class_dir(), found, error)) << error;
    ASSERT_EQ(names(found), (std::vector<std::string>{"sg1", "sg2"}));
    EXPECT_EQ(found[0].host, 7u);
    EXPECT_EQ(found[0].id, 4u);
    EXPECT_EQ(found[0].lun, 18446744073709551615ull);
    EXPECT_EQ(found[0].type, kTape);
    EXPECT_EQ(found[0].vendor, "HP");
    EXPECT_EQ(found[0].model, "Ultrium 5-SCSI");
    EXPECT_EQ(found[1].type, -1);
}

TEST(Sysfs, MissingClassDirectoryMeansNoManager) {
    fake_sysfs tree;
    sgtest::fake_kernel kernel;
    options opt;
    opt.sysfs_root = tree.root() + "/no-such-dir";
    opt.system = &kernel;
    scsimgr::adapter_list out;
    std::string error;
    EXPECT_FALSE(build_adapters(opt, out, error));
    EXPECT_NE(error.find(opt.sysfs_root), std::string::npos) << error;
    EXPECT_NE(error.find("modprobe sg"), std::string::npos) << error;
    EXPECT_TRUE(out.empty());
}

TEST(Sysfs, EmptyClassDirectoryGivesNoAdapters) {
    fake_sysfs tree;
    sgtest::fake_kernel kernel;
    options opt;
    opt.sysfs_root = tree.class_dir();
    opt.system = &kernel;
    scsimgr::adapter_list out;
    std::string error;
    EXPECT_TRUE(build_adapters(opt, out, error)) << error;
    EXPECT_TRUE(out.empty());
}

// The adapters the manager sees: device types through the program's target
// IDs, LUN 0 only; tape drives opened at discovery, other devices not; an
// unreachable tape drive named on the error stream.
TEST(Sysfs, AdaptersAnswerDeviceTypesAtMappedTargets) {
    fake_sysfs tree;
    tree.add("sg0", "3:0:0:0", kController);
    tree.add("sg1", "3:0:0:1", kTape);
    tree.add("sg2", "0:0:2:0", kCdrom);
    for (int id = 0; id < 8; ++id) tree.add("sg1" + std::to_string(id), "8:0:" + std::to_string(id) + ":0", kTape);
    tree.add("sg20", "8:0:8:0", kTape, "IBM", "ULT3580-TD8");
    tree.host_limits(3, 2048, "iscsi_tcp");
    sgtest::fake_kernel kernel;
    sgtest::captured_stream diag;
    options opt;
    opt.sysfs_root = tree.class_dir();
    opt.dev_root = "/fake/dev";
    opt.system = &kernel;
    opt.diagnostics = diag.get();
    scsimgr::adapter_list out;
    std::string error;
    ASSERT_TRUE(build_adapters(opt, out, error)) << error;
    ASSERT_EQ(out.size(), 3u);

    EXPECT_EQ(out[0]->device_type(2, 0), kCdrom);
    EXPECT_EQ(out[0]->device_type(0, 0), -1);
    EXPECT_EQ(out[1]->device_type(0, 0), kController);
    EXPECT_EQ(out[1]->device_type(1, 0), kTape);
    EXPECT_EQ(out[1]->device_type(1, 1), -1) << "the program's LUN is always 0";
    EXPECT_EQ(out[1]->device_type(2, 0), -1);
    EXPECT_EQ(out[1]->identifier(), "sg 3:0 iscsi_tcp");
    EXPECT_LE(out[2]->identifier().size(), 16u);

    std::vector<std::string> opened;
    for (auto& o : kernel.opens()) opened.push_back(o.first);
    EXPECT_EQ(std::count(opened.begin(), opened.end(), "/fake/dev/sg1"), 1);
    EXPECT_EQ(std::count(opened.begin(), opened.end(), "/fake/dev/sg0"), 0) << "only tape drives are opened early";
    EXPECT_EQ(std::count(opened.begin(), opened.end(), "/fake/dev/sg2"), 0);
    EXPECT_EQ(std::count(opened.begin(), opened.end(), "/fake/dev/sg20"), 0);

    const std::string text = diag.text();
    EXPECT_NE(text.find("/fake/dev/sg20"), std::string::npos) << text;
    EXPECT_NE(text.find("8:0:8:0"), std::string::npos) << text;
    EXPECT_NE(text.find("not reachable"), std::string::npos) << text;
}

}  // namespace
