// quorvantis-host: a host in miniature. Loads the module from its file as a host does, starts it, answers it
// from a host model (the demo model or a JSON file), carries out its orders and reports them with the
// host's notices, and lets a person or a script move the host with commands on standard input. Stops at the
// end of the input, on "quit", or on SIGINT or SIGTERM, and then unloads the module.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "chai/endpoint.h"
#include "command_shell.h"
#include "demo_model.h"
#include "host_os.h"
#include "host_records.h"
#include "model_json.h"
#include "module_file.h"
#include "output_queue.h"
#include "sim_host.h"
#include "sim_model.h"

namespace {

// Ends with the heading for the commands because ParseOptions prints CCommandShell::Help()
// directly after it.
const char kUsage[] =
    "usage: quorvantis-host [options] [MODULE]\n"
    "\n"
    "Loads the user exit MODULE (default: where the build puts it, ../lib/libQuorvantis.so beside this\n"
    "program, Quorvantis.dll on Windows), starts it and runs\n"
    "as its host until the commands end.\n"
    "\n"
    "  --model FILE.json      the host model (default: the built-in demo model); format in README.md\n"
    "  --dump-model           print the model as JSON and stop, without loading the module\n"
    "  --report MODE          how orders of the module are reported back: posted (default: from the\n"
    "                         host's main thread, as a GUI host does) or immediate (at once, from inside\n"
    "                         the module's own call)\n"
    "  --trace-mask MASK      print the module's trace lines whose level shares a bit with MASK\n"
    "                         (e.g. 0x2000 for every operation), all or none; default 0x1, the\n"
    "                         fault reports only\n"
    "  --osc ADDRESS:PORT     where the network library's OSC transport listens (default: CHAI_OSC when\n"
    "                         set, else what the library chooses as in a real host: its settings file,\n"
    "                         else 127.0.0.1:9000, and then a failure is reported and the host runs on);\n"
    "                         port 0 picks a free one; none for no endpoint. Prints \"osc: listening on\n"
    "                         ADDRESS:PORT\" once it is open. Beyond loopback the library needs\n"
    "                         CHAI_OSC_TOKEN and refuses without it\n"
    "  --script FILE          read the commands from FILE instead of standard input\n"
    "  --no-input             read no commands: serve until SIGINT or SIGTERM (for running in the\n"
    "                         background or as a service)\n"
    "  --quiet-notices        do not print the notices sent to the module\n"
    "  -h, --help             this text\n"
    "  --version              the program's version\n"
    "\n"
    "Commands, one per line (blank lines and lines starting with # are skipped):\n";

// Trace lines, notices and command output come from different threads; one writer prints them in order.
COutputQueue* g_output = nullptr;

// Formats into a small buffer first and allocates the exact size only for longer texts. The first
// vsnprintf uses up `args`, so the second pass needs the copy. A length of 511 still fits beside
// the closing zero; 512 takes the second pass. The caller keeps the duty to end its own `args`,
// and a formatting error gives an empty text.
std::string Format(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    char small[512];
    const int length = std::vsnprintf(small, sizeof small, format, args);
    std::string text;
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(length));
    } else if (length > 0) {
        // One character more than the text, for the zero that vsnprintf writes; the second resize
        // takes it off again.
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(length));
    }
    va_end(again);
    return text;
}

// The queue exists only between the assignments to g_output in main; outside that time the text is
// written and flushed directly. `droppable` tells the queue whether it may discard the text: Print
// passes false, PrintFromModule true.
void Emit(FILE* stream, std::string text, bool droppable) {
    if (g_output != nullptr) {
        g_output->Put(stream, std::move(text), droppable);
    } else {
        std::fputs(text.c_str(), stream);
        std::fflush(stream);
    }
}

// The program's own lines: never dropped while the output is read.
__attribute__((format(gnu_printf, 2, 3))) void Print(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = Format(format, args);
    va_end(args);
    Emit(stream, std::move(text), false);
}

// Lines made on the library's or the host's threads, which must never wait for the output.
__attribute__((format(gnu_printf, 1, 2))) void PrintFromModule(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = Format(format, args);
    va_end(args);
    Emit(stdout, std::move(text), true);
}

// An empty string means "not given": modulePath then gets the default place, modelPath the demo
// model, scriptPath standard input, and osc the value of CHAI_OSC or else the library's own
// choice. The word "none" in osc is a value of its own and not the same as empty.
struct COptions {
    std::string modulePath;
    std::string modelPath;
    std::string scriptPath;
    std::string osc;
    bool dumpModel = false;
    bool quietNotices = false;
    bool noInput = false;
    // Kept apart from the mask because no mask can stand for it: the trace sink compares only the
    // low 31 bits, so a line with none of them set would match no mask at all.
    bool allTraces = false;
    // Quiet unless asked: the fault reports (0x1, 0x80000001) only.
    uint32_t traceMask = 0x1u;
    CReportMode report = CReportMode::Posted;
};

bool ParseMask(const std::string& text, COptions& options) {
    if (text == "all") {
        options.allTraces = true;
        return true;
    }
    // Lets the last --trace-mask win: after "all", a later "none" or number has to switch the full
    // trace off again.
    options.allTraces = false;
    if (text == "none") {
        options.traceMask = 0;
        return true;
    }
    errno = 0;
    char* end = nullptr;
    // Base 0 reads 0x2000 as hexadecimal, 8192 as decimal and 010 as octal 8. strtoul reports an
    // overflow only through errno, which is why errno is cleared first; where unsigned long has 32
    // bits, the comparison with 0xFFFFFFFF cannot catch it. strtoul also accepts a minus sign and
    // negates, so "-1" could come out as 0xFFFFFFFF there; the test of the first character refuses
    // it.
    unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || value > 0xFFFFFFFFul || text[0] == '-') {
        return false;
    }
    options.traceMask = static_cast<uint32_t>(value);
    return true;
}

// ADDRESS:PORT with a port of 0 to 65535.
bool IsOscAddress(const std::string& text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || colon + 6 < text.size()) {
        return false;
    }
    std::string port = text.substr(colon + 1);
    // The digit test must stay first: stoul throws on a text that does not start with a number.
    // Five digits at most also keep it from overflowing.
    return port.find_first_not_of("0123456789") == std::string::npos && std::stoul(port) <= 65535;
}

// 0 when the options are good, else the exit status.
int ParseOptions(int argc, char** argv, COptions& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Moves `i` past the value it returns, so the loop does not read that value as an option
        // of its own, even when it starts with a dash. On null the error has already been printed,
        // and the caller only has to return 2.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                Print(stderr, "quorvantis-host: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            Print(stdout, "%s%s", kUsage, CCommandShell::Help());
            // Negative means "stop, but nothing failed"; Run turns it into exit status 0.
            return -1;
        } else if (arg == "--version") {
            Print(stdout, "quorvantis-host %s\n", QV_VERSION);
            return -1;
        } else if (arg == "--model") {
            const char* v = value("--model");
            if (v == nullptr) {
                return 2;
            }
            options.modelPath = v;
        } else if (arg == "--script") {
            const char* v = value("--script");
            if (v == nullptr) {
                return 2;
            }
            options.scriptPath = v;
        } else if (arg == "--dump-model") {
            options.dumpModel = true;
        } else if (arg == "--no-input") {
            options.noInput = true;
        } else if (arg == "--quiet-notices") {
            options.quietNotices = true;
        } else if (arg == "--report") {
            const char* v = value("--report");
            if (v == nullptr) {
                return 2;
            }
            if (std::strcmp(v, "posted") == 0) {
                options.report = CReportMode::Posted;
            } else if (std::strcmp(v, "immediate") == 0) {
                options.report = CReportMode::Immediate;
            } else {
                Print(stderr, "quorvantis-host: --report takes posted or immediate, not \"%s\"\n", v);
                return 2;
            }
        } else if (arg == "--trace-mask") {
            const char* v = value("--trace-mask");
            if (v == nullptr) {
                return 2;
            }
            if (!ParseMask(v, options)) {
                Print(stderr,
                      "quorvantis-host: --trace-mask takes a number (e.g. 0x2000), all or none, not \"%s\"\n",
                      v);
                return 2;
            }
        } else if (arg == "--osc") {
            const char* v = value("--osc");
            if (v == nullptr) {
                return 2;
            }
            if (std::strcmp(v, "none") != 0 && !IsOscAddress(v)) {
                Print(stderr, "quorvantis-host: --osc takes ADDRESS:PORT (port 0 to 65535), not \"%s\"\n", v);
                return 2;
            }
            options.osc = v;
        } else if (!arg.empty() && arg[0] == '-') {
            Print(stderr, "quorvantis-host: unknown option %s (try --help)\n", arg.c_str());
            return 2;
        } else if (options.modulePath.empty()) {
            options.modulePath = arg;
        } else {
            Print(stderr, "quorvantis-host: one module only (try --help)\n");
            return 2;
        }
    }
    // Checked after the loop so that the order of the two options on the command line does not
    // matter.
    if (options.noInput && !options.scriptPath.empty()) {
        Print(stderr, "quorvantis-host: --no-input and --script exclude each other\n");
        return 2;
    }
    if (options.modulePath.empty()) {
        options.modulePath = hostos::DefaultModulePath();
    }
    return 0;
}

// Shows just the fields the opcode uses: ParameterUpdate(1, 0, 3) prints "1,0,3", a bank notice
// only its track. As the host's notice sink it prints through PrintFromModule, so the line may be
// dropped rather than hold up the sending thread.
void PrintNotice(const CSentNotice& sent) {
    const CHostNotice& n = sent.notice;
    char arguments[64];
    switch (n.opcode) {
        case OpTempo:
            std::snprintf(arguments, sizeof arguments, "%.2f", n.tempo);
            break;
        case OpCurrentPerformance:
        case OpPlugInCount:
        case OpCurrentBank:
            std::snprintf(arguments, sizeof arguments, "%d", n.track);
            break;
        case OpParameterUpdate:
            std::snprintf(arguments, sizeof arguments, "%d,%d,%d", n.track, n.second, n.third);
            break;
        default:
            std::snprintf(arguments, sizeof arguments, "%d,%d", n.track, n.second);
            break;
    }
    PrintFromModule("host: notice %s(%s) answered %lld\n", NoticeName(n.opcode), arguments,
                    static_cast<long long>(sent.result));
}

// Runs the commands from `input` until its end, "quit" or a signal; answers whether every command worked.
bool RunCommands(hostos::CCommandInput& input, CCommandShell& shell) {
    bool allDone = true;
    std::string pending;
    bool end = false;
    while (!end) {
        const hostos::CCommandInput::Read read = input.ReadSome(pending);
        // A stop request is not a failure: the answer still depends only on the commands run so
        // far. An unfinished line in `pending` is discarded.
        if (read == hostos::CCommandInput::Read::Stopped) {
            Print(stdout, "host: signal received, stopping\n");
            break;
        }
        if (read == hostos::CCommandInput::Read::End) {
            end = true;  // end of input; a last line without a newline still counts
            if (pending.empty()) {
                break;
            }
            pending += '\n';
        }
        std::size_t newline;
        // A piece of input need not end at a line's end. With "tempo 90\nsh" pending, "tempo 90"
        // runs now and "sh" waits until the next piece completes it.
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            CCommandShell::Result result = shell.Execute(line);
            if (result.outcome == CCommandShell::Outcome::Quit) {
                // Lines after "quit" are left unread in `pending`. Failures before it still count,
                // since allDone is returned and not true.
                return allDone;
            }
            if (result.outcome == CCommandShell::Outcome::Failed) {
                // A failed command does not stop the script. It is remembered here, and Run ends
                // with status 3 because of it.
                allDone = false;
                Print(stderr, "host: error: %s: %s\n", line.c_str(), result.output.c_str());
            } else if (!result.output.empty()) {
                Print(stdout, "%s", result.output.c_str());
            }
        }
    }
    return allDone;
}

// Tells where controllers connect, once the module has started the library: one line on standard output that
// scripts parse. False when the endpoint asked for (`osc`, as the user gave it) could not be opened; with
// `optional` (none asked for: the library's own choice, as a real host leaves it) it only says so, and the
// host runs on without one.
bool ReportEndpoint(const std::string& osc, bool optional) {
    CPT::UTF8String address, reason;
    switch (CPNS::OscEndpoint::Query(address, reason)) {
        case CPNS::OscEndpoint::State::Open:
            Print(stdout, "osc: listening on %s\n", address.c_str());
            return true;
        case CPNS::OscEndpoint::State::Failed:
            if (optional) {
                Print(stderr, "quorvantis-host: no OSC endpoint: %s (the host runs on without one)\n",
                      reason.c_str());
                return true;
            }
            Print(stderr, "quorvantis-host: no OSC endpoint for --osc %s: %s\n", osc.c_str(), reason.c_str());
            return false;
        case CPNS::OscEndpoint::State::None:
            break;
    }
    // Reached only for State::None. It counts as a note and not as a failure, so Run goes on to
    // the commands.
    Print(stderr,
          "quorvantis-host: no OSC endpoint: none asked for, or the module started no network instance\n");
    return true;
}

}  // namespace

// Checks everything the user supplied (options, model, command input) before it loads the module,
// so those exits have nothing to unload. Once the module is attached, each way out goes through
// host.Unload. The status is 0 when all went well, 1 when the module, its endpoint or the
// program's surroundings failed, 2 for bad options, a bad model or an unreadable script, and 3
// when only a command failed.
int Run(int argc, char** argv) {
    COptions options;
    int status = ParseOptions(argc, argv, options);
    if (status != 0) {
        return status < 0 ? 0 : status;
    }

    std::optional<CHostData> data;
    if (options.modelPath.empty()) {
        data = DemoModel();
    } else {
        std::string error;
        data = LoadModelFile(options.modelPath, error);
        if (!data) {
            Print(stderr, "quorvantis-host: %s\n", error.c_str());
            return 2;
        }
    }
    // Comes after the model has been read and checked, so a bad model file gives an error here too
    // and no partial dump.
    if (options.dumpModel) {
        Print(stdout, "%s", ModelToJson(*data).c_str());
        return 0;
    }

    hostos::CCommandInput commands;
    std::string inputError;
    if (options.noInput ? !commands.OpenNone(inputError) : !commands.Open(options.scriptPath, inputError)) {
        Print(stderr, "quorvantis-host: %s\n", inputError.c_str());
        // Without a script path the trouble lies with standard input or the stop request, not with
        // what the user typed, hence 1 and not 2.
        return options.scriptPath.empty() ? 1 : 2;
    }
    // --osc goes before an inherited CHAI_OSC, and an empty variable counts as unset. The
    // inherited text does not pass through IsOscAddress; "none" in it works like --osc none.
    if (options.osc.empty()) {
        const char* inherited = std::getenv("CHAI_OSC");
        options.osc = inherited != nullptr ? inherited : "";
    }
    // The library opens its endpoint from the environment when the module starts its instance; without it,
    // from its settings file or its default, as in a real host.
    const bool libraryChooses = options.osc.empty();
    if (!libraryChooses) {
        hostos::SetEnvironment("CHAI_OSC", options.osc.c_str());
    }

    // Declared before the model and the host on purpose of lifetime: locals are destroyed in
    // reverse order, so the host and model are gone before this object is.
    CModuleFile module(options.modulePath);
    if (!module.IsLoaded()) {
        Print(stderr, "quorvantis-host: %s\n", module.Error().c_str());
        return 1;
    }
    Print(stdout, "host: loaded %s\n", options.modulePath.c_str());
    Print(stdout, "host: model %s, reporting %s\n",
          options.modelPath.empty() ? "(built-in demo)" : options.modelPath.c_str(),
          options.report == CReportMode::Posted ? "posted" : "immediate");

    CSimModel model(std::move(*data));
    CSimHost host(model, options.report);
    // A long run keeps no transcript; the lines are printed as they come.
    host.Transcript().SetRecording(false);
    // The sink keeps a reference to `options`, which is declared first in Run and so outlives the
    // host.
    host.SetTraceSink([&options](const CTraceLine& line) {
        // The top bit is left out of the comparison so that it never selects a line by itself: a
        // line of 0x80000001 matches the mask 0x1, but not 0x80002000, although both have the top
        // bit.
        if (!options.allTraces && (line.mask & options.traceMask & 0x7FFFFFFFu) == 0) {
            return;
        }
        bool newline = !line.text.empty() && line.text.back() == '\n';
        PrintFromModule("trace [%08X] %s%s", line.mask, line.text.c_str(), newline ? "" : "\n");
    });
    if (!options.quietNotices) {
        host.SetNoticeSink(PrintNotice);
    }

    bool attached = false;
    // The lambda works on this function's locals, and `attached` is read right after the call, so
    // this counts on the call returning only when the lambda has run.
    host.RunOnHostThread([&] {
        int32_t started = host.Start(module.Entry());
        Print(stdout, "host: UserExitInit answered %d\n", started);
        // Both are required: the answer 1 and a host that regards the module as attached.
        // Otherwise none of the requests below is sent.
        attached = started == 1 && host.IsAttached();
        if (!attached) {
            return;
        }
        Print(stdout, "host: InterfaceVersion answered %lld\n",
              static_cast<long long>(host.Dispatch(OpInterfaceVersion)));
        Print(stdout, "host: InitUserExit answered %lld\n",
              static_cast<long long>(host.Dispatch(OpInitUserExit)));
        // Zeroed first, so the printed name is empty when the module writes nothing. The precision
        // in "%.*s" is needed because FieldText gives a view that need not end in a zero.
        TextRecord name{};
        int64_t named = host.Dispatch(OpProductName | FlagGet, &name);
        Print(stdout, "host: ProductName answered %lld: \"%.*s\"\n", static_cast<long long>(named),
              static_cast<int>(FieldText(name.text).size()), FieldText(name.text).data());
    });
    if (!attached) {
        Print(stderr, "quorvantis-host: the module did not attach\n");
        return 1;
    }
    // Can be asked only now, since the endpoint is opened while the module starts. The module is
    // already attached at this point, so a failure must unload it before leaving.
    if (options.osc != "none" && !ReportEndpoint(options.osc, libraryChooses)) {
        int64_t unloaded = host.Unload();
        Print(stdout, "host: UnloadUserExit answered %lld\n", static_cast<long long>(unloaded));
        return 1;
    }

    Print(stdout, options.noInput ? "host: serving until SIGINT or SIGTERM\n"
                                  : "host: ready for commands (help lists them)\n");
    CCommandShell shell(host, model);
    bool commandsDone = RunCommands(commands, shell);

    // Reached after "quit", the end of input and a stop request alike, whether or not commands
    // failed.
    int64_t unloaded = host.Unload();
    Print(stdout, "host: UnloadUserExit answered %lld\n", static_cast<long long>(unloaded));
    // A failed unload outweighs failed commands: the status is then 1, even when commandsDone is
    // false.
    if (unloaded != 1) {
        return 1;
    }
    return commandsDone ? 0 : 3;
}

int main(int argc, char** argv) {
    COutputQueue output;
    g_output = &output;
    // Run is a function of its own so that its host and module are destroyed before the queue is
    // finished; lines printed during that teardown still reach the queue.
    const int status = Run(argc, argv);
    const bool written = output.Finish(std::chrono::seconds(3));
    g_output = nullptr;
    if (!written) {
        // _Exit runs no destructors, so the queue's own is skipped as well; a plain return would
        // run it.
        std::_Exit(status);  // the output is stuck: leave without waiting for it (the module is unloaded)
    }
    return status;
}
