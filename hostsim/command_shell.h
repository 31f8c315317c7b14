// The host's user at the keyboard: one command per line moves the host as its user would, and "show" prints
// the host's own view. Changes are made on the host thread, which then sends their notices to the module.
//
//   param T P I VALUE    set parameter I of the plug-in at position P of track T (any finite value)
//   tempo BPM            set the tempo (0.1 to 999)
//   bank T B             select bank B of track T
//   perf T N             select performance N of track T
//   program T P N        select program N of the plug-in at (T, P)
//   load T KEY [POS]     load plug-in KEY into track T at POS (default: the first free position)
//   unload T P           unload the plug-in at (T, P)
//   chain T [KEY|-]...   replace track T's chain (its current performance's), "-" for an empty position
//   show                 print the host's own view
//   wait MS              pause (up to 60000 ms), e.g. to let the module's refreshes go out
//   sync                 wait until every notice queued for the host thread has been sent
//   help                 list the commands
//   quit | exit          stop
// Blank lines and lines starting with "#" are skipped. Numbers are decimal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim_host.h"
#include "sim_model.h"

class CCommandShell {
  public:
    enum class Outcome { Done, Failed, Quit };
    struct Result {
        Outcome outcome = Outcome::Done;
        std::string output;  // what to print, lines ending in a newline; for Failed the reason
    };

    CCommandShell(CSimHost& host, CSimModel& model) : m_host(host), m_model(model) {}

    Result Execute(std::string_view line);

    static const char* Help();

  private:
    // One command each; `words` holds the command's name and its arguments.
    Result Wait(const std::vector<std::string_view>& words);
    Result Tempo(const std::vector<std::string_view>& words);
    Result Param(const std::vector<std::string_view>& words);
    Result BankOrPerformance(const std::vector<std::string_view>& words);
    Result Program(const std::vector<std::string_view>& words);
    Result Load(const std::vector<std::string_view>& words);
    Result Unload(const std::vector<std::string_view>& words);
    Result Chain(const std::vector<std::string_view>& words);
    // Makes a change on the host thread; the reason when the model refused it.
    const char* Act(const CSimHost::Change& change);

    CSimHost& m_host;
    CSimModel& m_model;
};
