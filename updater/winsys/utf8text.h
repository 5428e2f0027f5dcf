/*
 * Converts in both directions one code point at a time, taking each wchar_t as a whole code point.
 * The encoder picks a length of one to four bytes by value; the decoder reads that length back
 * from the lead byte.
 */
#pragma once

#include <string>

// Conversions between the wide strings of the platform layer and the UTF-8 of this machine's
// file names and messages, for the stand-ins only (wchar_t holds UTF-32 here).

namespace winsys {

inline std::string toUtf8(const std::wstring &text)
{
    std::string out;
    for (const wchar_t wide : text) {
        const auto c = static_cast<unsigned long>(wide);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            // The lead byte takes the top bits, the next byte the low six: 0xE9 becomes 0xC3 0xA9.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | ((c >> 18) & 0x07));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

inline std::wstring fromUtf8(const std::string &text)
{
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int extra = 0;
        unsigned long c = lead;
        // Tested from the highest lead downwards, since 0xF0 would also pass the lower limits. The
        // mask strips the length marker.
        if (lead >= 0xF0) {
            extra = 3;
            c = lead & 0x07;
        } else if (lead >= 0xE0) {
            extra = 2;
            c = lead & 0x0F;
        } else if (lead >= 0xC0) {
            extra = 1;
            c = lead & 0x1F;
        }
        ++i;
        // Each further byte adds six bits: 0xC3 leaves 3, and 0xA9 makes it 0xE9. The size test
        // stops a sequence cut short at the text's end.
        for (int k = 0; k < extra && i < text.size(); ++k, ++i)
            c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        out += wchar_t(c);
    }
    return out;
}

} // namespace winsys
