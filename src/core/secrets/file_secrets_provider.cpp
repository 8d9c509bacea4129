#include "core/secrets/file_secrets_provider.hpp"

#include <sys/stat.h>

#include <boost/json/object.hpp>
#include <cerrno>

#include "core/format/json.hpp"
#include "core/format/text.hpp"
#include "core/platform/files.hpp"
#include "core/platform/paths.hpp"
#include "core/secrets/secrets_error.hpp"
#include "core/secrets/secrets_write_lock.hpp"

namespace corvane {

namespace {

// The whole file, or nothing when there is no file at that place. A FIFO, folder or device in
// its place is refused at once (files::FileError), never waited on.
std::optional<std::string> readCapped(const std::filesystem::path& path, std::size_t maxBytes) {
    try {
        return files::readRegularFileOrThrow(path, maxBytes);
    } catch (const files::FileError& error) {
        // A missing file, or a folder that does not exist because a file sits in its place.
        if (error.errorNumber == ENOENT || error.errorNumber == ENOTDIR) return std::nullopt;
        if (error.errorNumber == EFBIG)
            throw SecretsFileDecodingError("The secrets file " + path.string() + " is too large to be a secrets file.");
        throw;
    }
}

}  // namespace

FileSecretsProvider::FileSecretsProvider(std::optional<std::filesystem::path> directory)
    : filePath_((directory ? *directory : defaultDirectory()) / fileName) {}

std::filesystem::path FileSecretsProvider::defaultDirectory() { return paths::configDirectory(); }

std::optional<std::filesystem::path> FileSecretsProvider::writeLockPath() const {
    return filePath_.parent_path() / lockFileName;
}

FileSecretsProvider::Contents FileSecretsProvider::read() const {
    Contents contents;
    const auto text = readCapped(filePath_, maxFileBytes);
    if (!text) return contents;
    const auto invalid = [&] {
        // The message names the file only: its contents may be secrets.
        return SecretsFileDecodingError("The secrets file " + filePath_.string() +
                                        " is not a JSON object of text values.");
    };
    auto document = json::tryParse(*text);
    if (!document || !document->is_object()) throw invalid();
    for (const auto& member : document->get_object()) {
        if (!member.value().is_string()) throw invalid();
        contents[std::string(member.key())] = std::string(member.value().get_string());
    }
    return contents;
}

void FileSecretsProvider::save(const Contents& contents) const {
    boost::json::object object;
    for (const auto& [name, value] : contents) object[name] = value;
    const auto text = json::write(object, json::WriteOptions{false, true, false, true});
    // Past the readers' cap every secret in it would be unreadable, for corvane and wlft alike.
    if (text.size() > maxFileBytes)
        throw SecretsError::fileError("The secrets file " + filePath_.string() + " would grow past " +
                                      std::to_string(maxFileBytes) +
                                      " bytes, more than can be read back; it was left unchanged.");
    const auto directory = filePath_.parent_path();
    files::createPrivateDirectories(directory);
    ::chmod(directory.c_str(), 0700);  // best effort: the folder may belong to someone who set it up
    // Created 0600 under a temporary name and renamed: never readable by others, never half written.
    files::writeAtomically(filePath_, text, 0600);
}

std::optional<std::string> FileSecretsProvider::get(const std::string& key) {
    auto contents = read();
    auto found = contents.find(key);
    if (found == contents.end()) return std::nullopt;
    return found->second;
}

void FileSecretsProvider::set(const std::string& key, const std::string& value) {
    // Text that is not UTF-8 would make the whole file unreadable afterwards.
    if (!text::isValidUtf8(key) || !text::isValidUtf8(value)) throw SecretsError::encodingFailed();
    SecretsWriteLock lock(*writeLockPath());
    auto contents = read();
    contents[key] = value;
    save(contents);
}

void FileSecretsProvider::remove(const std::string& key) {
    SecretsWriteLock lock(*writeLockPath());
    auto contents = read();
    contents.erase(key);
    save(contents);
}

std::vector<std::string> FileSecretsProvider::list() {
    std::vector<std::string> names;
    for (const auto& [name, value] : read()) names.push_back(name);
    return names;
}

}  // namespace corvane
