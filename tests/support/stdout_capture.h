// Standard output (or error) captured byte for byte into a file while a test runs.
//
// GoogleTest's own capture reads back in text mode on Windows and so turns a board's CR LF into
// LF; this one keeps every byte. Both the C stream and the descriptor go to the file, so output
// of printf, std::cout (synchronised with stdio) and raw writes alike is caught.
#pragma once

#include <cstdio>
#include <string>

#include "tests/support/temp_folder.h"

namespace support {

class StdoutCapture {
  public:
    // `stream` is stdout or stderr.
    explicit StdoutCapture(std::FILE* stream = stdout);
    // Gives the stream back when take() did not.
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything written so far; the capture goes on.
    std::string text();
    // The same with every CR LF turned into LF, for comparing lines written on either system.
    std::string textWithLineFeeds();
    // Everything written so far; the stream goes back where it was.
    std::string take();

  private:
    void release();

    std::FILE* stream_;
    TempFolder folder_{"qorvex-stdout"};
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

}  // namespace support
