// CPlugInParm: one plug-in parameter as the parameter input keeps it, so that its value and display text
// are answered without asking the host.
#pragma once

#include <string>

struct CPlugInParm {
    double m_value = 0.0;  // as the host reports it, normally 0..1
    std::string m_name;    // as the host reports it, in its code page
    std::string m_text;    // UTF-8 display text: the host's display, and its label when that says more
    // The host's bytes m_text was made from, so that an update with the same bytes converts nothing.
    std::string m_hostDisplay;
    std::string m_hostLabel;
};
