// The application icon laid into the install folder: every size a tray asks for, readable.
#include <gtest/gtest.h>

#include <QImage>
#include <QImageReader>
#include <set>

namespace {

TEST(AppIcon, HoldsEveryTraySizeReadableWithTransparency) {
    // The icon is read from the install folder whose path the build passes in as QORVEX_DIST_DIR,
    // so the file tested is the one that gets shipped.
    QImageReader reader(QORVEX_DIST_DIR "/images/appicon.ico");
    ASSERT_TRUE(reader.canRead()) << reader.errorString().toStdString();

    std::set<int> sizes;
    // Entries are collected into a set, so two entries of one size count once, and any size
    // missing from the six or any extra size fails the final comparison.
    for (int i = 0; i < reader.imageCount(); ++i) {
        ASSERT_TRUE(reader.jumpToImage(i));
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << "entry " << i << ": " << reader.errorString().toStdString();
        EXPECT_EQ(image.width(), image.height());
        sizes.insert(image.width());
        const int middle = image.width() / 2;
        EXPECT_EQ(qAlpha(image.pixel(middle, middle)), 255) << image.width();
        // Below 32 pixels the corner pixel is not checked for transparency; only the middle pixel
        // must be opaque.
        if (image.width() >= 32) {
            EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << image.width();
        }
    }
    EXPECT_EQ(sizes, (std::set<int>{16, 24, 32, 48, 64, 256}));
}

}  // namespace
