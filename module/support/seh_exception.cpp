/*
 * Fills the exception with its own copies of the fault's code, record and registers, so that it
 * can be read after the fault's memory is gone.
 */
#include "support/seh_exception.h"

CSEHException::CSEHException(uint32_t code, const platform::FaultRecord* record,
                             const platform::FaultContext* context, const char* /*text*/)
    : m_code(code), m_record{}, m_context{}, m_stackText{} {
    if (record != nullptr) {
        m_record = *record;
        m_record.ExceptionRecord = nullptr;
    }
    if (context != nullptr) {
        m_context = *context;
    }
}

// Going through the main constructor keeps its rules for copies too.
CSEHException::CSEHException(const CSEHException& other)
    : CSEHException(other.m_code, &other.m_record, &other.m_context, nullptr) {}

CSEHException& CSEHException::operator=(const CSEHException& other) {
    m_code = other.m_code;
    m_record = other.m_record;
    m_record.ExceptionRecord = nullptr;
    m_context = other.m_context;
    m_stackText[0] = '\0';
    return *this;
}
