// Paths of the Windows test programs as a process under Wine sees them.
#pragma once

#include <string>

// The build passes Unix paths; Wine shows the Unix root as drive Z:.
inline std::string winPath(std::string unixPath) {
    for (char& c : unixPath)
        if (c == '/') c = '\\';
    return unixPath.starts_with("\\") ? "Z:" + unixPath : unixPath;
}

inline std::string winChild() {
    return winPath(QORVEX_WIN_CHILD);
}
