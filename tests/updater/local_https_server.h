// A local HTTPS server for the updater: a CA and a loopback certificate made on the spot, and
// the scripted server of tests/peers/update_server.js serving what each path is given.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace updater_test {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string name = (fs::temp_directory_path() / "qorvex-updater-XXXXXX").string();
        if (!mkdtemp(name.data())) throw std::runtime_error("cannot make a temporary folder");
        path_ = name;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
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

// A self-signed CA in `dir`/`name`.pem with its key in `name`.key.
inline void makeCa(const fs::path& dir, const std::string& name) {
    runQuietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                "/CN=Qorvex test " + name, "-keyout", (dir / (name + ".key")).string(), "-out",
                (dir / (name + ".pem")).string()});
}

class LocalHttpsServer {
  public:
    explicit LocalHttpsServer(const fs::path& dir)
        : dir_(dir), routesFile_(dir / "routes.json"), logFile_(dir / "requests.log") {
        makeCa(dir_, "ca");
        makeCa(dir_, "stranger-ca");
        runQuietly({"openssl",
                    "req",
                    "-x509",
                    "-newkey",
                    "ec",
                    "-pkeyopt",
                    "ec_paramgen_curve:prime256v1",
                    "-nodes",
                    "-days",
                    "2",
                    "-subj",
                    "/CN=127.0.0.1",
                    "-addext",
                    "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-addext",
                    "basicConstraints=CA:FALSE",
                    "-CA",
                    (dir_ / "ca.pem").string(),
                    "-CAkey",
                    (dir_ / "ca.key").string(),
                    "-keyout",
                    (dir_ / "server.key").string(),
                    "-out",
                    (dir_ / "server.pem").string()});
        writeRoutes();
        std::ofstream(logFile_).flush();
        server_.emplace(platform::ChildProcess::spawn(
            {.argv = {"node", std::string(QORVEX_TEST_PEERS) + "/update_server.js",
                      (dir_ / "server.pem").string(), (dir_ / "server.key").string(),
                      routesFile_.string(), logFile_.string()},
             .newSession = true,
             .pipeStdout = true}));
        std::string line;
        char c;
        while (server_->readStdout(&c, 1) == 1 && c != '\n') line.push_back(c);
        if (line.empty()) throw std::runtime_error("the HTTPS server did not start");
        base_ = "https://127.0.0.1:" + line;
        // Loopback is never reached through a proxy.
        setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    }
    ~LocalHttpsServer() {
        server_->signalGroup(SIGTERM);
        server_->wait();
    }
    LocalHttpsServer(const LocalHttpsServer&) = delete;
    LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

    // What the server does for `path` from the next request on (see update_server.js).
    void route(const std::string& path, nlohmann::json what) {
        routes_[path] = std::move(what);
        writeRoutes();
    }
    std::string url(const std::string& path) const { return base_ + path; }
    fs::path caFile() const { return dir_ / "ca.pem"; }
    // A CA that did not sign the server's certificate.
    fs::path strangerCaFile() const { return dir_ / "stranger-ca.pem"; }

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
