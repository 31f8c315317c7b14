// An input of the tests' own on a recording library, with the test host recording trace lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fake_chai.h"
#include "test_input.h"
#include "traced_test.h"

// Gives each test an input wired to a recording library, so a test can look at what the input sent
// and traced. SetUp leaves the input unbound, because tests declare their controls first and then
// call Bind. Bind clears the recorder and the trace after Initialize, so Sent and Lines show just
// what the test itself caused.
class InputTest : public TracedTest {
  protected:
    void SetUp() override {
        TracedTest::SetUp();
        m_engine.m_chai = &m_chai;
        m_device = m_chai.NewDevice(nullptr, 0);
        m_input = std::make_unique<CTestInput>();
    }
    void TearDown() override {
        // The input goes first: its destructor still deletes its timer and unregisters with the
        // library.
        m_input.reset();
        m_engine.m_chai = nullptr;
    }

    void Bind(const char* name = "In") {
        m_input->Initialize(&m_engine, m_device, CCHAIInput::kCapabilities, name, CCHAIInput::kInputOption);
        m_chai.m_recorder.Clear();
        ClearLines();
    }
    fake::Timer* RefreshTimer() { return m_chai.LastTimer(); }
    std::vector<fake::Call> Sent() { return m_chai.m_recorder.Calls(); }
    std::vector<fake::Call> Sent(const std::string& op) { return m_chai.m_recorder.CallsOf(op); }
    void Deliver(const fake::Message& message) { m_input->OnInput_Message(m_input->GetInput(), message); }

    fake::Chai m_chai;
    CTestEngine m_engine;
    fake::Device* m_device = nullptr;
    std::unique_ptr<CTestInput> m_input;
};

using Numbers = std::vector<int64_t>;
using Strings = std::vector<std::string>;
