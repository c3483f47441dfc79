// A child process the program started: its pipes, its process group, and its reaping.
//
// Every child is reaped: one that is waited for by its owner, any other by a background
// reaper as soon as it ends, so that no zombie is ever left. Descriptors of the parent never
// reach a child beyond the pipes asked for. Calls on one object come from one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct SpawnOptions {
    // argv[0] is the program: a path, or a bare name searched in PATH.
    std::vector<std::string> argv;
    // POSIX: a new session, so a new process group without a controlling terminal.
    bool newSession = false;
    bool pipeStdin = false;
    bool pipeStdout = false;
    // Standard error joins the standard output pipe (needs pipeStdout).
    bool mergeStderr = false;
    // Windows: start with the window hidden (STARTF_USESHOWWINDOW, SW_HIDE).
    bool hideWindow = false;
    // Windows: a console of its own (CREATE_NEW_CONSOLE), so that a console program opens its own
    // window instead of sharing the parent's. POSIX has no consoles: ignored there.
    bool newConsole = false;
};

class ChildProcess {
  public:
    // Starts the child; throws std::system_error when it cannot be started.
    static ChildProcess spawn(const SpawnOptions& options);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes the pipes; a child not yet waited for is left running and reaped when it ends.
    ~ChildProcess();

    long pid() const { return pid_; }

    // Reads what the child wrote to its standard output: at least one byte, waiting for it;
    // 0 at the end of the output. Throws std::system_error on a failed read.
    std::size_t readStdout(char* buffer, std::size_t size);
    // Writes all of `data` to the child's standard input; throws std::system_error on failure.
    void writeStdin(std::string_view data);
    // Whether reading standard output would not block (data waiting, or its end reached);
    // waits up to `timeoutMs` for that (0: look only).
    bool stdoutReadable(int timeoutMs);
    void closeStdin();
    void closeStdout();

#ifndef _WIN32
    // The descriptor of the standard output pipe, for polling; -1 when not piped.
    int stdoutFd() const {
        return stdoutFd_;
    }
    // Sends `signal` to the child's whole process group (a child started with newSession).
    void signalGroup(int signal);
#endif

    // Waits for the child to end and returns its exit status (128 + signal when killed).
    int wait();
    // The exit status when the child has ended, without waiting otherwise.
    std::optional<int> tryWait();

  private:
    ChildProcess() = default;
    void release();

    long pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
#ifdef _WIN32
    void* process_ = nullptr;
    void* stdinPipe_ = nullptr;
    void* stdoutPipe_ = nullptr;
#else
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
#endif
};

}  // namespace platform
