// CZelvik when the engine cannot start (no configuration beside the executable): the object is
// still made, members that need the engine fail with E_FAIL, reading trustCenters fails without
// ending the process, and once the configuration is back the next attempt starts the engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "common/path.h"
#include "platform/mcom/mcom.h"
#include "src/win32/zelvik/zelvik_com_impl.h"
#include "support/test_support.h"
#include "zelvik.h"

namespace {

using namespace mcom;
using velnor::zelvik::CZelvik;

TEST(ObjectWithoutEngine, FailsCleanlyAndRecoversOnceTheConfigurationIsBack) {
    testsupport::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("VELNOR_REGISTRY_DIR", (home / "registry").c_str(), 1);
    ::mkdir((home / "run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    ::unsetenv("HIN_CLIENT_INFO");
    ::mkdir((home / "bin").c_str(), 0755);
    velnor::zelvik::Zelvik::OverrideResourcePath(velnor::common::Path(home / "bin/zelvik"));

    Ptr<IZelvik> object;
    ASSERT_EQ(CreateInstance<CZelvik>(nullptr, IZelvik::kIid, object.PutVoid()), S_OK);
    Bstr text;
    EXPECT_EQ(object->get_zelvikVersion(text.Put()), S_OK);
    EXPECT_EQ(text.View(), u"Zelvik Dorvan V 4.2.25");
    EXPECT_EQ(object->get_inputDirectory(text.Put()), E_FAIL);
    EXPECT_EQ(object->put_trustCenter(Bstr(u"x").Get()), E_FAIL);
    EXPECT_EQ(object->get_session(text.Put()), E_FAIL);
    VARIANT_BOOL flag = 0;
    EXPECT_EQ(object->get_debug(&flag), E_FAIL);
    EXPECT_EQ(object->Auto(), E_FAIL);
    EXPECT_EQ(object->Send(), E_FAIL);
    EXPECT_EQ(object->Cancel(), E_FAIL);
    EXPECT_EQ(object->CloseSession(), S_OK);
    EXPECT_EQ(object->get_esr(nullptr), E_POINTER);
    Ptr<IZelvikCollection> centers;
    EXPECT_EQ(object->get_trustCenters(centers.Put()), E_FAIL);  // the process lives on
    EXPECT_FALSE(centers);

    // The configuration comes back: reading the collection starts the engine.
    const std::string fixtures = testsupport::SourcePath("tests/fixtures/config");
    testsupport::WriteFileBytes(home / "bin/zelvik.xml", testsupport::ReadFileBytes(fixtures + "/zelvik.xml"));
    testsupport::WriteFileBytes(home / "bin/zelvik.xsd", testsupport::ReadFileBytes(fixtures + "/zelvik.xsd"));
    ASSERT_EQ(object->get_trustCenters(centers.Put()), S_OK);
    int32_t count = 0;
    EXPECT_EQ(centers->get_Count(&count), S_OK);
    EXPECT_EQ(count, 3);
    // A new object now has the engine.
    Ptr<IZelvik> second;
    ASSERT_EQ(CreateInstance<CZelvik>(nullptr, IZelvik::kIid, second.PutVoid()), S_OK);
    EXPECT_EQ(second->get_inputDirectory(text.Put()), S_OK);
    EXPECT_FALSE(text.View().empty());
}

}  // namespace
