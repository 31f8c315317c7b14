// quorvantis-host: loads the module from its file as a host does, starts it, asks it for its name, unloads
// it, and prints every trace line the module sends on the way.
//
//   quorvantis-host [path of libQuorvantis.so]
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "host_records.h"
#include "module_file.h"
#include "scripted_model.h"
#include "sim_host.h"

namespace {

// The module beside this program: ../lib/libQuorvantis.so.
std::string DefaultModulePath() {
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return "libQuorvantis.so";
    }
    std::string path(self, static_cast<std::size_t>(length));
    std::size_t slash = path.rfind('/');
    path.resize(slash == std::string::npos ? 0 : slash);
    return path + "/../lib/libQuorvantis.so";
}

void PrintTrace(const CTraceLine& line) {
    std::printf("trace [%08X] %s", line.mask, line.text.c_str());
    if (line.text.empty() || line.text.back() != '\n') {
        std::printf("\n");
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1] : DefaultModulePath();
    CModuleFile module(path);
    if (!module.IsLoaded()) {
        std::fprintf(stderr, "quorvantis-host: %s\n", module.Error().c_str());
        return 1;
    }
    std::printf("host: loaded %s\n", path.c_str());

    CScriptedModel model;
    model.SetResult(OpVersion, (1 << 16) + 46);
    model.SetText(OpProductName, "Quorvantis Demo Host");
    model.SetText(OpProductDescription, "a host in miniature for the Quorvantis user exit");
    model.SetText(OpSerialNumber, "QV-DEMO-0001");
    model.SetText(OpEngineName, "Quorvantis Demo");

    int status = 0;
    {
        CSimHost host(model);
        host.SetTraceSink(PrintTrace);

        int32_t started = host.Start(module.Entry());
        std::printf("host: UserExitInit answered %d\n", started);
        if (started != 1 || !host.IsAttached()) {
            std::fprintf(stderr, "quorvantis-host: the module did not attach\n");
            return 1;
        }
        std::printf("host: InterfaceVersion answered %lld\n",
                    static_cast<long long>(host.Dispatch(OpInterfaceVersion)));
        std::printf("host: InitUserExit answered %lld\n",
                    static_cast<long long>(host.Dispatch(OpInitUserExit)));

        TextRecord name{};
        int64_t named = host.Dispatch(OpProductName | FlagGet, &name);
        std::printf("host: ProductName answered %lld: \"%.*s\"\n", static_cast<long long>(named),
                    static_cast<int>(FieldText(name.text).size()), FieldText(name.text).data());

        int64_t unloaded = host.Dispatch(OpUnloadUserExit);
        std::printf("host: UnloadUserExit answered %lld\n", static_cast<long long>(unloaded));
        if (named != 1 || unloaded != 1) {
            status = 1;
        }
    }
    return status;
}
