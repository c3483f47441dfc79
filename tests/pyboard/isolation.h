// Ways a test keeps a run apart (POSIX only): a network of its own, and a child process with a
// memory limit and a time to end in.
#pragma once

#include <gtest/gtest.h>

#include <malloc.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

// Runs `body` on a thread of its own in a network namespace of its own with its loopback up, so
// that it may serve and reach fixed ports (telnet's 23) without meeting the machine's other
// programs. The thread's children share the namespace. False when the system refuses one.
inline bool inPrivateNetwork(const std::function<void()>& body) {
    bool entered = false;
    std::thread thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq lo{};
        std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
        const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0 &&
                        (lo.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0);
        if (fd >= 0) ::close(fd);
        if (!up) return;
        entered = true;
        try {
            body();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    });
    thread.join();
    return entered;
}

// How a limited child ended.
struct LimitedEnd {
    std::string text;  // what it printed, then what `body` returned; or why it did not end
    bool ended = false;
    std::chrono::milliseconds took{};
};

// Runs `body` in a child process whose address space may grow by at most `headroom` and which
// is given `limit` to end; a child past its limit is killed at once and the test goes on. An
// unbounded receive buffer passes the headroom within seconds of a board sending flat out.
inline LimitedEnd runLimited(const std::function<std::string()>& body, std::size_t headroom,
                             std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    auto took = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    };
    int out[2];
    if (::pipe(out) != 0) return {"no pipe", false, took()};
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        ::dup2(out[1], 1);
        // Threads the run starts (a resolver's) would each reserve a 64 MiB malloc arena where
        // the limit allows it; one arena makes the headroom the same on every machine.
        ::mallopt(M_ARENA_MAX, 1);
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        if (pages > 0) {
            const rlim_t most = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + headroom;
            const rlimit memory{most, most};
            ::setrlimit(RLIMIT_AS, &memory);
        }
        std::string result;
        try {
            result = body();
        } catch (const std::exception& e) {
            result = e.what();
        }
        std::fflush(stdout);
        [[maybe_unused]] auto n = ::write(1, result.data(), result.size());
        ::_exit(0);
    }
    ::close(out[1]);
    LimitedEnd end;
    while (took() < limit) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            end.ended = true;
            break;
        }
        end.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (!end.ended) {
        ::kill(child, SIGKILL);
        end.text = "did not end within " + std::to_string(limit.count()) + " ms";
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (end.ended && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        end.text = "the child crashed";
        end.ended = false;
    }
    end.took = took();
    return end;
}
