// CCHAILock: holds the engine lock for a scope. A null engine makes it a no-op.
#pragma once

#include "chai/chai_engine.h"

class CCHAILock {
  public:
    explicit CCHAILock(CCHAIEngine* engine) : m_engine(engine) {
        if (m_engine != nullptr) {
            m_engine->Lock();
        }
    }
    ~CCHAILock() {
        if (m_engine != nullptr) {
            m_engine->UnLock();
        }
    }
    CCHAILock(const CCHAILock&) = delete;
    CCHAILock& operator=(const CCHAILock&) = delete;

  private:
    CCHAIEngine* m_engine;
};
