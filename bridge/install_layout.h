// The install folder as the bridge reads and writes it; the working directory after start-up.
#pragma once

#include <string>

namespace bridge {

// The firmware image that `burn` writes onto boards and the updater keeps current.
inline constexpr const char* kFirmwareImage = "device/ESP32C3/firmware/esp32c3.bin";

// The folder that holds the program of the last `run`, and that program's file name.
inline constexpr const char* kProgramFolder = "tempcode";
inline constexpr const char* kProgramFileName = "main.py";

// The terminal program's process name on Windows: ended before a command opens the port.
inline constexpr const char* kTerminalProcessName = "PUTTY.EXE";

// The program file's path, joined with the system's separator ("tempcode\main.py" on Windows).
inline std::string programFilePath(const std::string& system) {
    return std::string(kProgramFolder) + (system == "Windows" ? "\\" : "/") + kProgramFileName;
}

// The flashing tool's path for the system; empty where none is defined.
inline std::string flashingToolPath(const std::string& system) {
    if (system == "Windows") return "esptool.exe";
    if (system == "Linux") return "./esptool";
    return "";
}

// The terminal program's path for the system; empty where none is defined.
inline std::string terminalPath(const std::string& system) {
    if (system == "Windows") return kTerminalProcessName;
    if (system == "Linux") return "./PUTTY";
    return "";
}

}  // namespace bridge
