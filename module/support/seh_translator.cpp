#include "support/seh_translator.h"

#include <cstring>

#include "base/trace.h"
#include "support/seh_describe.h"
#include "support/seh_exception.h"

namespace {

thread_local SEHStaging t_staging;

void StageRecords(const platform::FaultRecord* source, SEHStaging& staging) {
    size_t count = 0;
    for (; source != nullptr && count < kSEHStagedRecords; source = source->ExceptionRecord, ++count) {
        staging.records[count] = *source;
        staging.records[count].ExceptionRecord = nullptr;
        if (count > 0) {
            staging.records[count - 1].ExceptionRecord = &staging.records[count];
        }
    }
}

// One trace call per line: the channel cuts a line after a little over 250 characters, and the register dump
// is longer than that. The lines together are the report.
void TraceReport(const char* description) {
    const char* line = description;
    for (const char* end = std::strchr(line, '\n'); end != nullptr; end = std::strchr(line, '\n')) {
        TraceMessage(kTraceFault, "%.*s", static_cast<int>(end - line + 1), line);
        line = end + 1;
    }
    TraceMessage(kTraceFault, "%s, pass on as CSEHException...\n", line);
}

}  // namespace

SEHStaging& SEHThreadStaging() {
    return t_staging;
}

void SEHTranslator(uint32_t code, platform::FaultPointers* pointers) {
    SEHStaging& staging = t_staging;
    // A fault that comes without its record or context is not described with the previous fault's.
    std::memset(&staging, 0, sizeof staging);
    if (pointers != nullptr) {
        if (pointers->ExceptionRecord != nullptr) {
            StageRecords(pointers->ExceptionRecord, staging);
        } else {
            TraceMessage(kTraceFaultNoRecord, "Exception without ExceptionRecord! OUCH!\n");
        }
        if (pointers->ContextRecord != nullptr) {
            staging.context = *pointers->ContextRecord;
        } else {
            TraceMessage(kTraceFaultNoRecord, "Exception without ContextRecord! OUCH!\n");
        }
    }
    TraceReport(DescribeException("Exception", &staging.records[0], &staging.context, true));
    throw CSEHException(code, &staging.records[0], &staging.context, "");
}
