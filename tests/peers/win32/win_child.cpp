// A small child program for the Windows process tests; what it does is chosen by its arguments:
//   out-err        prints "out" on standard output and "err" on standard error, exits 3
//   cat            copies standard input to standard output
//   sleep <ms>     waits, then exits 0
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "out-err") == 0) {
        std::fputs("out\n", stdout);
        std::fflush(stdout);
        std::fputs("err\n", stderr);
        std::fflush(stderr);
        return 3;
    }
    if (argc >= 2 && std::strcmp(argv[1], "cat") == 0) {
        char buffer[256];
        DWORD n;
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE);
        while (ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) {
            DWORD written;
            WriteFile(out, buffer, n, &written, nullptr);
        }
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "sleep") == 0) {
        Sleep(static_cast<DWORD>(std::atoi(argv[2])));
        return 0;
    }
    return 2;
}
