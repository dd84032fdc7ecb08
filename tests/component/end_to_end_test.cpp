// The component as a person installs and uses it: vrexregsvr registers the built library in a
// private hive, a separate client program uses it through activation alone, vrexregsvr -u
// removes it again, and the client then finds no class.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "VrexLog.h"
#include "component_support.h"
#include "testlib/hive_fixture.h"

namespace {

using vrex_component::RunProgram;

class EndToEndTest : public vrex_test::HiveTest {};

TEST_F(EndToEndTest, RegisterUseUnregister) {
    const std::string library = vrex_component::RealPath(VREXLOG_LIBRARY);
    const std::string logRoot = dir_.File("data");
    ASSERT_EQ(::mkdir(logRoot.c_str(), 0755), 0);
    ASSERT_TRUE(vrex_test::WriteText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvale SW\\VREX6\\Folders",
                                     "CommonAppDataRoot", logRoot));

    auto registered = RunProgram(VREXREGSVR, {"-s", library});
    ASSERT_EQ(registered.status, 0) << registered.output;

    auto client = RunProgram(VREXLOG_CLIENT, {library, logRoot});
    EXPECT_EQ(client.status, 0) << client.output;
    EXPECT_TRUE(vrex_test::PathExists(logRoot + "/VrexLog")) << "the component made its folder";

    auto unregistered = RunProgram(VREXREGSVR, {"-u", "-s", library});
    ASSERT_EQ(unregistered.status, 0) << unregistered.output;
    EXPECT_FALSE(
        vrex_test::KeyExists(HKEY_CLASSES_ROOT, "CLSID\\" + vrex_test::GuidText(CLSID_VrexLog)));

    auto after = RunProgram(VREXLOG_CLIENT, {library, logRoot});
    EXPECT_EQ(after.status, 3) << after.output;
}

}  // namespace
