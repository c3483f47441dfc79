// `burn` through the endpoint with our esptool in the install folder and the simulated ROM on
// a pseudo-terminal: the page's view of a flash from start to end.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/bridge/server_fixture.h"
#include "tests/bridge/ws_client.h"
#include "tests/flasher/rom_peer.h"

namespace flasher {
namespace {

class BurnWithOurTool : public bridge::testing::InstalledServerTest {
  protected:
    // The server starts with no listed ports; the burn names its port directly through the peer's
    // link.
    void SetUp() override { startServer(linuxWithPorts({})); }
};

TEST_F(BurnWithOurTool, SendsProgressThenSuccessAndTheFlashHoldsTheImage) {
    // Places the built esptool in the install folder, so the burn runs this tool and not one found
    // elsewhere.
    std::filesystem::copy_file(std::filesystem::path(QORVEX_DIST_DIR) / "esptool",
                               folder.path() / "esptool");
    // The 100 KiB image is compared byte for byte with the flash afterwards, which proves that
    // this file is what the burn wrote.
    const std::string image = testing::c3Image(100 * 1024);
    std::filesystem::create_directories(folder.path() / "device/ESP32C3/firmware");
    testing::writeBinary(folder.path() / "device/ESP32C3/firmware/esp32c3.bin", image);

    testing::TempFolder peerDir;
    // The peer writes its simulated flash and an operation log to files in its own folder; both
    // are read after it stops.
    testing::RomPeer peer(peerDir / "tty",
                          {"--time-scale", "0.05", "--pace", "--flash-out",
                           (peerDir / "flash.bin").string(), "--log", (peerDir / "log").string()});
    const std::string request = R"({"cmd": "burn", "device": "ESP32C3", "port": ")" + peer.link() +
                                R"(", "baud": "460800"})";
    // Every frame for this request starts with this prefix and ends with '}', so the message is
    // whatever lies between.
    const std::string head = R"({"OS": "Linux", "device": "ESP32C3", "cmd": "burn", "port": ")" +
                             peer.link() + R"(", "msg": )";

    bridge::testing::WsClient client;
    ASSERT_TRUE(client.connect(port).accepted);
    ASSERT_TRUE(client.sendText(request));
    std::vector<int> percents;
    std::string reply;
    for (;;) {
        auto frame = client.read();
        ASSERT_TRUE(frame.text) << "connection ended before the reply";
        ASSERT_EQ(frame.text->rfind(head, 0), 0u) << *frame.text;
        // Strips the prefix and the closing brace: a frame ending in `45}` gives "45" and one
        // ending in `"success"}` gives the quoted string.
        const std::string msg =
            frame.text->substr(head.size(), frame.text->size() - head.size() - 1);
        // A quoted message is the final reply and ends the loop; a bare number is a progress
        // percent, and stoi throws on anything else.
        if (msg.front() == '"') {
            reply = msg;
            break;
        }
        percents.push_back(std::stoi(msg));
    }
    EXPECT_EQ(reply, R"("success")");
    // The peer is stopped before its log and flash file are read.
    peer.stop();
    // Written through our RAM program, one progress message per compressed block.
    const std::string log = testing::readBinary(peerDir / "log");
    EXPECT_NE(log.find(R"("op":"START")"), std::string::npos);
    std::size_t blocks = 0;
    for (auto at = log.find(R"("op":"FLASH_DEFL_DATA")"); at != std::string::npos;
         at = log.find(R"("op":"FLASH_DEFL_DATA")", at + 1)) {
        ++blocks;
    }
    // One progress message per compressed data block the simulated ROM received, rising and ending
    // at 100.
    ASSERT_EQ(percents.size(), blocks);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);

    const std::string flash = testing::readBinary(peerDir / "flash.bin");
    // The flash file is 4 MiB (4u << 20 = 4,194,304 bytes). The image sits at its start, and every
    // byte after it is still 0xFF.
    ASSERT_EQ(flash.size(), 4u << 20);
    EXPECT_TRUE(flash.compare(0, image.size(), image) == 0);
    EXPECT_EQ(flash.find_first_not_of('\xFF', image.size()), std::string::npos);
}

}  // namespace
}  // namespace flasher
