
/*
 * Starts child processes with CreateProcessW, joining argv into one quoted command line and
 * handing the child only the pipe and standard handles named in a
 * PROC_THREAD_ATTRIBUTE_HANDLE_LIST. The parent keeps non-inheritable ends of its pipes and the
 * process handle; the child's ends sit in a HandleSet and are closed in the parent when spawn
 * returns or throws. release closes all three handles, which is all the cleanup a Windows child
 * needs, and wait and tryWait read the exit code through the process handle, keeping it for later
 * calls.
 */
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "platform/win32_text.h"

namespace platform {
namespace {

// The default argument is evaluated at the call, so the error is the one left by the failing call
// just before.
[[noreturn]] void fail(const std::string& what, DWORD error = GetLastError()) {
    throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

// The handle is nulled afterwards, so closing it twice does nothing.
void closeHandle(void*& handle) {
    if (handle) CloseHandle(handle);
    handle = nullptr;
}

// Quotes one argument so that the child's command-line parser gives it back unchanged.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
    // An argument with no blank, tab, newline, vertical tab or quote goes in as it is; an empty
    // one is still quoted, so that it stays an argument.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (auto it = arg.begin();; ++it) {
        // Backslashes matter only before a quote, so each run of them is counted first.
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            // A run at the end is doubled so the closing quote is not escaped: `C:\my dir\`
            // becomes `"C:\my dir\\"`.
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            // Before a quote the run is doubled and one more escapes the quote: `say "hi"` becomes
            // `"say \"hi\""`.
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            // Elsewhere backslashes stand for themselves and are copied unchanged.
            line.append(backslashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

// An inheritable duplicate of one of our own standard handles, or null when there is none.
HANDLE inheritableStd(DWORD which) {
    // With no standard handle of that kind, the child simply gets none.
    HANDLE own = GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE copy = nullptr;
    // The copy is made inheritable; our own handle may not be, and an uninheritable one cannot be
    // placed in the handle list.
    if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

// Holds the child's ends of the pipes and the duplicated standard handles; they are closed when
// spawn leaves, after CreateProcessW has given the child its own copies.
struct HandleSet {
    std::vector<HANDLE> owned;
    ~HandleSet() {
        for (HANDLE h : owned) CloseHandle(h);
    }
    HANDLE keep(HANDLE h) {
        // Null handles are not kept, and the handle is returned so that the call can be assigned
        // straight away.
        if (h) owned.push_back(h);
        return h;
    }
};

}  // namespace

ChildProcess ChildProcess::spawn(const SpawnOptions& options) {
    if (options.argv.empty()) throw std::invalid_argument("spawn: empty argument vector");
    std::wstring commandLine;
    for (const auto& arg : options.argv) {
        if (!commandLine.empty()) commandLine += L' ';
        appendQuoted(commandLine, widen(arg));
    }

    ChildProcess child;
    HandleSet childEnds;  // closed in the parent once the child holds them
    // Pipes are created inheritable at both ends; the end the parent keeps is made non-inheritable
    // just after.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr, childErr = nullptr;
    if (options.pipeStdin) {
        HANDLE read, write;
        if (!CreatePipe(&read, &write, &inherit, 0)) fail("CreatePipe");
        childEnds.keep(read);
        // The parent's write end must not reach the child, or the child would hold its own input
        // open.
        SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
        child.stdinPipe_ = write;
        childIn = read;
    }
    if (options.pipeStdout) {
        HANDLE read, write;
        if (!CreatePipe(&read, &write, &inherit, 0)) fail("CreatePipe");
        childEnds.keep(write);
        SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
        child.stdoutPipe_ = read;
        childOut = write;
        // The merged standard error is the very same handle as the standard output.
        if (options.mergeStderr) childErr = write;
    }

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof(info);
    std::vector<HANDLE> inherited;
    bool redirect = options.pipeStdin || options.pipeStdout;
    // Once STARTF_USESTDHANDLES is set all three fields are used, so the streams not piped get
    // inheritable copies of our own.
    if (redirect) {
        if (!childIn) childIn = childEnds.keep(inheritableStd(STD_INPUT_HANDLE));
        if (!childOut) childOut = childEnds.keep(inheritableStd(STD_OUTPUT_HANDLE));
        if (!childErr) childErr = childEnds.keep(inheritableStd(STD_ERROR_HANDLE));
        info.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        info.StartupInfo.hStdInput = childIn;
        info.StartupInfo.hStdOutput = childOut;
        info.StartupInfo.hStdError = childErr;
        // A handle appears once in the list even when standard output and error share it.
        for (HANDLE h : {childIn, childOut, childErr})
            if (h && std::find(inherited.begin(), inherited.end(), h) == inherited.end())
                inherited.push_back(h);
    }
    if (options.hideWindow) {
        info.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        info.StartupInfo.wShowWindow = SW_HIDE;
    }

    // Only the handles listed here reach the child, whatever else is inheritable.
    std::vector<char> attributeBuffer;
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    // newSession maps to a new process group, the nearest Windows counterpart.
    if (options.newSession) flags |= CREATE_NEW_PROCESS_GROUP;
    if (options.newConsole) flags |= CREATE_NEW_CONSOLE;
    if (!inherited.empty()) {
        SIZE_T size = 0;
        // This first call only reports the size the list needs; its failure is expected and not
        // checked.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributeBuffer.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
            fail("InitializeProcThreadAttributeList");
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                       inherited.size() * sizeof(HANDLE), nullptr, nullptr))
            fail("UpdateProcThreadAttribute");
        info.lpAttributeList = list;
    }

    PROCESS_INFORMATION process{};
    // Handles are inherited only when a list exists, so without redirection the child gets none of
    // ours.
    BOOL started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr,
                                  inherited.empty() ? FALSE : TRUE, flags, nullptr, nullptr,
                                  &info.StartupInfo, &process);
    // The error is read at once, before DeleteProcThreadAttributeList can overwrite it.
    DWORD error = GetLastError();
    if (info.lpAttributeList) DeleteProcThreadAttributeList(info.lpAttributeList);
    if (!started) fail("cannot start " + options.argv[0], error);
    // The handle of the child's first thread is not needed.
    CloseHandle(process.hThread);
    child.process_ = process.hProcess;
    child.pid_ = static_cast<long>(process.dwProcessId);
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept {
    *this = std::move(other);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = std::exchange(other.reaped_, false);
        // process_ moves over and the source is left null, so its release closes nothing of ours.
        status_ = other.status_;
        process_ = std::exchange(other.process_, nullptr);
        stdinPipe_ = std::exchange(other.stdinPipe_, nullptr);
        stdoutPipe_ = std::exchange(other.stdoutPipe_, nullptr);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release();
}

// Windows keeps no zombies: closing our handle is all the reaping there is.
void ChildProcess::release() {
    closeHandle(stdinPipe_);
    closeHandle(stdoutPipe_);
    closeHandle(process_);
    pid_ = -1;
}

std::size_t ChildProcess::readStdout(char* buffer, std::size_t size) {
    DWORD n = 0;
    // ReadFile blocks until the child writes something or closes its end.
    if (ReadFile(stdoutPipe_, buffer, static_cast<DWORD>(size), &n, nullptr)) return n;
    DWORD error = GetLastError();
    // A broken pipe means every write end is closed, which is the end of the output and so returns
    // 0.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    fail("read from child", error);
}

void ChildProcess::writeStdin(std::string_view data) {
    while (!data.empty()) {
        DWORD n = 0;
        // WriteFile may write only part; n tells how much, and the loop sends the rest.
        if (!WriteFile(stdinPipe_, data.data(), static_cast<DWORD>(data.size()), &n, nullptr))
            fail("write to child");
        data.remove_prefix(n);
    }
}

bool ChildProcess::stdoutReadable(int timeoutMs) {
    // Anonymous pipes cannot be waited on: look, then look again after short naps.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        DWORD available = 0;
        // A failed peek, as on a pipe whose writer has gone, counts as readable so that the next
        // read reports the end.
        if (!PeekNamedPipe(stdoutPipe_, nullptr, 0, nullptr, &available, nullptr)) return true;
        if (available > 0) return true;
        // With timeoutMs 0 the deadline has already passed after the first look, so this is a
        // single check.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ChildProcess::closeStdin() {
    closeHandle(stdinPipe_);
}

void ChildProcess::closeStdout() {
    closeHandle(stdoutPipe_);
}

int ChildProcess::wait() {
    if (reaped_) return status_;
    // Without WNOHANG's counterpart this blocks until the process handle is signalled, that is,
    // until the child ends.
    if (WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) fail("WaitForSingleObject");
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) fail("GetExitCodeProcess");
    reaped_ = true;
    // The exit code is kept as it is; unlike POSIX, there is no 128 + signal mapping.
    status_ = static_cast<int>(code);
    return status_;
}

std::optional<int> ChildProcess::tryWait() {
    if (reaped_) return status_;
    // A zero timeout only looks; once the process has ended, wait reads the code without blocking.
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return std::nullopt;
    return wait();
}

}  // namespace platform
