// A host model set up by a test: every request answers 0 and leaves its record alone, unless the test gave
// the opcode an answer of its own.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string>

#include "host_model.h"

class CScriptedModel : public CHostModel {
  public:
    using Handler = std::function<int64_t(const CHostRequest&)>;

    // The opcode number answers `result`.
    void SetResult(uint32_t number, int64_t result);
    // A text opcode (ProductName, ProductDescription, SerialNumber, EngineName) writes `text` and answers 1.
    void SetText(uint32_t number, std::string text);
    // The opcode number is answered by `handler`, which may fill the record and may call into the module.
    void SetHandler(uint32_t number, Handler handler);
    // Back to the default for the opcode number.
    void Reset(uint32_t number);

    int64_t Answer(const CHostRequest& request) override;

  private:
    std::mutex m_mutex;  // guards the table only; handlers run outside it
    std::array<Handler, OpcodeCount> m_handlers;
};
