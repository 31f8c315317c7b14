/* A C host's view of the ABI: fills a block and builds the opcode words and records it would send. */
#include <quorvantis/userexit.h>

#include <stdio.h>
#include <string.h>

/* Answers the opcode with its flag bits masked off, so that the caller can see which number
   arrived. */
static int64_t HostCallback(ExchangeBlock* block, uint32_t opcode, int64_t a, int64_t b) {
    (void)block;
    (void)a;
    (void)b;
    return (int64_t)(opcode & OpcodeNumberMask);
}

int main(void) {
    ExchangeBlock block;
    PlugInEntryRecord entry;
    int failures = 0;

    memset(&block, 0, sizeof block);
    block.hostCallback = HostCallback;
    /* The call goes through the block's function pointer, so it also checks that the callback's
       signature matches. FlagGet must be gone from the answer. */
    if (block.hostCallback(&block, FlagGet | OpParameterCount, 0, 0) != OpParameterCount) {
        ++failures;
    }
    /* The flag stands in the top bits and the number in the low ones: 0x20000000 with 27 gives
       0x2000001B. */
    if ((FlagGet | OpParameterCount) != 0x2000001Bu || (FlagSet | OpTempo) != 0x8000002Au) {
        ++failures;
    }

    memset(&entry, 0, sizeof entry);
    entry.id.number = 0x41424344u;
    memcpy(entry.id.fixed, PlugInIdFixedBytes, sizeof entry.id.fixed);
    if (entry.id.fixed[0] != 0xE6 || entry.id.fixed[11] != 0x86) {
        ++failures;
    }
    if (strcmp(QV_FEATURE_TK_DEFINE_PLG_POS, "TkDefinePlgPos") != 0 || OpcodeCount != 85 ||
        TextFieldSize != 256) {
        ++failures;
    }
    if (failures != 0) {
        printf("%d ABI checks failed\n", failures);
    }
    return failures == 0 ? 0 : 1;
}
