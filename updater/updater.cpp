#include "updater/updater.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/console.h"
#include "platform/file_io.h"
#include "platform/file_replace.h"
#include "updater/digest.h"

namespace updater {
namespace {

namespace fs = std::filesystem;

// A reply this large is no firmware information; it is not kept in memory.
constexpr std::size_t maxInfoSize = 1 << 20;

// Keeps a reply body in memory, up to a bound.
class TextSink : public BodySink {
  public:
    void write(std::string_view chunk) override {
        if (text.size() + chunk.size() > maxInfoSize) {
            throw std::length_error("the firmware-information reply exceeds 1 MiB");
        }
        text.append(chunk);
    }
    std::string text;
};

// Writes a download into its target file, made (with its folder) once the reply is a success.
class FileSink : public BodySink {
  public:
    explicit FileSink(fs::path target) : target_(std::move(target)) {}

    void begin() override {
        fs::path folder = target_.parent_path();
        if (!folder.empty()) fs::create_directories(folder);
        file_.emplace(target_);
    }
    void write(std::string_view chunk) override { file_->write(chunk); }
    // The whole body is in: an empty one still leaves an empty file. It is on the disk before
    // any rename can put it in place, so a power cut leaves the old image or the whole new one.
    void finish() {
        if (!file_) begin();
        file_->sync();
        file_->close();
    }

  private:
    fs::path target_;
    std::optional<platform::OutputFile> file_;
};

// Whether the path names anything at all; a path that cannot be looked at counts as absent.
bool isPresent(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

fs::path sideFileOf(const fs::path& image) {
    fs::path side = image;
    side += ".new";
    return side;
}

void reportStop(const char* what) noexcept {
    try {
        platform::printErrorLine(std::string("firmware update check stopped: ") + what);
    } catch (...) {
        // Standard error itself failed; there is nowhere left to report to.
    }
}

}  // namespace

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {
    // A failure here is reported by the check, on its own thread.
    prepareHttp();
}

void Updater::check_for_updates(const fs::path& imagePath) noexcept {
    try {
        runCheck(imagePath);
    } catch (const std::exception& error) {
        reportStop(error.what());
    } catch (...) {
        reportStop("unknown error");
    }
}

void Updater::runCheck(const fs::path& imagePath) {
    requireHttps(settings_.endpoint);
    FileInfo info = get_file_info(settings_.endpoint, {{"action", "getFirmwareInfo"}});
    checksum_ = textOf(info.digest);
    if (isEmptyValue(info.version) || isEmptyValue(info.digest) || isEmptyValue(info.address)) {
        platform::printLine("获取文件信息失败");
        return;
    }
    update_file(textOf(info.address), imagePath);
}

FileInfo Updater::get_file_info(const std::string& url, const FormFields& fields) {
    TextSink reply;
    TransferOptions options;
    options.caBundle = settings_.caBundle;
    options.timeLimit = settings_.infoTimeLimit;
    options.protocols = "https";
    options.deadline = settings_.infoDeadline;
    TransferResult result = postForm(url, encodeForm(fields), options, reply);
    switch (result.outcome) {
        case TransferOutcome::TimedOut:
            platform::printLine("请求超时");
            return {};
        case TransferOutcome::Failed:
            platform::printLine("网络请求失败： " + result.description);
            return {};
        case TransferOutcome::Completed:
            break;
    }
    return parseFileInfo(reply.text);
}

bool Updater::download_file(const std::string& url, const fs::path& target) {
    FileSink file(target);
    TransferOptions options;
    options.caBundle = settings_.caBundle;
    options.timeLimit = settings_.downloadTimeLimit;
    options.protocols = "http,https";
    options.deadline = settings_.downloadDeadline;
    options.maxBodySize = settings_.maxImageSize;
    TransferResult result = get(url, options, file);
    switch (result.outcome) {
        case TransferOutcome::TimedOut:
            platform::printLine("请求超时");
            return false;
        case TransferOutcome::Failed:
            platform::printLine("文件下载失败： " + result.description);
            return false;
        case TransferOutcome::Completed:
            break;
    }
    file.finish();
    return true;
}

std::optional<std::string> Updater::calculate_checksum(const fs::path& path) {
    try {
        return sha256File(path);
    } catch (const std::exception& error) {
        platform::printLine(std::string("校验和计算失败： ") + error.what());
        return std::nullopt;
    }
}

bool Updater::fetchVerified(const std::string& url, const fs::path& sideFile) {
    if (!download_file(url, sideFile)) {
        platform::printLine("文件下载失败");
        // A partial download is never resumed, and may be up to 16 MiB: it goes.
        fs::remove(sideFile);
        return false;
    }
    std::optional<std::string> digest = calculate_checksum(sideFile);
    if (!digest || !digestsMatch(*digest, checksum_)) {
        platform::printLine("新文件校验和错误");
        fs::remove(sideFile);
        return false;
    }
    return true;
}

void Updater::update_file(const std::string& url, const fs::path& imagePath) {
    const fs::path sideFile = sideFileOf(imagePath);
    if (!isPresent(imagePath)) {
        platform::printLine("原文件不存在，开始下载新文件");
    } else {
        std::optional<std::string> current = calculate_checksum(imagePath);
        if (!current) return;
        if (digestsMatch(*current, checksum_)) {
            platform::printLine("文件已是最新版本");
            return;
        }
    }
    // Whatever fails, the image is left as it was and no side file stays behind.
    if (fetchVerified(url, sideFile)) {
        platform::replaceFile(sideFile, imagePath);
        platform::printLine("文件已更新");
    }
}

}  // namespace updater
