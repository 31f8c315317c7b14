/*
 * Turns a notice's opcode into a fixed text, looking only at the opcode number, so other bits in
 * the word do not matter. The texts are literals, which the caller must not free.
 */
#include "host_notice.h"

const char* NoticeName(uint32_t opcode) {
    switch (opcode & OpcodeNumberMask) {
        case OpCurrentPerformance:
            return "CurrentPerformance";
        case OpSelectPerformance:
            return "SelectPerformance";
        case OpPlugInCount:
            return "PlugInCount";
        case OpLoadPlugIn:
            return "LoadPlugIn";
        case OpUnloadPlugIn:
            return "UnloadPlugIn";
        case OpParameterUpdate:
            return "ParameterUpdate";
        case OpTempo:
            return "Tempo";
        case OpCurrentBank:
            return "CurrentBank";
        case OpCurrentProgram:
            return "CurrentProgram";
        default:
            return "?";
    }
}
