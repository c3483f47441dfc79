/*
 * Runs the whole updater against the local HTTPS server: the fixture writes a 30000-byte image,
 * serves it at /image.bin and announces its version, digest and address at /info. Each test then
 * reshapes the routes, the installed image or the settings, runs check() (or an UpdateThread) with
 * standard output and error captured, and checks the printed lines, whether the image and its
 * ".new" side file exist and what they hold, and which paths the server logged. Route changes take
 * effect from the next request, so a test may change them between checks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "platform/win32_text.h"
#else
#include "tests/updater/file_calls_probe.h"
#endif
#include "tests/updater/local_https_server.h"
#include "updater/digest.h"
#include "updater/update_thread.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using updater::Updater;
using updater::UpdaterSettings;
using updater_test::LocalHttpsServer;
using updater_test::peerPath;
using updater_test::TempDir;

// Printed first whenever the image is absent before the check; expected outputs of missing-image
// cases start with it.
const std::string kMissing = "原文件不存在，开始下载新文件\n";

// A file that cannot be opened reads as "", which the tests use for a missing image.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the parent folders first, so the image's nested folders need not exist beforehand.
void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The file's SHA-256 from a tool other than the updater where there is one. Windows has none
// under Wine; there sha256File stands in, checked against well-known digests of its own.
std::string referenceDigest(const fs::path& file) {
#ifdef _WIN32
    return updater::sha256File(file);
#else
    // sha256sum prints the digest and then the file's name; the first 64 characters are the hex
    // digest.
    return updater_test::runQuietly({"sha256sum", file.string()}).substr(0, 64);
#endif
}

void setEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
    // The wide call keeps non-ASCII values, such as the Chinese-named CA folder, intact.
    _wputenv_s(platform::widen(name).c_str(), platform::widen(value).c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

void unsetEnvironment(const char* name) {
#ifdef _WIN32
    // An empty value removes the variable under the Microsoft C runtime.
    _wputenv_s(platform::widen(name).c_str(), L"");
#else
    unsetenv(name);
#endif
}

struct Output {
    std::string out;
    std::string err;
};

class UpdaterTest : public testing::Test {
  protected:
    void SetUp() override {
        // Several 8192-byte chunks, with bytes of every value.
        for (int i = 0; i < 30000; ++i) newImage.push_back(static_cast<char>(i * 7 % 256));
        writeFile(temp.path() / "served.bin", newImage);
        newDigest = referenceDigest(temp.path() / "served.bin");
        // The server reads the file itself, so it gets the path in the peer's own form.
        server.route("/image.bin", {{"file", served()}});
        announce("1.0.3", newDigest, server.url("/image.bin"));
    }

    // "/hop1" to "/hop5", each redirecting to the next and the last to the image: 5 redirects.
    void routeRedirectChain() {
        for (int hop = 0; hop < 5; ++hop) {
            std::string next = hop == 4 ? "/image.bin" : "/hop" + std::to_string(hop + 2);
            server.route("/hop" + std::to_string(hop + 1), {{"redirect", server.url(next)}});
        }
    }

    // Takes JSON rather than strings so that tests can announce numbers, nulls, arrays or objects;
    // the "notes" key must be ignored by the parser.
    void announce(json version, json digest, json address) {
        server.route("/info", {{"body", json{{"esp32c3Version", version},
                                             {"esp32c3SHA256", digest},
                                             {"esp32c3File", address},
                                             {"notes", "ignored"}}
                                            .dump()}});
    }

    // Fields not set here keep UpdaterSettings' defaults, such as the deadlines of whole requests
    // and the bound on image size.
    UpdaterSettings settings(std::chrono::milliseconds infoLimit = 5s,
                             std::chrono::milliseconds downloadLimit = 5s) {
        UpdaterSettings s;
        s.endpoint = server.url("/info");
        s.caBundle = server.caFile().string();
        s.infoTimeLimit = infoLimit;
        s.downloadTimeLimit = downloadLimit;
        return s;
    }

    // Only check_for_updates runs while both streams are captured; the pair of captured texts is
    // what the tests compare.
    Output check(const UpdaterSettings& s) {
        Updater updater(s);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        updater.check_for_updates(image);
        return {testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    }
    Output check() { return check(settings()); }

    // The firmware the user has: the old image, or none at all.
    void placeOldImage(bool present) {
        // Removing an image that is not there is no error, so this also works on a fresh fixture.
        if (present)
            writeFile(image, oldImage);
        else
            fs::remove(image);
    }

    // The served image as the peer names it.
    std::string served() const { return peerPath(temp.path() / "served.bin"); }

    // Declared before the server so it exists first and is removed last; the server works in its
    // folder.
    TempDir temp;
    LocalHttpsServer server{temp.path()};
    // A user name in Chinese in the install path, as on many Windows computers.
    fs::path image = temp.path() / u8"张三" / "install/device/ESP32C3/firmware/esp32c3.bin";
    // Appends to the file name without a separator: ".../esp32c3.bin.new", in the same folder as
    // the image.
    fs::path side = fs::path(image) += ".new";
    std::string newImage;
    std::string newDigest;
    const std::string oldImage = "the old firmware";
};

// A matching image leads to no download, and even a side file left from an earlier start stays as
// it was.
TEST_F(UpdaterTest, ImagePresentAndCurrentMakesOnlyTheInformationRequest) {
    writeFile(image, newImage);
    writeFile(side, "left from an earlier start");
    Output result = check();
    EXPECT_EQ(result.out, "文件已是最新版本\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile(side), "left from an earlier start");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0]["body"], "action=getFirmwareInfo");
}

TEST_F(UpdaterTest, DifferingImageIsReplacedByAVerifiedDownload) {
    server.route("/moved", {{"redirect", server.url("/image.bin")}});
    server.route("/relative", {{"redirect", "image.bin"}});
    routeRedirectChain();
    // A direct address, an absolute redirect, a relative one and a chain of five; each run starts
    // from the old image again.
    for (const char* path : {"/image.bin", "/moved", "/relative", "/hop1"}) {
        SCOPED_TRACE(path);
        writeFile(image, oldImage);
        announce("1.0.3", newDigest, server.url(path));
        Output result = check();
        EXPECT_EQ(result.out, "文件已更新\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(readFile(image), newImage);
        EXPECT_FALSE(fs::exists(side));
    }
}

// Neither the image nor any of its folders, including the Chinese-named one, exists before the
// check.
TEST_F(UpdaterTest, MissingImageAndFolderAreCreated) {
    Output result = check();
    EXPECT_EQ(result.out, kMissing + "文件已更新\n");
    EXPECT_EQ(readFile(image), newImage);
    EXPECT_FALSE(fs::exists(side));
    EXPECT_THAT(server.requestedPaths(), ElementsAre("/info", "/image.bin"));
}

TEST_F(UpdaterTest, LeftoverSideFileIsEmptiedAndRewritten) {
    // 100000 bytes against a 30000-byte image: the result can equal the image only if the side
    // file is emptied first.
    writeFile(side, std::string(100000, 'x'));
    Output result = check();
    EXPECT_EQ(result.out, kMissing + "文件已更新\n");
    EXPECT_EQ(readFile(image), newImage);
}

// A capitalized digest must both match an image already in place and verify a fresh download,
// present or missing.
TEST_F(UpdaterTest, DigestInCapitalsIsAccepted) {
    announce("1.0.3", upper(newDigest), server.url("/image.bin"));
    writeFile(image, newImage);
    EXPECT_EQ(check().out, "文件已是最新版本\n");

    writeFile(image, oldImage);
    EXPECT_EQ(check().out, "文件已更新\n");
    EXPECT_EQ(readFile(image), newImage);

    fs::remove(image);
    EXPECT_EQ(check().out, kMissing + "文件已更新\n");
    EXPECT_EQ(readFile(image), newImage);
}

TEST_F(UpdaterTest, WrongDigestKeepsTheImageAndLeavesNoSideFile) {
    std::string spaced = newDigest;
    spaced[20] = ' ';
    // Each differs from the real digest only by a space, a trailing space, a lost last digit, or
    // being a different well-formed digest.
    const std::string wrongDigests[] = {
        spaced,
        newDigest + " ",
        newDigest.substr(0, 63),
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
    };
    for (const std::string& digest : wrongDigests) {
        SCOPED_TRACE(digest);
        announce("1.0.3", digest, server.url("/image.bin"));

        writeFile(image, oldImage);
        Output present = check();
        EXPECT_EQ(present.out, "新文件校验和错误\n");
        EXPECT_EQ(readFile(image), oldImage);
        EXPECT_FALSE(fs::exists(side));

        fs::remove(image);
        Output missing = check();
        EXPECT_EQ(missing.out, kMissing + "新文件校验和错误\n");
        EXPECT_FALSE(fs::exists(image));
        EXPECT_FALSE(fs::exists(side));
    }
}

TEST_F(UpdaterTest, AnEmptyValueMeansNoDownload) {
    const std::string address = server.url("/image.bin");
    // Each row makes exactly one of the three values empty under isEmptyValue.
    const json cases[][3] = {
        {"", newDigest, address},
        {0, newDigest, address},
        {false, newDigest, address},
        {nullptr, newDigest, address},
        {0.0, newDigest, address},
        {json::array(), newDigest, address},
        {json::object(), newDigest, address},
        {"1.0.3", "", address},
        {"1.0.3", newDigest, ""},
    };
    for (const auto& [version, digest, file] : cases) {
        SCOPED_TRACE(version.dump() + " " + digest.dump() + " " + file.dump());
        announce(version, digest, file);
        writeFile(image, oldImage);
        Output result = check();
        EXPECT_EQ(result.out, "获取文件信息失败\n");
        EXPECT_EQ(readFile(image), oldImage);
    }
    // No path other than /info was ever asked for, so no download began.
    for (const auto& path : server.requestedPaths()) EXPECT_EQ(path, "/info");
}

TEST_F(UpdaterTest, InformationRequestFailuresAreReported) {
    server.route("/broken", {{"status", 500}, {"body", "{}"}});
    server.route("/nowhere", {{"status", 302}, {"body", "{}"}});
    // substr(5) drops "https", turning the address into the same one over plain http.
    std::string plain = "http" + server.url("/info").substr(5);
    server.route("/to-plain", {{"redirect", plain}});
    std::string wrongHost = server.url("/info");
    // "localhost" has 9 letters; the same server is reached by IP, which its certificate does not
    // name.
    wrongHost.replace(wrongHost.find("localhost"), 9, "127.0.0.1");
    struct Case {
        const char* name;
        std::string endpoint;
        fs::path ca;
        std::string description;
    };
    const Case cases[] = {
        {"error status", server.url("/broken"), server.caFile(), "returned error: 500"},
        {"untrusted certificate", server.url("/info"), server.strangerCaFile(), "certificate"},
        // The system's own trust store knows nothing of the test CA.
        {"system trust store", server.url("/info"), "", "certificate"},
        // The certificate names localhost only.
        {"wrong host name", wrongHost, server.caFile(), "certificate"},
        {"no connection", "https://127.0.0.1:1/info", server.caFile(), "onnect"},
        {"redirect away from https", server.url("/to-plain"), server.caFile(), "\"http\""},
        {"302 without an address", server.url("/nowhere"), server.caFile(),
         "302 without an address"},
        // Signed by the trusted CA, but for TLS clients only.
        {"certificate not for servers", server.otherUrl("otherCert", "/info"), server.caFile(),
         "certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterSettings s = settings();
        s.endpoint = c.endpoint;
        s.caBundle = c.ca.string();
        Output result = check(s);
        // Each failure prints one line with the request's error and then the information-failure
        // line.
        EXPECT_THAT(result.out, StartsWith("网络请求失败： "));
        EXPECT_THAT(result.out, HasSubstr(c.description));
        EXPECT_THAT(result.out, testing::EndsWith("\n获取文件信息失败\n"));
        // Exactly two newlines: the error description must fit on one line.
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 2);
        EXPECT_FALSE(fs::exists(image));
    }
}

TEST_F(UpdaterTest, StalledInformationRequestTimesOut) {
    // The server accepts the request but never sends headers; only the 300 ms limit can end it.
    server.route("/info", {{"stall", "headers"}});
    auto start = std::chrono::steady_clock::now();
    Output result = check(settings(300ms));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.out, "请求超时\n获取文件信息失败\n");
    // The time limit must have run out in full before the timeout is reported.
    EXPECT_GE(took, 300ms);
    // Far below the request's own deadline; a loaded machine under Wine took 2.3 s.
    EXPECT_LT(took, 10s);
}

TEST_F(UpdaterTest, TricklingInformationRequestTimesOutAtItsDeadline) {
    // Never idle for long, and far from the bound on what is kept of a reply.
    server.route("/info", {{"endless", true}, {"dripMs", 50}});
    // A 5 s idle limit never fires against 50 ms drips, so only the 500 ms deadline can end the
    // request.
    UpdaterSettings s = settings(5s);
    s.infoDeadline = 500ms;
    auto start = std::chrono::steady_clock::now();
    Output result = check(s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.out, "请求超时\n获取文件信息失败\n");
    EXPECT_EQ(result.err, "");
    EXPECT_LT(took, 10s);
}

TEST_F(UpdaterTest, StalledDownloadTimesOutLeavingNoPartialSideFile) {
    // The download stalls for 10 s, far past its 300 ms limit.
    server.route("/image.bin", {{"file", served()}, {"stall", 10000}});
    for (bool present : {true, false}) {
        SCOPED_TRACE(present);
        placeOldImage(present);
        Output result = check(settings(5s, 300ms));
        EXPECT_EQ(result.out, (present ? "" : kMissing) + "请求超时\n文件下载失败\n");
        EXPECT_FALSE(fs::exists(side));
        // Present: the old image is untouched. Missing: it stays missing, with nothing partial in
        // its place.
        EXPECT_EQ(readFile(image), present ? oldImage : "");
        EXPECT_EQ(fs::exists(image), present);
    }
}

TEST_F(UpdaterTest, SlowButSteadyDownloadIsNotCutOff) {
    // About 700 ms in all, but never more than 100 ms without data.
    server.route("/image.bin", {{"file", served()}, {"dripMs", 100}});
    Output result = check(settings(5s, 400ms));
    EXPECT_EQ(result.out, kMissing + "文件已更新\n");
    EXPECT_EQ(readFile(image), newImage);
}

TEST_F(UpdaterTest, DownloadFailuresAreReportedAndLeaveTheImage) {
    server.route("/gone", {{"status", 404}, {"body", "not here"}});
    server.route("/half", {{"file", served()}, {"breakAfter", 15000}});
    const std::string fileAddress = "file://" + served();
    server.route("/to-file", {{"redirect", fileAddress}});
    server.route("/loop", {{"redirect", server.url("/loop")}});
    routeRedirectChain();
    // "/hop0" puts one more hop before the chain of five that passes elsewhere: six redirects,
    // which are refused.
    server.route("/hop0", {{"redirect", server.url("/hop1")}});
    server.route("/nowhere", {{"status", 302}, {"body", "not the image"}});
    server.route("/choices", {{"status", 300}, {"body", "not the image"}});
    struct Case {
        const char* name;
        std::string address;
        std::string description;
    };
    const Case cases[] = {
        {"error status", server.url("/gone"), "returned error: 404"},
        {"broken off half-way", server.url("/half"), ""},
        {"file address", fileAddress, "file"},
        {"redirect to a file address", server.url("/to-file"), "file"},
        {"redirect loop", server.url("/loop"), "redirects"},
        {"six redirects", server.url("/hop0"), "redirects"},
        {"302 without an address", server.url("/nowhere"), "302 without an address"},
        {"300 without an address", server.url("/choices"), "300 without an address"},
        {"no connection", "http://127.0.0.1:1/image.bin", "onnect"},
        // Never guessed to mean http.
        {"no scheme", server.url("/image.bin").substr(8), "scheme"},
    };
    for (const Case& c : cases) {
        for (bool present : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (present ? ", image present" : ", image missing"));
            // Neither a partial download nor one left by an earlier start stays behind.
            writeFile(side, "left from an earlier start");
            placeOldImage(present);
            announce("1.0.3", newDigest, c.address);
            Output result = check();
            std::string head = present ? "" : kMissing;
            EXPECT_THAT(result.out, StartsWith(head + "文件下载失败： "));
            EXPECT_THAT(result.out, HasSubstr(c.description));
            EXPECT_THAT(result.out, testing::EndsWith("\n文件下载失败\n"));
            // Two lines, or three with the missing-image line.
            EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), present ? 2 : 3);
            EXPECT_EQ(fs::exists(image), present);
            EXPECT_EQ(readFile(image), present ? oldImage : "");
            EXPECT_FALSE(fs::exists(side));
        }
    }
}

TEST_F(UpdaterTest, OverLongAndEndlessDownloadsEndWithTheDownloadFailure) {
    const std::size_t size = newImage.size();
    server.route("/endless", {{"endless", true}});
    server.route("/trickle", {{"endless", true}, {"dripMs", 50}});
    // Declares one byte over 16 MiB and sends nothing: only the declared length can end it.
    server.route("/declared", {{"body", ""}, {"length", (16 << 20) + 1}, {"stall", 0}});
    struct Case {
        const char* name;
        std::string path;
        std::uint64_t maxImageSize;
        std::chrono::milliseconds deadline;
        std::string lines;  // after the line of a missing image
    };
    const std::string tooLarge = "文件下载失败： the download is larger than ";
    // 1 << 20 and 16 << 20 are shown in MiB and in bytes; 29999, no whole number of MiB, only in
    // bytes.
    const Case cases[] = {
        {"endless body", "/endless", 1 << 20, 5s,
         tooLarge + "1 MiB (1048576 bytes)\n文件下载失败\n"},
        {"declared longer than 16 MiB", "/declared", 16 << 20, 5s,
         tooLarge + "16 MiB (16777216 bytes)\n文件下载失败\n"},
        {"an image one byte over the bound", "/image.bin", size - 1, 5s,
         tooLarge + std::to_string(size - 1) + " bytes\n文件下载失败\n"},
        // Never idle for long, but past the deadline of the whole download.
        {"endless trickle", "/trickle", 16 << 20, 600ms, "请求超时\n文件下载失败\n"},
        {"an image just at the bound", "/image.bin", size, 5s, "文件已更新\n"},
    };
    for (const Case& c : cases) {
        for (bool present : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (present ? ", image present" : ", image missing"));
            // A side file left by the previous case must not affect this one.
            fs::remove(side);
            placeOldImage(present);
            announce("1.0.3", newDigest, server.url(c.path));
            UpdaterSettings s = settings(5s, 5s);
            s.maxImageSize = c.maxImageSize;
            s.downloadDeadline = c.deadline;
            auto start = std::chrono::steady_clock::now();
            Output result = check(s);
            auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(result.out, (present ? "" : kMissing) + c.lines);
            EXPECT_LT(took, 10s);
            // Only the case at the bound replaces the image; every other case leaves it as it was
            // or missing.
            bool replaced = c.lines == "文件已更新\n";
            EXPECT_EQ(fs::exists(image), present || replaced);
            EXPECT_EQ(readFile(image), replaced ? newImage : present ? oldImage : "");
            EXPECT_FALSE(fs::exists(side));
        }
    }
}

TEST_F(UpdaterTest, ServerThatNeverAnswersTheHandshakeTimesOut) {
    // Its port is read from the peer's ports.json; it accepts connections but never answers the
    // TLS handshake.
    const std::string silent = server.otherUrl("silent", "/info");
    // The information request, then the download.
    const std::pair<std::string, std::string> cases[] = {
        {silent, "请求超时\n获取文件信息失败\n"},
        {server.url("/info"), "请求超时\n文件下载失败\n"},
    };
    // The real /info announces an image on the silent server, so the second case reaches the
    // download before stalling.
    announce("1.0.3", newDigest, server.otherUrl("silent", "/image.bin"));
    writeFile(image, oldImage);
    for (const auto& [endpoint, lines] : cases) {
        SCOPED_TRACE(endpoint);
        // Both limits are 300 ms, so either stage reports a timeout well within the test's time.
        UpdaterSettings s = settings(300ms, 300ms);
        s.endpoint = endpoint;
        Output result = check(s);
        EXPECT_EQ(result.out, lines);
        EXPECT_EQ(readFile(image), oldImage);
    }
}

#ifndef _WIN32
// Uses the file-call probe to check the order: the side file is fsynced and then renamed onto the
// image, with no other call on either file.
TEST_F(UpdaterTest, SideFileIsOnTheDiskBeforeItIsRenamedIntoPlace) {
    for (bool present : {true, false}) {
        SCOPED_TRACE(present ? "image present" : "image missing");
        placeOldImage(present);
        updater_test::startRecordingFileCalls();
        Output result = check();
        std::vector<std::string> calls;
        for (std::string& call : updater_test::stopRecordingFileCalls()) {
            // The side file's name contains "esp32c3.bin", so this keeps calls on both files and
            // drops those of the server and others.
            if (call.find("esp32c3.bin") != std::string::npos) calls.push_back(std::move(call));
        }
        EXPECT_EQ(result.out, (present ? "" : kMissing) + "文件已更新\n");
        // As the system names the files.
        fs::path folder = fs::canonical(image.parent_path());
        std::string canonicalSide = (folder / side.filename()).string();
        EXPECT_THAT(calls, ElementsAre("fsync " + canonicalSide,
                                       "rename " + side.string() + " " + image.string()));
    }
}
#endif

TEST_F(UpdaterTest, UnreadableImageIsReportedAndNothingIsDownloaded) {
    // A folder where the image should be: unreadable even for root.
    fs::create_directories(image);
    Output result = check();
    EXPECT_THAT(result.out, StartsWith("校验和计算失败： "));
    EXPECT_THAT(result.out, HasSubstr("esp32c3.bin"));
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
    // The information request comes first, and the failed hash of the image then stops the check
    // before any download.
    EXPECT_THAT(server.requestedPaths(), ElementsAre("/info"));
}

TEST_F(UpdaterTest, UnreadableReplyStopsTheThreadWithAReportOnStandardError) {
    // Over the bound on what is kept of a reply.
    writeFile(temp.path() / "huge.json", "[" + std::string(1 << 20, ' ') + "]");
    const json replies[] = {
        {{"body", "<html>maintenance</html>"}},
        {{"body", "[1, 2, 3]"}},
        {{"body", json{{"esp32c3Version", "1"}, {"esp32c3SHA256", newDigest}}.dump()}},
        {{"file", peerPath(temp.path() / "huge.json")}},
        // Within the size bound, but deep enough to overflow the stack of a recursive walk.
        {{"body", R"({"esp32c3Version":"1","esp32c3File":"f","esp32c3SHA256":)" +
                      std::string(400000, '[') + std::string(400000, ']') + "}"}},
    };
    for (const json& reply : replies) {
        SCOPED_TRACE(reply.dump().substr(0, 80));
        server.route("/info", reply);
        Updater updater(settings());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        {
            updater::UpdateThread thread(updater, image);
            thread.start();
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                    StartsWith("firmware update check stopped: the firmware-information reply"));
        EXPECT_FALSE(fs::exists(image));
    }
    EXPECT_THAT(server.requestedPaths(), testing::Each("/info"));
    // One /info request per reply, and no download after any of them.
    EXPECT_EQ(server.requestedPaths().size(), std::size(replies));
}

TEST_F(UpdaterTest, FolderThatCannotBeMadeStopsTheCheck) {
    // A plain file where the image's folder should be.
    writeFile(image.parent_path(), "not a folder");
    Output result = check();
    EXPECT_EQ(result.out, kMissing);
    EXPECT_THAT(result.err, StartsWith("firmware update check stopped: "));
    EXPECT_THAT(result.err, HasSubstr("firmware"));
}

TEST_F(UpdaterTest, AddressesComeFromTheEnvironment) {
    // The checks below read both settings only through fromEnvironment.
    setEnvironment("QORVEX_UPDATE_URL", server.url("/info"));
    // Through the wide environment on Windows: a CA bundle in a Chinese-named folder.
    fs::path bundle = temp.path() / u8"证书" / "ca.pem";
    fs::create_directories(bundle.parent_path());
    fs::copy_file(server.caFile(), bundle);
    setEnvironment("QORVEX_CA_BUNDLE", bundle.string());
    UpdaterSettings fromEnvironment = UpdaterSettings::fromEnvironment();
    EXPECT_EQ(check(fromEnvironment).out, kMissing + "文件已更新\n");

    std::string plain = "http" + server.url("/info").substr(5);
    setEnvironment("QORVEX_UPDATE_URL", plain);
    // A plain http address from the environment is refused before any request; only stderr reports
    // it.
    Output refused = check(UpdaterSettings::fromEnvironment());
    // Both variables are removed so that later tests see the defaults.
    unsetEnvironment("QORVEX_UPDATE_URL");
    unsetEnvironment("QORVEX_CA_BUNDLE");
    EXPECT_EQ(refused.out, "");
    EXPECT_THAT(refused.err, HasSubstr("only https"));
    EXPECT_THAT(refused.err, HasSubstr(plain));
    // Only the first check reached the server.
    EXPECT_THAT(server.requestedPaths(), ElementsAre("/info", "/image.bin"));
}

TEST(UpdaterSettings, DefaultsToTheBuildSettingAndThePartsTimeLimits) {
    unsetEnvironment("QORVEX_UPDATE_URL");
    unsetEnvironment("QORVEX_CA_BUNDLE");
    UpdaterSettings s = UpdaterSettings::fromEnvironment();
    EXPECT_THAT(s.endpoint, StartsWith("https://"));
    // The default endpoint is https and ends in the build's path.
    EXPECT_THAT(s.endpoint, testing::EndsWith("/new/tarnikUpdate/melvar_library_action.php"));
    EXPECT_EQ(s.caBundle, "");
    EXPECT_EQ(s.infoTimeLimit, 10s);
    EXPECT_EQ(s.downloadTimeLimit, 100s);
    EXPECT_EQ(s.infoDeadline, 1min);
    EXPECT_EQ(s.downloadDeadline, 10min);
    // 16u << 20 is 16 MiB, 16777216 bytes.
    EXPECT_EQ(s.maxImageSize, 16u << 20);
}

TEST(UpdateThread, RunsNothingUntilStartedAndJoinsOnDestruction) {
    UpdaterSettings s;
    // An ftp address is refused at once with "only https", so the thread's run is visible on
    // stderr.
    s.endpoint = "ftp://nowhere.example/";
    Updater updater(s);
    testing::internal::CaptureStderr();
    { updater::UpdateThread idle(updater, "image.bin"); }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    {
        updater::UpdateThread thread(updater, "image.bin");
        thread.start();
        thread.join();
        // A second join must be harmless, and so must the destructor's join after it.
        thread.join();
    }
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("only https"));
}

}  // namespace
