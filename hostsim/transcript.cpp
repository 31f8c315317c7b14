/*
 * Collects requests and notices in two lists behind one lock and hands readers copies. The
 * filtered views work on such a copy after the lock is released, so adding threads wait only while
 * it is made.
 */
#include "transcript.h"

void CTranscript::Add(CHostCall call) {
    // Tested before the lock, so switched-off recording costs one atomic load; a call already past
    // this test is still kept.
    if (!IsRecording()) {
        return;
    }
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
}

void CTranscript::AddNotice(const CSentNotice& notice) {
    std::lock_guard lock(m_mutex);
    m_notices.push_back(notice);
}

void CTranscript::Clear() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
    m_notices.clear();
}

std::vector<CSentNotice> CTranscript::Notices() const {
    std::lock_guard lock(m_mutex);
    return m_notices;
}

std::vector<CHostCall> CTranscript::Calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<CHostCall> CTranscript::Requests() const {
    std::vector<CHostCall> requests;
    for (CHostCall& call : Calls()) {
        if (call.Number() != OpTrace) {
            // Moves out of the temporary copy from Calls(), so m_calls stays intact.
            requests.push_back(std::move(call));
        }
    }
    return requests;
}

// A call that holds no TraceRecord yields mask 0 and an empty text.
CTraceLine CTranscript::LineOf(const CHostCall& call) {
    CTraceLine line;
    line.thread = call.thread;
    if (const TraceRecord* record = std::get_if<TraceRecord>(&call.record)) {
        line.mask = record->mask;
        line.text = std::string(FieldText(record->text));
    }
    return line;
}

std::vector<CTraceLine> CTranscript::TraceLines() const {
    std::vector<CTraceLine> lines;
    for (const CHostCall& call : Calls()) {
        if (call.Number() == OpTrace) {
            lines.push_back(LineOf(call));
        }
    }
    return lines;
}

std::vector<std::string> CTranscript::TraceTexts() const {
    std::vector<std::string> texts;
    for (CTraceLine& line : TraceLines()) {
        texts.push_back(std::move(line.text));
    }
    return texts;
}
