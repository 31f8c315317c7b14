/*
 * Encodes a text with libqrencode into a plain grid of modules, then renders that grid as
 * half-block characters or as rows of digits.
 */
#include "qr_code.h"

#if QV_HAVE_QRENCODE
#include <qrencode.h>
#endif

namespace qvbridge {

std::optional<CQrCode> EncodeQr([[maybe_unused]] const std::string& text) {
#if QV_HAVE_QRENCODE
    QRcode* qr = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
    if (qr == nullptr) {
        return std::nullopt;
    }
    CQrCode code;
    code.size = qr->width;
    code.dark.resize(static_cast<std::size_t>(qr->width) * qr->width);
    for (std::size_t k = 0; k < code.dark.size(); ++k) {
        code.dark[k] = (qr->data[k] & 1) != 0;  // bit 0: the module is dark
    }
    // This frees the module bytes as well, which is why they were copied into code first.
    QRcode_free(qr);
    return code;
#else
    return std::nullopt;
#endif
}

std::string QrForTerminal(const CQrCode& code) {
    constexpr int kQuiet = 2;
    std::string out;
    // Each pass covers rows y and y + 1. For size 21, y runs from -2 to 22, giving 13 lines of 25
    // characters; row 23 lies outside the code, where Dark is false and so counts as light.
    for (int y = -kQuiet; y < code.size + kQuiet; y += 2) {
        for (int x = -kQuiet; x < code.size + kQuiet; ++x) {
            bool top = !code.Dark(x, y), bottom = !code.Dark(x, y + 1);  // light modules are drawn
            out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        out += "\n";
    }
    return out;
}

std::vector<std::string> QrRows(const CQrCode& code) {
    std::vector<std::string> rows;
    for (int y = 0; y < code.size; ++y) {
        std::string row;
        for (int x = 0; x < code.size; ++x) {
            row += code.Dark(x, y) ? '1' : '0';
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace qvbridge
