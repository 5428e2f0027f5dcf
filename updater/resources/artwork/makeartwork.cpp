// Paints the updater's two pictures at build time: the window background (PNG) and the
// program icon (ICO).
//
//   makeartwork <bg.png> <Updater.ico>
//
// Deliberately free of Qt and of any library: the Windows cross trees build no Qt, yet
// their resource script needs the icon, so this program is also compiled there with the
// build machine's own compiler.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Color
{
    double r = 0; // 0..1, not premultiplied
    double g = 0;
    double b = 0;
    double a = 0;
};

// A picture in premultiplied floating point, so that layers compose without rounding.
class Canvas
{
public:
    Canvas(int width, int height) : m_width(width), m_height(height), m_px(width * height * 4) {}

    int width() const { return m_width; }
    int height() const { return m_height; }

    // Source-over with a coverage in 0..1.
    void blend(int x, int y, const Color &c, double coverage)
    {
        const double a = c.a * std::clamp(coverage, 0.0, 1.0);
        double *p = &m_px[(y * m_width + x) * 4];
        p[0] = c.r * a + p[0] * (1 - a);
        p[1] = c.g * a + p[1] * (1 - a);
        p[2] = c.b * a + p[2] * (1 - a);
        p[3] = a + p[3] * (1 - a);
    }

    // 8-bit RGBA, not premultiplied, as both PNG and the ICO's bitmap want it.
    std::vector<uint8_t> toRgba8() const
    {
        std::vector<uint8_t> out(m_px.size());
        for (size_t i = 0; i < m_px.size(); i += 4) {
            const double a = m_px[i + 3];
            const int alpha = int(std::lround(std::clamp(a, 0.0, 1.0) * 255));
            for (int c = 0; c < 3; ++c) {
                const double v = alpha == 0 ? 0 : m_px[i + c] / a;
                out[i + c] = uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255));
            }
            out[i + 3] = uint8_t(alpha);
        }
        return out;
    }

private:
    int m_width;
    int m_height;
    std::vector<double> m_px;
};

// Signed distance from (x, y) to a rounded rectangle; negative inside.
double roundedRectDistance(double x, double y, double left, double top, double width, double height,
                           double radius)
{
    const double hx = width / 2;
    const double hy = height / 2;
    const double qx = std::fabs(x - (left + hx)) - (hx - radius);
    const double qy = std::fabs(y - (top + hy)) - (hy - radius);
    const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

// Coverage of a pixel by a shape, from the distance at the pixel's centre.
double coverageFromDistance(double d)
{
    return std::clamp(0.5 - d, 0.0, 1.0);
}

// The window background: a white panel with slightly rounded corners on a transparent
// surround, with a soft grey shadow falling a little downwards. The panel's place matches
// the margins of the window's form, so the title strip and the body sit on it.
Canvas paintBackground()
{
    Canvas canvas(550, 640);
    const double left = 56;
    const double top = 48;
    const double width = 438;
    const double height = 556;
    const double radius = 6;
    const double shadowSigma = 7;
    const double shadowOffsetY = 3;
    const Color shadow{0.25, 0.25, 0.25, 0.30};
    const Color panel{1, 1, 1, 1};

    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            const double cx = x + 0.5;
            const double cy = y + 0.5;
            // A blurred box fades like the complementary error function of its distance.
            const double ds =
                roundedRectDistance(cx, cy - shadowOffsetY, left, top, width, height, radius);
            double s = 0.5 * std::erfc(ds / (shadowSigma * std::sqrt(2.0)));
            if (s * shadow.a < 0.5 / 255) {
                s = 0; // no faint noise at the picture's edges
            }
            canvas.blend(x, y, shadow, s);
            const double dp = roundedRectDistance(cx, cy, left, top, width, height, radius);
            canvas.blend(x, y, panel, coverageFromDistance(dp));
        }
    }
    return canvas;
}

// The program icon: a blue tile holding a glass ring half full of water, with an upward
// arrow that shows white above the water and blue inside it.
Canvas paintIcon()
{
    const int size = 256;
    const int samples = 4; // per direction, for smooth edges on every shape
    Canvas canvas(size, size);
    const Color top{0.15, 0.72, 1.0, 1};
    const Color bottom{0.02, 0.42, 0.90, 1};
    const Color white{1, 1, 1, 1};
    const double c = size / 2.0;

    auto tile = [&](double x, double y) {
        return roundedRectDistance(x, y, 8, 8, size - 16, size - 16, 52) <= 0;
    };
    auto ring = [&](double x, double y) {
        const double r = std::hypot(x - c, y - c);
        return r <= 88 && r >= 74;
    };
    auto disc = [&](double x, double y) { return std::hypot(x - c, y - c) <= 66; };
    auto water = [&](double x, double y) {
        return y >= 140 + 7 * std::sin((x - 40) / 64 * 2 * 3.14159265358979);
    };
    auto arrow = [&](double x, double y) {
        const bool shaft = std::fabs(x - c) <= 12 && y >= 124 && y <= 182;
        const double apexY = 76;
        const double baseY = 128;
        const double halfBase = 36;
        const bool head = y >= apexY && y <= baseY &&
                          std::fabs(x - c) <= halfBase * (y - apexY) / (baseY - apexY);
        return shaft || head;
    };

    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            int tileHits = 0;
            int whiteHits = 0;
            for (int sy = 0; sy < samples; ++sy) {
                for (int sx = 0; sx < samples; ++sx) {
                    const double px = x + (sx + 0.5) / samples;
                    const double py = y + (sy + 0.5) / samples;
                    if (!tile(px, py)) {
                        continue;
                    }
                    ++tileHits;
                    const bool inside = disc(px, py) && (water(px, py) != arrow(px, py));
                    if (ring(px, py) || inside) {
                        ++whiteHits;
                    }
                }
            }
            const double total = samples * samples;
            const double t = double(y) / (size - 1);
            const double k = tileHits > 0 ? double(whiteHits) / tileHits : 0;
            auto mix = [&](double from, double to, double white) {
                const double base = from + (to - from) * t;
                return base + (white - base) * k;
            };
            const Color color{mix(top.r, bottom.r, white.r), mix(top.g, bottom.g, white.g),
                              mix(top.b, bottom.b, white.b), 1};
            canvas.blend(x, y, color, tileHits / total);
        }
    }
    return canvas;
}

void put32be(std::string &out, uint32_t v)
{
    out += char(v >> 24);
    out += char(v >> 16);
    out += char(v >> 8);
    out += char(v);
}

void put16le(std::string &out, uint16_t v)
{
    out += char(v);
    out += char(v >> 8);
}

void put32le(std::string &out, uint32_t v)
{
    put16le(out, uint16_t(v));
    put16le(out, uint16_t(v >> 16));
}

uint32_t crc32(const std::string &data, size_t from)
{
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            }
            t[n] = c;
        }
        return t;
    }();
    uint32_t c = 0xffffffffu;
    for (size_t i = from; i < data.size(); ++i) {
        c = table[(c ^ uint8_t(data[i])) & 0xff] ^ (c >> 8);
    }
    return c ^ 0xffffffffu;
}

void putChunk(std::string &png, const char *type, const std::string &payload)
{
    put32be(png, uint32_t(payload.size()));
    const size_t start = png.size();
    png += type;
    png += payload;
    put32be(png, crc32(png, start));
}

// A PNG whose image data is a zlib stream of stored blocks. The picture is compressed
// anyway when it is compiled into the program's resources, so no deflate coder is needed.
std::string encodePng(const Canvas &canvas)
{
    const std::vector<uint8_t> rgba = canvas.toRgba8();
    const size_t rowBytes = size_t(canvas.width()) * 4;
    std::string raw;
    raw.reserve((rowBytes + 1) * canvas.height());
    for (int y = 0; y < canvas.height(); ++y) {
        raw += '\0'; // filter type None
        raw.append(reinterpret_cast<const char *>(&rgba[y * rowBytes]), rowBytes);
    }

    std::string zlib("\x78\x01", 2);
    const size_t maxBlock = 65535;
    size_t pos = 0;
    do {
        const size_t len = std::min(maxBlock, raw.size() - pos);
        const bool last = pos + len >= raw.size();
        zlib += char(last ? 1 : 0);
        put16le(zlib, uint16_t(len));
        put16le(zlib, uint16_t(~len));
        zlib.append(raw, pos, len);
        pos += len;
    } while (pos < raw.size());
    uint32_t a = 1;
    uint32_t b = 0;
    for (unsigned char ch : raw) {
        a = (a + ch) % 65521;
        b = (b + a) % 65521;
    }
    put32be(zlib, (b << 16) | a);

    std::string ihdr;
    put32be(ihdr, uint32_t(canvas.width()));
    put32be(ihdr, uint32_t(canvas.height()));
    ihdr += char(8); // bits per channel
    ihdr += char(6); // RGBA
    ihdr += std::string(3, '\0');

    std::string png("\x89PNG\r\n\x1a\n", 8);
    putChunk(png, "IHDR", ihdr);
    putChunk(png, "IDAT", zlib);
    putChunk(png, "IEND", std::string());
    return png;
}

// An icon file with one 32-bit bitmap image (alpha channel plus the AND mask that older
// readers expect). A width or height of 256 is written as 0 in the directory entry.
std::string encodeIco(const Canvas &canvas)
{
    const int w = canvas.width();
    const int h = canvas.height();
    const std::vector<uint8_t> rgba = canvas.toRgba8();
    const uint32_t maskStride = uint32_t(((w + 31) / 32) * 4);
    const uint32_t xorBytes = uint32_t(w * h * 4);
    const uint32_t andBytes = maskStride * uint32_t(h);
    const uint32_t imageBytes = 40 + xorBytes + andBytes;

    std::string ico;
    put16le(ico, 0); // reserved
    put16le(ico, 1); // icon
    put16le(ico, 1); // one image
    ico += char(w >= 256 ? 0 : w);
    ico += char(h >= 256 ? 0 : h);
    ico += char(0); // no palette
    ico += char(0);
    put16le(ico, 1);  // planes
    put16le(ico, 32); // bits per pixel
    put32le(ico, imageBytes);
    put32le(ico, 6 + 16);

    put32le(ico, 40);
    put32le(ico, uint32_t(w));
    put32le(ico, uint32_t(h * 2)); // the colour bitmap and the mask, stacked
    put16le(ico, 1);
    put16le(ico, 32);
    put32le(ico, 0); // uncompressed
    put32le(ico, xorBytes + andBytes);
    put32le(ico, 0);
    put32le(ico, 0);
    put32le(ico, 0);
    put32le(ico, 0);

    for (int y = h - 1; y >= 0; --y) { // bottom-up
        for (int x = 0; x < w; ++x) {
            const uint8_t *p = &rgba[(y * w + x) * 4];
            ico += char(p[2]);
            ico += char(p[1]);
            ico += char(p[0]);
            ico += char(p[3]);
        }
    }
    for (int y = h - 1; y >= 0; --y) {
        std::string row(maskStride, '\0');
        for (int x = 0; x < w; ++x) {
            if (rgba[(y * w + x) * 4 + 3] == 0) {
                row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
            }
        }
        ico += row;
    }
    return ico;
}

// Written beside the target and renamed into place, so that a failed run never leaves a
// half-written picture that the build would take for a finished one.
bool writeFile(const std::string &path, const std::string &data)
{
    const std::string temp = path + ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), std::streamsize(data.size()));
        out.close();
        if (!out) {
            std::fprintf(stderr, "makeartwork: cannot write %s\n", temp.c_str());
            std::remove(temp.c_str());
            return false;
        }
    }
    std::remove(path.c_str()); // rename does not replace an existing file on Windows
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "makeartwork: cannot rename %s to %s\n", temp.c_str(), path.c_str());
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: makeartwork <bg.png> <Updater.ico>\n");
        return 2;
    }
    if (!writeFile(argv[1], encodePng(paintBackground()))) {
        return 1;
    }
    if (!writeFile(argv[2], encodeIco(paintIcon()))) {
        return 1;
    }
    return 0;
}
