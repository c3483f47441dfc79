// Pyboard: one MicroPython board reached over a board connection, driven through its raw REPL.
//
// Opening lives in pyboard_open.cpp, closing in pyboard.cpp, the raw REPL in raw_repl.cpp, the file
// operations in fs_ops.cpp. One thread uses an object at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/pyboard/bounded_connection.h"
#include "tools/pyboard/connection.h"
#include "tools/pyboard/defaults.h"
#include "tools/pyboard/literal.h"
#include "tools/pyboard/pause.h"
#include "tools/pyboard/received.h"
#include "tools/pyboard/timeout.h"

namespace pyboard {

// Receives every chunk of board output as it arrives, end markers included.
using DataConsumer = std::function<void(std::string_view)>;
// Called with (bytes moved so far, size of the source) after every chunk that moved bytes.
using ProgressCallback = std::function<void(std::int64_t written, std::int64_t total)>;
// What a board program wrote: (standard output, error output), end markers removed.
using ExecResult = std::pair<Bytes, Bytes>;

// One directory entry as fs_listdir returns it ("dir_result").
struct listdir_result {
    std::string name;
    std::int64_t st_mode = 0;
    std::int64_t st_ino = 0;
    std::int64_t st_size = 0;
    bool operator==(const listdir_result&) const = default;
};

// The ten integers of a board stat, in the board's order.
struct StatResult {
    std::array<std::int64_t, 10> fields{};
    std::int64_t st_mode() const { return fields[0]; }
    std::int64_t st_ino() const { return fields[1]; }
    std::int64_t st_size() const { return fields[6]; }
};

struct PyboardOptions {
    std::string baudrate = std::to_string(defaults::baudrate);  // decimal text; serial only
    std::string user = defaults::user;
    std::string password = defaults::password;
    int wait = 0;
    bool exclusive = true;
    Pause pause;  // empty: defaultPause()
    Clock clock;  // empty: defaultClock()
    // Once opened, the connection fails every wait past this, counted on `clock`
    // (BoundedConnection); absent: no limit beyond each wait's own.
    std::optional<RunLimit> limit;
};

class Pyboard {
  public:
    // Opens the connection that the device text chooses. Throws PyboardError
    // ("failed to access ..."), ExitRequest (pty transport without a device), or the
    // platform's error.
    explicit Pyboard(const std::string& device, PyboardOptions options = {});
    // Drives an already open connection (tests, other hosts).
    explicit Pyboard(std::unique_ptr<Connection> connection, Pause pause = {}, Clock clock = {});
    // Releases the connection silently when close() was not called.
    ~Pyboard();
    Pyboard(const Pyboard&) = delete;
    Pyboard& operator=(const Pyboard&) = delete;

    // Closes the connection and prints "serial closed".
    void close();
    Connection& serial() { return *serial_; }

    bool in_raw_repl = false;
    bool use_raw_paste = true;

    // Raw REPL. A wait with a length of time gives up once that much time has passed since it
    // began, however much the board sends meanwhile; what it keeps is bounded (received.h).
    Bytes read_until(std::size_t min_num_bytes, std::string_view ending,
                     Timeout timeout = std::chrono::seconds(10),
                     const DataConsumer& data_consumer = {});
    void reset();
    void enter_raw_repl(bool soft_reset = true);
    void exit_raw_repl();
    ExecResult follow(Timeout timeout, const DataConsumer& data_consumer = {});
    void raw_paste_write(std::string_view command_bytes);
    void exec_raw_no_follow(std::string_view command);
    // Timeout::onceBegun() waits for the program's output as Timeout::forever() does, however
    // late it begins.
    ExecResult exec_raw(std::string_view command, Timeout timeout = std::chrono::seconds(10),
                        const DataConsumer& data_consumer = {});
    Bytes exec_(std::string_view command, const DataConsumer& data_consumer = {});
    Bytes exec(std::string_view command, const DataConsumer& data_consumer = {}) {
        return exec_(command, data_consumer);
    }
    // The printed value as bytes (parse false) or read as a literal (parse true).
    literal::Value eval(std::string_view expression, bool parse = false);
    Bytes execfile(const std::filesystem::path& filename);
    std::int64_t get_time();

    // File operations on the board (raw REPL entered).
    bool fs_exists(const std::string& src);
    void fs_ls(const std::string& src);
    std::vector<listdir_result> fs_listdir(const std::string& src = "");
    StatResult fs_stat(const std::string& src);
    void fs_cat(const std::string& src, std::size_t chunk_size = 256);
    Bytes fs_readfile(const std::string& src, std::size_t chunk_size = 256);
    void fs_writefile(const std::string& dest, std::string_view data, std::size_t chunk_size = 256);
    void fs_cp(const std::string& src, const std::string& dest, std::size_t chunk_size = 256,
               const ProgressCallback& progress_callback = {});
    void fs_get(const std::string& src, const std::filesystem::path& dest,
                std::size_t chunk_size = 256, const ProgressCallback& progress_callback = {});
    void fs_put(const std::filesystem::path& src, const std::string& dest,
                std::size_t chunk_size = 256, const ProgressCallback& progress_callback = {});
    void fs_mkdir(const std::string& dir);
    void fs_rmdir(const std::string& dir);
    void fs_rm(const std::string& src);
    void fs_touch(const std::string& src);

  private:
    // Every pause of the protocol; `wake` lets it end early when the board has sent bytes.
    void pause(std::chrono::milliseconds length, bool wake = true);
    using TimePoint = std::chrono::steady_clock::time_point;
    // One look that found nothing: false when it spends `timeout` (in empty polls, or in time
    // since `start`), else a poll's pause.
    bool waitMore(const Timeout& timeout, long long& emptyPolls, bool wake, TimePoint start);
    bool overdue(const Timeout& timeout, TimePoint start) const;
    // read_until keeping what `got` allows; with a consumer `got` keeps only the last chunk.
    Received receive(std::size_t min_num_bytes, std::string_view ending, const Timeout& timeout,
                     const DataConsumer& data_consumer, Received got);
    // A wait for a marker of the protocol: it keeps little, for the marker and the console.
    Received awaitMarker(std::string_view ending);
    // One read of `size` bytes once the board has begun to answer; empty when it stays silent
    // for a whole step of the exchange.
    Bytes readAnswer(std::size_t size);

    std::unique_ptr<Connection> serial_;
    Pause pause_;
    Clock clock_;
};

// Writes board output to standard output as raw bytes with every 0x04 removed, flushed.
void stdout_write_bytes(std::string_view b);

}  // namespace pyboard
