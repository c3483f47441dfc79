// The telnet transport against a scripted telnet board on loopback.

// Asio wants <utility> first.
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#ifndef _WIN32
#include "tests/pyboard/isolation.h"
#endif

#include "tests/pyboard/recording_pause.h"
#include "tests/pyboard/scripted_telnet_board.h"
#include "tools/pyboard/errors.h"
#include "tools/pyboard/pyboard.h"
#include "tools/pyboard/telnet_to_serial.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using pyboard::PyboardError;
using pyboard::TelnetToSerial;
using scripted::greeting;
using scripted::TelnetBoard;

// What the client sent with the two refusals taken out.
std::string withoutRefusals(std::string bytes) {
    for (std::string refusal : {"\xff\xfc\x01", "\xff\xfe\x03"}) {
        auto at = bytes.find(refusal);
        if (at != std::string::npos) bytes.erase(at, refusal.size());
    }
    return bytes;
}

TEST(TelnetTransport, LogsInRefusingEveryOptionAndPausesBeforeThePassword) {
    TelnetBoard board([](TelnetBoard& b) { b.login(); });
    RecordingPause pauses;
    std::string sentAtPause;
    pauses.during = [&](std::size_t) {
        std::this_thread::sleep_for(50ms);  // time for anything already sent to arrive
        sentAtPause = board.received();
    };
    {
        TelnetToSerial link("127.0.0.1", "micro", "quartz", 10s, pauses.pause(), board.port());
        ASSERT_EQ(pauses.calls.size(), 1u);
        EXPECT_EQ(pauses.calls[0].length, 200ms);
        EXPECT_EQ(pauses.calls[0].wakeOn, nullptr);  // a full pause
        EXPECT_EQ(withoutRefusals(sentAtPause), "micro\r\n");
    }
    board.waitForClose();  // the link is closed with the transport
    std::string sent = board.received();
    EXPECT_NE(sent.find("\xff\xfc\x01"), std::string::npos);  // WONT ECHO
    EXPECT_NE(sent.find("\xff\xfe\x03"), std::string::npos);  // DONT SUPPRESS-GO-AHEAD
    EXPECT_EQ(withoutRefusals(sent), "micro\r\nquartz\r\n");
}

TEST(TelnetTransport, SilentBoardEndsAReadAfterMoreThanFourTimesTheTimeOutInPolls) {
    TelnetBoard board([](TelnetBoard& b) {
        b.login();
        b.go.get_future().wait();
        b.send(
            "ab\xff\xff"
            "c");  // the doubled 0xFF is one data byte
    });
    RecordingPause pauses;
    TelnetToSerial link("127.0.0.1", "micro", "quartz", 10s, pauses.pause(), board.port());
    pauses.calls.clear();

    EXPECT_EQ(link.read(2), "");
    EXPECT_EQ(pauses.calls.size(), 42u);
    for (const auto& call : pauses.calls) {
        EXPECT_EQ(call.length, 250ms);
        EXPECT_EQ(call.wakeOn, &link);  // may end early when bytes come
    }

    board.go.set_value();
    for (int i = 0; i < 200 && link.inWaiting() < 4; ++i) link.waitReadable(10ms);
    EXPECT_EQ(link.inWaiting(), 4u);
    EXPECT_EQ(link.read(2), "ab");
    EXPECT_EQ(link.read(2),
              "\xff"
              "c");

    EXPECT_EQ(link.write("x\xff"), 2u);
    link.close();
    board.waitForClose();
    EXPECT_TRUE(board.received().ends_with("x\xff\xff"));
}

TEST(TelnetTransport, ReadKeepsPollingWhileBytesTrickleIn) {
    TelnetBoard board([](TelnetBoard& b) {
        b.login();
        b.go.get_future().wait();
        b.send("1");
    });
    RecordingPause pauses;
    TelnetToSerial link("127.0.0.1", "micro", "quartz", 10s, pauses.pause(), board.port());
    pauses.during = [&](std::size_t n) {
        if (n == 40) {
            board.go.set_value();
            link.waitReadable(2s);
        }
    };
    pauses.calls.clear();
    EXPECT_EQ(link.read(2), "1");
    // A byte at the 41st poll starts the count again: 41 + 42 polls.
    EXPECT_EQ(pauses.calls.size(), 83u);
}

TEST(TelnetTransport, APauseWaitsForTheRestOfARead) {
    TelnetBoard board([](TelnetBoard& b) {
        b.login();
        b.go.get_future().wait();
        b.send("O");
        std::this_thread::sleep_for(100ms);
        b.send("K");
    });
    // The real pause, which ends as soon as the link has bytes; counted.
    int pauses = 0;
    pyboard::Pause wake = [&, base = pyboard::defaultPause()](auto length, auto* wakeOn) {
        ++pauses;
        base(length, wakeOn);
    };
    TelnetToSerial link("127.0.0.1", "micro", "quartz", 10s, wake, board.port());
    pauses = 0;
    board.go.set_value();
    EXPECT_EQ(link.read(2), "OK");
    EXPECT_LE(pauses, 3);  // one per arrival, no polling while the answer is half there
}

TEST(TelnetTransport, ProtocolCommandsAreNoData) {
    TelnetBoard board([](TelnetBoard& b) {
        b.login();
        b.go.get_future().wait();
        // A command split over two sends, a subnegotiation with an escaped 0xFF in it, a NOP.
        b.send("a\xff");
        std::this_thread::sleep_for(20ms);
        b.send(
            "\xfd\x18"
            "b\xff\xfa\x18\x01\xff\xff\xff\xf0"
            "c\xff\xf1"
            "d");
    });
    TelnetToSerial link("127.0.0.1", "micro", "quartz", 10s, pyboard::defaultPause(), board.port());
    board.go.set_value();
    EXPECT_EQ(link.read(4), "abcd");
    link.close();
    board.waitForClose();
    EXPECT_NE(board.received().find("\xff\xfc\x18"), std::string::npos);  // WONT TERMINAL-TYPE
}

TEST(TelnetTransport, FailedLoginClosesTheLink) {
    // Each board stops at one step of the login.
    const std::function<void(TelnetBoard&)> scripts[] = {
        [](TelnetBoard& b) { b.send("Welcome\r\n"); },
        [](TelnetBoard& b) {
            b.send("Login as:");
            b.readUntil("\r\n");
            b.send("Who?");
        },
        [](TelnetBoard& b) {
            b.send("Login as:");
            b.readUntil("\r\n");
            b.send("Password:");
            b.readUntil("\r\n");
            b.send("Access denied\r\n");
        },
    };
    for (const auto& script : scripts) {
        TelnetBoard board(script);
        RecordingPause pauses;
        try {
            TelnetToSerial link("127.0.0.1", "micro", "quartz", 300ms, pauses.pause(),
                                board.port());
            ADD_FAILURE() << "logged in";
        } catch (const PyboardError& e) {
            EXPECT_STREQ(e.what(), "Failed to establish a telnet connection with the board");
        }
        board.waitForClose();
    }
}

TEST(TelnetTransport, LinkErrorsPassUnchanged) {
    TelnetBoard closing([](TelnetBoard&) { throw std::runtime_error("hang up"); });
    RecordingPause pauses;
    EXPECT_THROW(
        TelnetToSerial("127.0.0.1", "micro", "quartz", 10s, pauses.pause(), closing.port()),
        boost::system::system_error);

    unsigned short unused;
    {
        asio::io_context io;
        tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
        unused = probe.local_endpoint().port();
    }
    EXPECT_THROW(TelnetToSerial("127.0.0.1", "micro", "quartz", 10s, pauses.pause(), unused),
                 boost::system::system_error);
}

// How a session with a hostile board ended.
struct SessionEnd {
    std::string error;  // what the tool threw, or what kept it from ending
    std::chrono::milliseconds took{};
};

// Logs in with `limit` per wait, then writes `payload` bytes unless that is 0. On POSIX systems
// this runs in a child process whose address space may grow by at most `headroom` and which is
// given 5 s to end (isolation.h); Windows has no fork, so there the session runs here, unlimited.
SessionEnd hostileSession(unsigned short port, std::chrono::milliseconds limit,
                          std::size_t payload) {
    [[maybe_unused]] constexpr std::size_t headroom = 256u << 20;
    const auto start = std::chrono::steady_clock::now();
    const auto session = [port, limit, payload]() -> std::string {
        try {
            RecordingPause pauses;
            TelnetToSerial link("127.0.0.1", "micro", "quartz", limit, pauses.pause(), port);
            if (payload == 0) return "logged in";
            link.write(std::string(payload, 'p'));
            return "wrote it all";
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    auto took = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    };
#ifdef _WIN32
    std::string error = session();
    return {error, took()};
#else
    const LimitedEnd end = runLimited(session, headroom, 5s);
    return {end.text, took()};
#endif
}

TEST(TelnetTransport, HostileBoardsEndTheSessionInTime) {
    struct Case {
        const char* name;
        TelnetBoard::Script board;
        std::size_t payload;              // written once logged in; 0: none
        std::chrono::milliseconds limit;  // of each wait
        const char* error;                // what the session ends with
    };
    std::string doEcho, junk(64 * 1024, 'x');
    for (int i = 0; i < 8 * 1024; ++i) doEcho += "\xff\xfd\x01";
    const auto flooding = [](const std::string& flood) {
        return [flood](TelnetBoard& b) {
            for (;;) b.send(flood);  // never reading
        };
    };
    const Case cases[] = {
        // Asks without end and reads no answer: the link is dropped.
        {"negotiation", flooding(doEcho), 0, 10s,
         "telnet link dropped: the board leaves its answers unread"},
        // Sends data flat out and no prompt: the wait's limit still holds.
        {"data", flooding(junk), 0, 300ms,
         "Failed to establish a telnet connection with the board"},
        // Logs in, then takes no byte of a write far larger than the sockets hold: the write
        // gives up after the limit without progress.
        {"unread write",
         [](TelnetBoard& b) {
             b.login();
             b.go.get_future().wait();
         },
         8u << 20, 500ms, "telnet write: the board takes no data"},
        // Logs in, then offers option after option and reads the answers: the data still goes
        // out, between the answers.
        {"endless negotiation",
         [](TelnetBoard& b) {
             b.login();
             b.negotiateForever();
         },
         64 * 1024, 10s, "wrote it all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetBoard board(c.board);
        const SessionEnd end = hostileSession(board.port(), c.limit, c.payload);
        EXPECT_THAT(end.error, testing::StartsWith(c.error));
        // The error tells which way it ended; this, that it did not wait much past the limit.
        EXPECT_LT(end.took, c.limit + 2s);
    }
}

TEST(TelnetTransport, ABoardSendingFlatOutIsReadAsFastAsTheToolTakes) {
    TelnetBoard board([](TelnetBoard& b) {
        b.login();
        b.go.get_future().wait();
        const std::string junk(64 * 1024, 'x');
        for (int i = 0; i < 32; ++i) b.send(junk);  // 2 MiB
    });
    RecordingPause pauses;
    TelnetToSerial link("127.0.0.1", "micro", "quartz", 10s, pauses.pause(), board.port());
    board.go.set_value();
    // Whatever the board has sent, one look returns at once and holds a bounded part of it.
    std::size_t taken = 0;
    const auto start = std::chrono::steady_clock::now();
    while (taken < 2 * 1024 * 1024 && std::chrono::steady_clock::now() - start < 10s) {
        link.waitReadable(100ms);
        const std::size_t waiting = link.inWaiting();
        ASSERT_LE(waiting, 128u * 1024);
        taken += link.read(waiting).size();
    }
    EXPECT_EQ(taken, 2u * 1024 * 1024);
}

TEST(TelnetTransport, PyboardClosePrintsTheLine) {
    TelnetBoard board([](TelnetBoard& b) { b.login(); });
    RecordingPause pauses;
    pyboard::Pyboard pyb(std::make_unique<TelnetToSerial>("127.0.0.1", "micro", "quartz", 10s,
                                                          pauses.pause(), board.port()));
    testing::internal::CaptureStdout();
    pyb.close();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "serial closed\n");
    board.waitForClose();
}

}  // namespace
