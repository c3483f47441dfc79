// A local HTTPS server for the updater: a CA and a loopback certificate made on the spot, and
// the scripted server of tests/peers/update_server.js serving what each path is given.
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <cstdlib>
#else
#include <signal.h>
#include <stdlib.h>
#endif

#include "platform/child_process.h"
#include "tests/support/temp_folder.h"

namespace updater_test {

namespace fs = std::filesystem;

#ifdef _WIN32
// The folder of the peer that tests/updater/with-https-peer started for this Windows program
// under Wine, which shows the Unix root as drive Z:.
inline std::optional<fs::path> peerFolder() {
    const char* dir = std::getenv("QORVEX_HTTPS_PEER_DIR");
    if (!dir || *dir != '/') return std::nullopt;
    std::string path = std::string("Z:") + dir;
    for (char& c : path)
        if (c == '/') c = '\\';
    return fs::path(path);
}
#endif

// How the peer, a Linux program, names a file of the test.
inline std::string peerPath(const fs::path& path) {
#ifdef _WIN32
    std::string text = path.string();
    if (text.size() < 3 || (text[0] != 'Z' && text[0] != 'z') || text[1] != ':') {
        throw std::runtime_error("the Linux peer cannot reach " + text);
    }
    text.erase(0, 2);
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
#else
    return path.string();
#endif
}

// A fresh folder, removed with everything in it. On Windows it lies in the peer's folder, so
// that the peer can serve the files a test puts there.
class TempDir : public support::TempFolder {
  public:
#ifdef _WIN32
    TempDir() : TempFolder(peerFolder().value_or(fs::temp_directory_path()), "qorvex-updater") {}
#else
    TempDir() : TempFolder("qorvex-updater") {}
#endif
};

// Runs a command and returns its output; throws when it fails.
inline std::string runQuietly(std::vector<std::string> argv) {
    std::string shown = argv[0];
    auto child = platform::ChildProcess::spawn(
        {.argv = std::move(argv), .pipeStdout = true, .mergeStderr = true});
    std::string output;
    char buffer[512];
    while (std::size_t n = child.readStdout(buffer, sizeof buffer)) output.append(buffer, n);
    if (child.wait() != 0) throw std::runtime_error(shown + " failed: " + output);
    return output;
}

// The scripted server of tests/peers/https-peer. A Linux program starts it itself, in `dir`;
// a Windows program under Wine takes the one its wrapper started and resets it.
class LocalHttpsServer {
  public:
    explicit LocalHttpsServer([[maybe_unused]] const fs::path& dir) {
#ifdef _WIN32
        std::optional<fs::path> peer = peerFolder();
        const char* port = std::getenv("QORVEX_HTTPS_PEER_PORT");
        if (!peer || !port) {
            throw std::runtime_error("no HTTPS peer: run this under tests/updater/with-https-peer");
        }
        dir_ = *peer;
        base_ = std::string("https://localhost:") + port;
#else
        dir_ = dir;
        server_.emplace(platform::ChildProcess::spawn(
            {.argv = {std::string(QORVEX_TEST_PEERS) + "/https-peer", dir_.string()},
             .newSession = true,
             .pipeStdout = true}));
        std::string line;
        char c;
        while (server_->readStdout(&c, 1) == 1 && c != '\n') line.push_back(c);
        if (line.empty()) throw std::runtime_error("the HTTPS server did not start");
        base_ = "https://localhost:" + line;
#endif
        routesFile_ = dir_ / "routes.json";
        logFile_ = dir_ / "requests.log";
        writeRoutes();
        std::ofstream(logFile_).flush();
        // Loopback is never reached through a proxy.
#ifdef _WIN32
        _putenv_s("no_proxy", "127.0.0.1,localhost");
#else
        setenv("NO_PROXY", "127.0.0.1,localhost", 1);
#endif
    }
    ~LocalHttpsServer() {
#ifndef _WIN32
        server_->signalGroup(SIGTERM);
        server_->wait();
#endif
    }
    LocalHttpsServer(const LocalHttpsServer&) = delete;
    LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

    // What the server does for `path` from the next request on (see update_server.js).
    void route(const std::string& path, nlohmann::json what) {
        routes_[path] = std::move(what);
        writeRoutes();
    }
    std::string url(const std::string& path) const {
        return base_ + path;
    }
    fs::path caFile() const {
        return dir_ / "ca.pem";
    }
    // An address on one of the peer's other servers: "silent", which never answers, on
    // 127.0.0.1; "otherCert", whose certificate is for TLS clients only, on localhost.
    std::string otherUrl(const std::string& server, const std::string& path) const {
        std::ifstream ports(dir_ / "ports.json");
        int port = nlohmann::json::parse(ports).at(server);
        std::string host = server == "silent" ? "127.0.0.1" : "localhost";
        return "https://" + host + ":" + std::to_string(port) + path;
    }
    // A CA that did not sign the server's certificate.
    fs::path strangerCaFile() const {
        return dir_ / "stranger-ca.pem";
    }

    // The requests received so far: method, path, type, body.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> all;
        std::ifstream log(logFile_);
        for (std::string line; std::getline(log, line);) all.push_back(nlohmann::json::parse(line));
        return all;
    }
    std::vector<std::string> requestedPaths() const {
        std::vector<std::string> paths;
        for (const auto& request : requests()) paths.push_back(request["path"]);
        return paths;
    }

  private:
    void writeRoutes() {
        fs::path fresh = routesFile_;
        fresh += ".tmp";
        std::ofstream(fresh) << routes_.dump();
        fs::rename(fresh, routesFile_);
    }

    fs::path dir_;
    fs::path routesFile_;
    fs::path logFile_;
    nlohmann::json routes_ = nlohmann::json::object();
    std::optional<platform::ChildProcess> server_;
    std::string base_;
};

}  // namespace updater_test
