// Draws the application icon and writes it as a multi-size ICO file.
//
// usage: make_appicon <out.ico> [<preview folder>]
// The small sizes are drawn with less detail so that they stay legible in a tray. Sizes below
// 256 are stored as 32-bit DIBs (read by every Windows version), 256 as PNG, as Windows expects.
#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QtEndian>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

const int kSizes[] = {16, 24, 32, 48, 64, 256};

const QColor kTileTop(0x1e, 0x88, 0xe5);
const QColor kTileBottom(0x00, 0x69, 0x5c);
const QColor kInk(0x0d, 0x47, 0xa1);

// The letter Q as a ring with a tail, centred at (cx, cy) in a 256-unit space.
void drawQ(QPainter& p, double cx, double cy, double radius, double stroke, const QColor& color) {
    QPen pen(color, stroke, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(cx, cy), radius, radius);
    const double d = radius * 0.62;
    p.drawLine(QPointF(cx + d * 0.55, cy + d * 0.55),
               QPointF(cx + radius * 1.12, cy + radius * 1.12));
}

// The tile every size shares: a rounded square with a diagonal gradient. Its edge falls on
// whole pixels, so small sizes stay crisp; `size` is the image's.
void drawTile(QPainter& p, int size) {
    const int marginPixels = size >= 64 ? size / 32 : size >= 32 ? 1 : 0;
    const double margin = marginPixels * 256.0 / size;
    QLinearGradient gradient(0, 0, 256, 256);
    gradient.setColorAt(0, kTileTop);
    gradient.setColorAt(1, kTileBottom);
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawRoundedRect(QRectF(margin, margin, 256 - 2 * margin, 256 - 2 * margin), 52, 52);
}

// A chip with `pins` legs on each side, the Q on its face.
void drawChip(QPainter& p, int pins) {
    const QRectF body(64, 64, 128, 128);
    const double pinWidth = 14, pinLength = 22, span = body.width() - 36;
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    for (int i = 0; i < pins; ++i) {
        const double at = body.left() + 18 + span * (pins == 1 ? 0.5 : double(i) / (pins - 1));
        p.drawRoundedRect(
            QRectF(at - pinWidth / 2, body.top() - pinLength, pinWidth, pinLength + 8), 4, 4);
        p.drawRoundedRect(QRectF(at - pinWidth / 2, body.bottom() - 8, pinWidth, pinLength + 8), 4,
                          4);
        p.drawRoundedRect(
            QRectF(body.left() - pinLength, at - pinWidth / 2, pinLength + 8, pinWidth), 4, 4);
        p.drawRoundedRect(QRectF(body.right() - 8, at - pinWidth / 2, pinLength + 8, pinWidth), 4,
                          4);
    }
    p.drawRoundedRect(body, 18, 18);
    drawQ(p, 126, 124, 34, 17, kInk);
}

QImage drawIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);
    drawTile(p, size);
    if (size >= 48) {
        drawChip(p, 4);
    } else if (size >= 32) {
        drawChip(p, 3);
    } else {
        drawQ(p, 124, 120, 70, 38, Qt::white);
    }
    p.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

void put16(QByteArray& out, quint16 value) {
    value = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&value), 2);
}

void put32(QByteArray& out, quint32 value) {
    value = qToLittleEndian(value);
    out.append(reinterpret_cast<const char*>(&value), 4);
}

// A 32-bit DIB as an ICO entry holds it: header of double height, rows bottom-up, AND mask.
QByteArray dibOf(const QImage& image) {
    const int w = image.width(), h = image.height();
    const int maskStride = ((w + 31) / 32) * 4;
    QByteArray out;
    put32(out, 40);
    put32(out, quint32(w));
    put32(out, quint32(h * 2));
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);  // BI_RGB
    put32(out, quint32(w * h * 4 + maskStride * h));
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    for (int y = h - 1; y >= 0; --y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            const char bgra[4] = {char(qBlue(row[x])), char(qGreen(row[x])), char(qRed(row[x])),
                                  char(qAlpha(row[x]))};
            out.append(bgra, 4);
        }
    }
    // Transparency comes from the alpha channel; the mask marks fully clear pixels for old readers.
    for (int y = h - 1; y >= 0; --y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        QByteArray mask(maskStride, '\0');
        for (int x = 0; x < w; ++x) {
            if (qAlpha(row[x]) == 0) mask[x / 8] = char(mask[x / 8] | (0x80 >> (x % 8)));
        }
        out.append(mask);
    }
    return out;
}

QByteArray pngOf(const QImage& image) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
}

QByteArray icoOf(const std::vector<QImage>& images) {
    std::vector<QByteArray> payloads;
    for (const QImage& image : images) {
        payloads.push_back(image.width() >= 256 ? pngOf(image) : dibOf(image));
    }
    QByteArray out;
    put16(out, 0);
    put16(out, 1);  // icon
    put16(out, quint16(images.size()));
    quint32 offset = 6 + 16 * quint32(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int size = images[i].width();
        out.append(char(size >= 256 ? 0 : size));
        out.append(char(size >= 256 ? 0 : size));
        out.append(char(0));  // no palette
        out.append(char(0));
        put16(out, 1);   // planes
        put16(out, 32);  // bits per pixel
        put32(out, quint32(payloads[i].size()));
        put32(out, offset);
        offset += quint32(payloads[i].size());
    }
    for (const QByteArray& payload : payloads) out.append(payload);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_appicon <out.ico> [<preview folder>]\n");
        return 2;
    }
    std::vector<QImage> images;
    for (int size : kSizes) images.push_back(drawIcon(size));

    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::WriteOnly) || file.write(icoOf(images)) < 0 || !file.flush()) {
        std::fprintf(stderr, "make_appicon: cannot write %s\n", argv[1]);
        return 1;
    }
    if (argc > 2) {
        for (const QImage& image : images) {
            const QString name = QString("%1/appicon-%2.png")
                                     .arg(QString::fromLocal8Bit(argv[2]))
                                     .arg(image.width());
            if (!image.save(name)) std::fprintf(stderr, "make_appicon: cannot write a preview\n");
        }
    }
    return 0;
}
