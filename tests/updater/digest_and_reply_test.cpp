/*
 * Checks the updater's building blocks one at a time: SHA-256 of files, MD5 whole and in pieces,
 * the comparison of a local digest with the server's, form encoding, the emptiness rule for JSON
 * values, and parsing of the firmware-information reply. Each test runs a table of inputs through
 * one function and compares it with a known result, tagging failures with the input.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "tests/updater/local_https_server.h"
#include "updater/digest.h"
#include "updater/file_info.h"
#include "updater/http_transfer.h"

namespace {

using nlohmann::json;
using updater_test::TempDir;

TEST(Sha256File, GivesLowercaseHexOfWellKnownInputs) {
    struct Case {
        std::string content;
        std::string digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Spans many 8192-byte blocks and ends inside one.
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // One folder serves every case; the same file is overwritten each time.
    TempDir dir;
    for (const Case& c : cases) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before it is hashed.
        std::ofstream(dir.path() / "file", std::ios::binary) << c.content;
        // The million-byte case fills 122 whole 8192-byte blocks (999424 bytes) and leaves 576
        // bytes for a partial last one.
        EXPECT_EQ(updater::sha256File(dir.path() / "file"), c.digest) << c.content.size();
    }
}

TEST(Md5, KnownDigestsWholeAndInPieces) {
    // RFC 1321's test suite.
    const std::pair<std::string, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : cases) EXPECT_EQ(updater::md5Hex(text), digest) << text;

    // Fed in uneven pieces across block boundaries, the digest is the same.
    std::string big(100000, '\0');
    // Since 7 and 256 share no factor, i * 7 runs through every byte value once in each 256 bytes.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    updater::Digest pieces(updater::Digest::Algorithm::md5);
    // 100000 bytes in 61-byte pieces make 1639 pieces and a last one of 21; no piece is a multiple
    // of MD5's 64-byte block, so pieces keep straddling block edges.
    for (std::size_t at = 0; at < big.size(); at += 61) {
        const std::size_t n = std::min<std::size_t>(61, big.size() - at);
        pieces.update(reinterpret_cast<const unsigned char*>(big.data() + at), n);
    }
    EXPECT_EQ(pieces.finishHex(), updater::md5Hex(big));
}

TEST(Sha256File, ThrowsForMissingFilesAndFolders) {
    TempDir dir;
    EXPECT_THROW(updater::sha256File(dir.path() / "absent"), std::system_error);
    // A folder is refused with the same exception as a missing path.
    EXPECT_THROW(updater::sha256File(dir.path()), std::system_error);
}

// Only the case of a-f may differ; anything else, such as padding, a changed length, a non-hex
// letter or another digest, is a mismatch.
TEST(DigestsMatch, IgnoresLetterCaseOfTheHexDigitsOnly) {
    const std::string local = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = local;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string spaced = local;
    // Position 10 swaps a digit for a space and keeps the length at 64.
    spaced[10] = ' ';
    std::string letterG = local;
    letterG[1] = 'g';
    struct Case {
        std::string server;
        bool matches;
    };
    const Case cases[] = {
        {local, true},
        {upper, true},
        {"BA7816bf8f01CFEA414140de5dae2223b00361a396177a9cb410ff61f20015AD", true},
        {spaced, false},
        {local + " ", false},
        {" " + local, false},
        {local.substr(0, 63), false},
        {local + "0", false},
        {letterG, false},
        {"", false},
        {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updater::digestsMatch(local, c.server), c.matches) << '"' << c.server << '"';
    }
}

// A space becomes %20, not '+'; '+', '/' and '%' are escaped; non-ASCII input is escaped byte by
// byte in capital hex; an empty name and value still give "=".
TEST(EncodeForm, KeepsUnreservedCharactersAndEscapesEveryOtherByte) {
    struct Case {
        updater::FormFields fields;
        std::string form;
    };
    const Case cases[] = {
        {{{"action", "getFirmwareInfo"}}, "action=getFirmwareInfo"},
        {{{"a", "1"}, {"b", "x y"}}, "a=1&b=x%20y"},
        {{{"k&=", "-._~+/%"}}, "k%26%3D=-._~%2B%2F%25"},
        {{{"名", "\xff"}}, "%E5%90%8D=%FF"},
        {{{"", ""}}, "="},
    };
    for (const Case& c : cases) EXPECT_EQ(updater::encodeForm(c.fields), c.form) << c.form;
}

// Zero of every numeric kind, including -0.0, and empty strings, arrays and objects are empty; a
// string "0" or " ", or a container holding a null or zero, is not.
TEST(IsEmptyValue, FollowsTheEmptinessRule) {
    for (const json& empty : {json(nullptr), json(false), json(0), json(0u), json(0.0), json(-0.0),
                              json(""), json::array(), json::object()}) {
        EXPECT_TRUE(updater::isEmptyValue(empty)) << empty.dump();
    }
    for (const json& full : {json(true), json(1), json(-1), json(0.5), json("0"), json(" "),
                             json::array({0}), json::object({{"a", nullptr}})}) {
        EXPECT_FALSE(updater::isEmptyValue(full)) << full.dump();
    }
}

// The extra key "x" must neither fail the parse nor appear anywhere.
TEST(ParseFileInfo, ReadsTheThreeKeysAndIgnoresOthers) {
    auto info = updater::parseFileInfo(
        R"({"esp32c3Version":"1.2","esp32c3SHA256":"ab","esp32c3File":"https://h/f","x":1})");
    EXPECT_EQ(info.version, "1.2");
    EXPECT_EQ(info.digest, "ab");
    EXPECT_EQ(info.address, "https://h/f");
}

// A reply whose value nests `levels` arrays deep.
std::string nestedReply(int levels) {
    // The reply's own object is valid around any depth; only the digest's value grows.
    return R"({"esp32c3Version":"1","esp32c3File":"https://h/f","esp32c3SHA256":)" +
           std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(ParseFileInfo, RefusesBodiesItCannotRead) {
    // Refused: no JSON, JSON that is no object, an object lacking the file or the version, and a
    // value one level past the depth that passes below.
    for (const std::string& body : std::initializer_list<std::string>{
             "", "<html>busy</html>", "[1,2]", "\"text\"",
             R"({"esp32c3Version":"1","esp32c3SHA256":"ab"})",
             R"({"esp32c3SHA256":"ab","esp32c3File":"f"})", nestedReply(513)}) {
        EXPECT_THROW(updater::parseFileInfo(body), std::runtime_error) << body.substr(0, 80);
    }
}

TEST(ParseFileInfo, ReadsAndWritesOutValuesNestedUpToTheBound) {
    auto info = updater::parseFileInfo(nestedReply(512));
    // 512 opening and 512 closing brackets written out give 1024 characters, so the nested value
    // survives parsing whole.
    EXPECT_EQ(updater::textOf(info.digest).size(), 1024u);
}

}  // namespace
