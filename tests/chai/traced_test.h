// A test host started with the module's entry, so that the module's trace lines arrive and are recorded.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <quorvantis/userexit.h>

#include "scripted_model.h"
#include "sim_host.h"

class TracedTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(m_host.Start(&UserExitInit), 1);
        m_host.Transcript().Clear();
    }

    // The trace lines since the last Clear, without their "UE: " prefix.
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        for (const std::string& text : m_host.Transcript().TraceTexts()) {
            out.push_back(text.rfind("UE: ", 0) == 0 ? text.substr(4) : text);
        }
        return out;
    }
    std::vector<std::string> LinesWith(const std::string& part) const {
        std::vector<std::string> out;
        for (const std::string& line : Lines()) {
            if (line.find(part) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }
    void ClearLines() { m_host.Transcript().Clear(); }

    CScriptedModel m_model;
    mutable CSimHost m_host{m_model};
};
