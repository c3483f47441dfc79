/*
 * Finds a program's install folder by taking the absolute path's parent folder and stepping one
 * level higher when that folder is named "_internal".
 */
#include "platform/system_info.h"

namespace platform {

std::filesystem::path installFolderFor(const std::filesystem::path& executable) {
    std::filesystem::path folder = std::filesystem::absolute(executable).parent_path();
    // The comparison is exact and case-sensitive. For example, /opt/app/_internal/run gives
    // /opt/app, while /opt/app/run gives /opt/app.
    if (folder.filename() == "_internal") return folder.parent_path();
    return folder;
}

}  // namespace platform
