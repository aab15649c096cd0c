// SPDX-License-Identifier: MIT
// Enumeration of SCSI generic devices from sysfs and their mapping onto
// host adapters and target IDs 0-7.
#include <gtest/gtest.h>

#include <map>

#include "platform/device_names.h"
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

// --- Devices named in the entry ("sg:PATH[,PATH...]") and the names
// registered for the program.

constexpr int kChanger = 8;

std::string text(const platform::device_names& d) {
    return std::to_string(d.adapter) + "/" + std::to_string(d.target) + "/" + std::to_string(d.lun) + " " + d.node +
           " " + d.address + " " + (d.tape_node.empty() ? "-" : d.tape_node);
}

std::vector<std::string> registered() {
    std::vector<std::string> out;
    for (const auto& d : platform::device_names_all()) out.push_back(text(d));
    return out;
}

// A bus as sysfs and /dev show it: a disk, two tape drives (the second's
// st nodes in the older sysfs layout) and a changer, plus nodes that name
// no usable device.
class Named : public testing::Test {
protected:
    void SetUp() override {
        platform::device_names_clear();
        tree.add("sg0", "0:0:0:0", kDisk);
        tree.add("sg1", "2:0:1:0", kTape);
        tree.tape("2:0:1:0", 0);
        tree.add("sg3", "2:0:3:0", kChanger);
        tree.add("sg4", "2:0:4:0", kTape);
        tree.tape("2:0:4:0", 1, true);
        for (unsigned n : {0u, 1u, 3u, 4u}) kernel.char_node("/dev/sg" + std::to_string(n), 21, n);
        kernel.char_node("/dev/sg7", 21, 7);
        kernel.char_node("/dev/st0", 9, 0);
        kernel.char_node("/dev/nst0", 9, 128);
        kernel.char_node("/dev/nst1a", 9, 128 | 3 << 5 | 1);  // no-rewind, mode 3, drive 1
        kernel.char_node("/dev/st5", 9, 5);
        kernel.char_node("/dev/null", 1, 3);
        kernel.plain_file("/home/user/sg1");
        opt.sysfs_root = tree.class_dir();
        opt.dev_root = "/dev";
        opt.system = &kernel;
        opt.diagnostics = diag.get();
    }
    void TearDown() override { platform::device_names_clear(); }

    std::vector<std::string> opened() {
        std::vector<std::string> out;
        for (auto& o : kernel.opens()) out.push_back(o.first);
        return out;
    }

    fake_sysfs tree;
    sgtest::fake_kernel kernel;
    sgtest::captured_stream diag;
    options opt;
};

struct named_case {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::string> kept;  // sg names, in address order
    std::string error;              // when refused
    std::string no_access = "";     // a node whose access check fails with EACCES
};

void PrintTo(const named_case& c, std::ostream* os) { *os << c.name; }

class NamedSelect : public Named, public testing::WithParamInterface<named_case> {};

TEST_P(NamedSelect, KeepsTheNamedDevicesOrRefusesWithTheCause) {
    const named_case& c = GetParam();
    if (!c.no_access.empty()) kernel.access_errno[c.no_access] = EACCES;
    std::vector<device_info> found;
    std::string error;
    ASSERT_TRUE(scan_sysfs(tree.class_dir(), found, error)) << error;
    const bool ok = select_devices(c.paths, kernel, "/dev", found, error);
    if (c.error.empty()) {
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(names(found), c.kept);
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.error);
    }
}

const std::string kGroupHint = " (add your user to group \"tape\" and log in again, or run as root)";

INSTANTIATE_TEST_SUITE_P(
    Sysfs, NamedSelect,
    testing::Values(
        named_case{"OneNode", {"/dev/sg1"}, {"sg1"}, ""},
        named_case{"DriveAndChangerInAddressOrder", {"/dev/sg3", "/dev/sg1"}, {"sg1", "sg3"}, ""},
        named_case{"NoRewindTapeNode", {"/dev/nst0"}, {"sg1"}, ""},
        named_case{"RewindingTapeNode", {"/dev/st0"}, {"sg1"}, ""},
        named_case{"TapeNodeOfAModeOlderSysfs", {"/dev/nst1a"}, {"sg4"}, ""},
        named_case{"OneDriveNamedTwice", {"/dev/sg1", "/dev/nst0"}, {"sg1"}, ""},
        named_case{"Missing", {"/dev/sg1", "/dev/sg9"}, {}, "/dev/sg9: not found"},
        named_case{"PlainFile",
                   {"/home/user/sg1"},
                   {},
                   "/home/user/sg1: not a character device (expected a SCSI generic device such as /dev/sg1)"},
        named_case{"OtherCharacterDevice",
                   {"/dev/null"},
                   {},
                   "/dev/null: not a SCSI generic device (its major number is 1; SCSI generic devices have 21)"},
        named_case{"StaleNode", {"/dev/sg7"}, {}, "/dev/sg7: sg7 is not among the kernel's SCSI generic devices"},
        named_case{"TapeWithoutSg",
                   {"/dev/st5"},
                   {},
                   "/dev/st5: tape drive st5 has no SCSI generic device (try: modprobe sg)"},
        named_case{"NoPermission", {"/dev/sg1"}, {}, "/dev/sg1: permission denied" + kGroupHint, "/dev/sg1"},
        named_case{"NoPermissionOnTheTapesSgNode",
                   {"/dev/nst0"},
                   {},
                   "/dev/nst0: permission denied on /dev/sg1" + kGroupHint,
                   "/dev/sg1"}),
    support::case_name());

// A named device keeps the ID it would have had, only it is opened, and its
// names are registered under the adapter numbers of the whole list: here
// as two entries, "sg:/dev/sg0;sg:/dev/nst1a".
TEST_F(Named, ScanLimitedToTheNamedDevices) {
    scsimgr::adapter_list out;
    std::string error;
    opt.devices = {"/dev/sg0"};
    ASSERT_TRUE(build_adapters(opt, out, error)) << error;
    opt.devices = {"/dev/nst1a"};
    ASSERT_TRUE(build_adapters(opt, out, error)) << error;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->device_type(0, 0), kDisk);
    EXPECT_EQ(out[1]->device_type(4, 0), kTape);
    EXPECT_EQ(out[1]->device_type(1, 0), -1) << "sg1 was not named";
    EXPECT_EQ(opened(), (std::vector<std::string>{"/dev/sg4"}));
    EXPECT_EQ(registered(), (std::vector<std::string>{"0/0/0 /dev/sg0 0:0:0:0 -", "1/4/0 /dev/sg4 2:0:4:0 /dev/nst1"}));
}

TEST_F(Named, RefusedDeviceBuildsAndRegistersNothing) {
    scsimgr::adapter_list out;
    std::string error;
    opt.devices = {"/dev/sg1", "/dev/sg7"};
    EXPECT_FALSE(build_adapters(opt, out, error));
    EXPECT_EQ(error.rfind("/dev/sg7: ", 0), 0u) << error;
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(registered().empty());
}

// A path that is no device node is told as such even where the SCSI generic
// driver is not loaded, which would otherwise be all the user hears.
TEST_F(Named, PathRefusedBeforeSysfsIsRead) {
    opt.sysfs_root = tree.root() + "/no-such-dir";
    scsimgr::adapter_list out;
    std::string error;
    opt.devices = {"/dev/null"};
    EXPECT_FALSE(build_adapters(opt, out, error));
    EXPECT_EQ(error.rfind("/dev/null: not a SCSI generic device", 0), 0u) << error;
    opt.devices = {"/dev/nst0"};
    EXPECT_FALSE(build_adapters(opt, out, error));
    EXPECT_NE(error.find("modprobe sg"), std::string::npos) << error;
}

// Every device has its node and address; a tape drive the st driver has
// also its no-rewind node, from either sysfs layout.
TEST_F(Named, EveryDeviceRegistersItsNames) {
    scsimgr::adapter_list out;
    std::string error;
    ASSERT_TRUE(build_adapters(opt, out, error)) << error;
    EXPECT_EQ(registered(), (std::vector<std::string>{"0/0/0 /dev/sg0 0:0:0:0 -", "1/1/0 /dev/sg1 2:0:1:0 /dev/nst0",
                                                      "1/3/0 /dev/sg3 2:0:3:0 -", "1/4/0 /dev/sg4 2:0:4:0 /dev/nst1"}));
    ASSERT_TRUE(platform::device_names_at(1, 4).has_value());
    EXPECT_EQ(platform::device_names_at(1, 4)->node, "/dev/sg4");
    EXPECT_FALSE(platform::device_names_at(1, 2).has_value());
}

// A device the program reaches at another ID than its own registers under
// the program's ID, with the kernel's address as it is.
TEST_F(Named, MappedDeviceRegistersUnderTheProgramsTarget) {
    tree.add("sg9", "3:0:12:1", kTape);
    scsimgr::adapter_list out;
    std::string error;
    ASSERT_TRUE(build_adapters(opt, out, error)) << error;
    ASSERT_TRUE(platform::device_names_at(2, 0).has_value());
    EXPECT_EQ(text(*platform::device_names_at(2, 0)), "2/0/0 /dev/sg9 3:0:12:1 -");
}
