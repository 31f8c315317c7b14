// The module loaded from its file: entry, block, dispatch and unload as a host sees them.
#include <gtest/gtest.h>

#include "module_file.h"
#include "scripted_model.h"
#include "sim_host.h"

namespace {

class ModuleFileTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(m_module.IsLoaded()) << m_module.Error(); }

    CModuleFile m_module{QV_MODULE_PATH};
    CScriptedModel m_model;
};

TEST_F(ModuleFileTest, NullBlockIsRefused) {
    EXPECT_EQ(m_module.Entry()(nullptr), 0);
}

TEST_F(ModuleFileTest, StartAsksVersionOnceAndFillsTheBlock) {
    CSimHost host(m_model);
    int64_t hostData = host.Block().hostData;
    ASSERT_EQ(host.Start(m_module.Entry()), 1);
    EXPECT_NE(host.Block().dispatch, nullptr);
    EXPECT_NE(host.Block().userExit, nullptr);
    EXPECT_EQ(host.Block().hostData, hostData);
    auto calls = host.Transcript().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].opcode, 1u);
    EXPECT_EQ(calls[0].a, 0);
}

}  // namespace
