// The tool's link over a pseudo-terminal whose far end goes away, as a board on the built-in USB
// leaves the bus at a reset or a change of baud rate.
#include "tools/flasher/serial_link.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/pty_pair.h"

namespace flasher {
namespace {

TEST(SerialLink, EveryCallOnAVanishedPortSaysTheBoardWasDisconnected) {
    struct Case {
        const char* call;
        std::function<void(Link&)> run;
    };
    const Case cases[] = {
        {"write", [](Link& link) { link.write("\xC0"); }},
        {"read", [](Link& link) { link.read(Milliseconds(1000)); }},
        {"discardInput", [](Link& link) { link.discardInput(); }},
        {"setBaudRate", [](Link& link) { link.setBaudRate(460800); }},
        {"setDtr", [](Link& link) { link.setDtr(true); }},
        {"setRts", [](Link& link) { link.setRts(false); }},
        {"setLines", [](Link& link) { link.setLines(false, true); }},
    };
    for (const auto& c : cases) {
        PtyPair pair;
        SerialLink link(pair.portA(), systemTime());
        pair.stop();
        try {
            c.run(link);
            ADD_FAILURE() << c.call << " on a vanished port returned";
        } catch (const BoardDisconnected&) {
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.call << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace flasher
