// Stands in for the terminal program on Windows, built as PUTTY.EXE: records the vector it was
// started with in putty-args.txt in its working folder (one item a line, its own name first)
// and keeps running, as the real one does, until it is ended.
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    std::string args;
    for (int i = 0; i < argc; ++i) args += std::string(argv[i]) + "\n";
    // Written aside and renamed, so a reader never sees half of it.
    if (std::FILE* file = std::fopen("putty-args.txt.part", "wb")) {
        std::fwrite(args.data(), 1, args.size(), file);
        std::fclose(file);
        MoveFileExA("putty-args.txt.part", "putty-args.txt", MOVEFILE_REPLACE_EXISTING);
    }
    Sleep(INFINITE);
}
