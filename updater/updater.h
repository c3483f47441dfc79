// Updater: the once-per-start check that keeps the local firmware image current.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "updater/file_info.h"
#include "updater/http_transfer.h"
#include "updater/settings.h"

namespace updater {

class Updater {
  public:
    explicit Updater(UpdaterSettings settings = UpdaterSettings::fromEnvironment());

    // The expected digest of the image exactly as the server gave it; empty until a check.
    const std::string& checksum() const { return checksum_; }

    // Asks the server and replaces the image with a verified download when it differs or is
    // missing. Never throws: a failure it has no line for is reported on standard error and
    // ends the check.
    void check_for_updates(const std::filesystem::path& imagePath) noexcept;

    // The three reply values, or three empty values after a reported network failure.
    // Throws std::runtime_error for a reply body it cannot read.
    FileInfo get_file_info(const std::string& url, const FormFields& fields);

    // Whether the whole body of `url` is now in `target`. Throws for a local file failure.
    bool download_file(const std::string& url, const std::filesystem::path& target);

    // The file's digest in lowercase hex, or nothing after a reported failure.
    std::optional<std::string> calculate_checksum(const std::filesystem::path& path);

    // Puts a verified download of `url` in place of the image. Throws for a local file failure.
    void update_file(const std::string& url, const std::filesystem::path& imagePath);

  private:
    void runCheck(const std::filesystem::path& imagePath);
    // Downloads into the side file and checks its digest; after a failure, printed, the side
    // file is gone. Throws for a local file failure.
    bool fetchVerified(const std::string& url, const std::filesystem::path& sideFile);

    UpdaterSettings settings_;
    std::string checksum_;
};

}  // namespace updater
