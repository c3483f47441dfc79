// Stands in for Espressif's esptool 4.x on Windows, built as esptool.exe. It records how it was
// started and prints what the real tool prints while it flashes, with the CR LF line ends of a
// Windows console program's text output; the --baud value chooses:
//   115200  a whole flashing run, with the odd lines a real run can hold
//   1       refuses the baud rate, as the real tool does for a value it cannot read
// Records, in its working folder: esptool-args.txt, its arguments one a line (without its own
// name); esptool-start.txt, "window hidden" or "window shown" and then the names of the running
// processes called putty.exe in any letter case, one a line.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void writeText(const char* path, const std::string& text) {
    std::FILE* file = std::fopen(path, "wb");
    if (!file) return;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

std::string windowState() {
    STARTUPINFOW info{};
    info.cb = sizeof info;
    GetStartupInfoW(&info);
    bool hidden = (info.dwFlags & STARTF_USESHOWWINDOW) && info.wShowWindow == SW_HIDE;
    return hidden ? "window hidden\n" : "window shown\n";
}

std::string puttyProcesses() {
    std::string names;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return names;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more;
         more = Process32Next(snapshot, &entry)) {
        if (_stricmp(entry.szExeFile, "putty.exe") == 0)
            names += std::string(entry.szExeFile) + "\n";
    }
    CloseHandle(snapshot);
    return names;
}

void say(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string args;
    for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + "\n";
    writeText("esptool-args.txt", args);
    writeText("esptool-start.txt", windowState() + puttyProcesses());
    const std::string port = argc > 4 ? argv[4] : "";
    const std::string baud = argc > 6 ? argv[6] : "";

    if (baud == "1") {
        std::fputs("usage: esptool [-h] [--chip CHIP] [--port PORT] [--baud BAUD]\n", stderr);
        std::fputs("esptool: error: argument --baud/-b: invalid arg_auto_int value: '1'\n", stderr);
        return 2;
    }
    std::printf("esptool.py v4.7.0\nSerial port %s\nConnecting....\n", port.c_str());
    say("Chip is ESP32-C3 (QFN32) (revision v0.4)\nUploading stub...\nRunning stub...\n");
    std::printf("Changing baud rate to %s\nChanged.\n", baud.c_str());
    say("Erasing flash (this may take a while)...\nCompressed 1507328 bytes to 912345...\n");
    say("Writing at 0x00000000... (0 %)\n");
    say("Writing at 0x00010000... (45 %)\n");
    say("Writing at 0x0002a000... (60 %) error\n");
    say("\xe2\x9c\x93 flash \xffwrite error\xe5 retried\n");
    say("Writing at 0x0016f000... (100 %)\n");
    say("Wrote 1507328 bytes (912345 compressed) at 0x00000000 in 25.1 seconds...\n");
    say("Hash of data verified.\n");
    say("\nLeaving...\nHard resetting via RTS pin...\n");
    return 0;
}
