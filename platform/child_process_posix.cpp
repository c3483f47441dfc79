/*
 * Starts child processes with posix_spawnp and gives the parent the far ends of their pipes. spawn
 * makes close-on-exec pipes, dups the child's ends onto standard input, output or error, closes
 * the child's other descriptors from 3 up, and resets its signal mask and dispositions. The
 * returned ChildProcess owns the parent's pipe ends; release, run by the destructor and by move
 * assignment, closes them and hands a child not yet reaped to a detached waitpid thread. wait and
 * tryWait reap the child themselves and keep its status, so later calls return it at once.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/child_process.h"

extern char** environ;

namespace platform {
namespace {

[[noreturn]] void fail(const char* what, int error = errno) {
    throw std::system_error(error, std::generic_category(), what);
}

// A normal exit gives its code; death by signal 9 gives 128 + 9 = 137; anything else gives -1.
int statusOf(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// fd is set to -1 afterwards, so a second close of the same member does nothing.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Both ends are close-on-exec, so no other child inherits them; the destructor closes whichever
// ends spawn did not take.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeFd(read);
        closeFd(write);
    }
};

// A blocking waitpid on a thread of its own costs no CPU while the child runs.
void reapInBackground(pid_t pid) {
    std::thread([pid] {
        int raw;
        // Only an interrupted wait is retried; the status is not needed, since nobody asks for it.
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

ChildProcess ChildProcess::spawn(const SpawnOptions& options) {
    if (options.argv.empty()) throw std::invalid_argument("spawn: empty argument vector");
    // Each Pipe exists only when asked for; if spawn throws, their destructors close all their
    // ends.
    std::optional<Pipe> in, out;
    if (options.pipeStdin) in.emplace();
    if (options.pipeStdout) out.emplace();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in) posix_spawn_file_actions_adddup2(&actions, in->read, STDIN_FILENO);
    if (out) {
        posix_spawn_file_actions_adddup2(&actions, out->write, STDOUT_FILENO);
        if (options.mergeStderr)
            posix_spawn_file_actions_adddup2(&actions, out->write, STDERR_FILENO);
    }
    // In the child only descriptors 0 to 2 survive, so none of the parent's other descriptors
    // reach it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // An empty mask and default dispositions for all signals keep the parent's blocked or ignored
    // signals from passing to the child.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.newSession) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);

    std::vector<char*> argv;
    for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid;
    // posix_spawnp returns the error number itself rather than setting errno, so rc is what goes
    // to fail.
    int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) fail(("cannot start " + options.argv[0]).c_str(), rc);

    ChildProcess child;
    child.pid_ = pid;
    // The swap gives the child object the parent's end and leaves -1 in the Pipe, whose destructor
    // then closes the child's end in the parent; without that, the output pipe would never report
    // its end.
    if (in) std::swap(child.stdinFd_, in->write);
    if (out) std::swap(child.stdoutFd_, out->read);
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept {
    *this = std::move(other);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        // The moved-from object keeps pid -1, so its own release neither closes nor reaps
        // anything.
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = std::exchange(other.reaped_, false);
        status_ = other.status_;
        stdinFd_ = std::exchange(other.stdinFd_, -1);
        stdoutFd_ = std::exchange(other.stdoutFd_, -1);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release();
}

void ChildProcess::release() {
    closeFd(stdinFd_);
    closeFd(stdoutFd_);
    // A child neither waited for nor reaped goes to the background reaper, so it leaves no zombie.
    if (pid_ > 0 && !reaped_) reapInBackground(static_cast<pid_t>(pid_));
    pid_ = -1;
}

std::size_t ChildProcess::readStdout(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(stdoutFd_, buffer, size);
        // 0 means every writer of the pipe has closed it, usually because the child ended.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) fail("read from child");
    }
}

void ChildProcess::writeStdin(std::string_view data) {
    while (!data.empty()) {
        // write may take only part of the data; the loop sends the rest until none is left.
        ssize_t n = ::write(stdinFd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write to child");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool ChildProcess::stdoutReadable(int timeoutMs) {
    pollfd p{stdoutFd_, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (n < 0) fail("poll child output");
    // poll also reports a hung-up pipe, so true covers the end of output as well as waiting data.
    return n > 0;
}

void ChildProcess::closeStdin() {
    closeFd(stdinFd_);
}

void ChildProcess::closeStdout() {
    closeFd(stdoutFd_);
}

void ChildProcess::signalGroup(int signal) {
    // A negative pid signals the whole process group whose id is the child's pid, which holds only
    // with newSession.
    if (pid_ > 0 && !reaped_) ::kill(-static_cast<pid_t>(pid_), signal);
}

int ChildProcess::wait() {
    if (reaped_) return status_;
    int raw;
    // Interrupted waits are retried; any other failure throws and leaves the child unreaped.
    while (::waitpid(static_cast<pid_t>(pid_), &raw, 0) < 0) {
        if (errno != EINTR) fail("waitpid");
    }
    reaped_ = true;
    status_ = statusOf(raw);
    return status_;
}

std::optional<int> ChildProcess::tryWait() {
    if (reaped_) return status_;
    int raw;
    // With WNOHANG, 0 means the child still runs, and nothing is reaped.
    pid_t r = ::waitpid(static_cast<pid_t>(pid_), &raw, WNOHANG);
    if (r == 0) return std::nullopt;
    if (r < 0) fail("waitpid");
    reaped_ = true;
    status_ = statusOf(raw);
    return status_;
}

}  // namespace platform
