#pragma once
// The file operations of the distribution, behind one narrow interface so that tests can make
// any of them fail. Renames of directories and links and the lock use the system calls
// directly, as the managers' atomicity rests on them.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wayloft {

// A failed file operation: "<what> <path>: <system reason>".
class WayloftFileError : public std::runtime_error {
public:
    WayloftFileError(std::string_view what, const std::filesystem::path& path, int error);
    int code() const { return code_; }

private:
    int code_;
};

class WayloftFileManager {
public:
    enum class ItemType { regular, directory, symbolicLink, other };

    virtual ~WayloftFileManager() = default;
    static std::shared_ptr<WayloftFileManager> standard();

    // Reads.
    // Something is there, following links (a dangling link is nothing).
    virtual bool fileExists(const std::filesystem::path& path) const;
    // The raw text of a symbolic link; nothing when the path is no link or cannot be read.
    virtual std::optional<std::string> destinationOfSymbolicLink(const std::filesystem::path& path) const;
    // The item itself (links not followed); throws when it cannot be examined.
    virtual ItemType itemType(const std::filesystem::path& path) const;
    // A regular file, after links, that this user may execute.
    virtual bool isExecutableFile(const std::filesystem::path& path) const;
    // The whole regular file through the one reader, refused past `limit` bytes; throws
    // files::FileReadError.
    virtual std::string contents(const std::filesystem::path& path, std::size_t limit) const;
    // Names of the entries, hidden ones included, unsorted.
    virtual std::vector<std::string> contentsOfDirectory(const std::filesystem::path& path) const;
    // Permission bits of the item itself; nothing when they cannot be read.
    virtual std::optional<mode_t> permissions(const std::filesystem::path& path) const;

    // Changes.
    // With intermediate directories; an existing directory is no error.
    virtual void createDirectory(const std::filesystem::path& path, mode_t mode = 0755);
    virtual void createSymbolicLink(const std::filesystem::path& at, const std::string& destination);
    // The item and everything below it; links are removed, never followed.
    virtual void removeItem(const std::filesystem::path& path);
    // A temporary file beside the target, created with `mode`, then renamed over it.
    virtual void writeAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
    virtual void setPermissions(const std::filesystem::path& path, mode_t mode);
    // The content and the mode of a regular file; anything else fails without waiting.
    virtual void copyFile(const std::filesystem::path& from, const std::filesystem::path& to);
};

}  // namespace wayloft
