
#include <windows.h>

#include <cstring>
#include <system_error>
#include <vector>

#include "platform/file_replace.h"

namespace platform {
namespace {

// FileRenameInfoEx; mingw declares it only for NTDDI-style version numbers.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// POSIX-style rename (Windows 10 1809 and later on NTFS): replaces a target that readers hold
// open with shared delete, as the rename(2) of other systems does.
bool posixRename(const std::filesystem::path& from, const std::filesystem::path& to) {
    HANDLE file = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::wstring target = std::filesystem::absolute(to).wstring();
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, target.c_str(), info->FileNameLength);
    BOOL done = SetFileInformationByHandle(file, kFileRenameInfoEx, info,
                                           static_cast<DWORD>(buffer.size()));
    CloseHandle(file);
    return done;
}

}  // namespace

void replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (posixRename(from, to)) return;
    // Older systems and file systems without POSIX renames.
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot replace " + to.string() + " with " + from.string());
    }
}

}  // namespace platform
