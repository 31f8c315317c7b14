// A QR code of a text (the page's address), for a phone's camera. The build may have no QR encoder (it is
// optional): then there is no code, and the addresses are shown as text alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvbridge {

struct CQrCode {
    int size = 0;            // modules per side
    std::vector<bool> dark;  // row by row
    bool Dark(int x, int y) const { return x >= 0 && y >= 0 && x < size && y < size && dark[y * size + x]; }
};

// None when the build has no encoder or the text does not fit a code.
std::optional<CQrCode> EncodeQr(const std::string& text);
// The code for a terminal, two rows of modules a line with half blocks, light drawn as the text's colour (as on
// a dark terminal), with a quiet zone around it.
std::string QrForTerminal(const CQrCode& code);
// Each row as '1' (dark) and '0', for the page to draw.
std::vector<std::string> QrRows(const CQrCode& code);

}  // namespace qvbridge
