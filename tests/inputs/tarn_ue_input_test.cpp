// The route of host-bound inputs to the host: a feature question through the user exit object.
#include <gtest/gtest.h>

#include <cstring>

#include "host/chai_user_exit.h"
#include "inputs/tarn_ue_input.h"
#include "traced_test.h"

namespace {

// Checks that a feature question asked through the user exit arrives at the host as one request
// and that the host's answer comes back.
TEST_F(TracedTest, FeatureQuestionsGoToTheHostThroughTheUserExit) {
    // The handler answers 1 for exactly this track and token, so a record garbled on the way would
    // give 0.
    m_model.SetHandler(OpQueryFeature, [](const CHostRequest& request) -> int64_t {
        const auto* record = request.As<FeatureRecord>();
        return record->track == 2 && std::strcmp(record->token, "banks") == 0 ? 1 : 0;
    });
    auto* userExit = static_cast<CCHAIUserExit*>(static_cast<CUserExit*>(m_host.Block().userExit));
    FeatureRecord record{};
    record.track = 2;
    record.position = -1;
    std::strcpy(record.token, "banks");
    EXPECT_EQ(CTarnUEInput::QueryFeature(userExit, record.track, record.position, record.token), 1);
    auto requests = m_host.Transcript().Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The handler is registered under the plain opcode, but the request carries FlagGet as well.
    EXPECT_EQ(requests[0].opcode, FlagGet | OpQueryFeature);

    // Cleared so that the check below covers the null user exit alone: it gives 0 without calling
    // the host.
    m_host.Transcript().Clear();
    EXPECT_EQ(CTarnUEInput::QueryFeature(nullptr, record.track, record.position, record.token), 0);
    EXPECT_TRUE(m_host.Transcript().Calls().empty());
}

}  // namespace
