/*
 * Builds the inputs the update tests hand to the update manager: zip archives written into memory
 * with libarchive, entry lists that mirror a folder on disk, release records signed over exact
 * archive bytes, and the feed JSON that announces them. The usual path is entriesOf on a payload
 * folder, then makeZip, then signedRelease on the resulting bytes, then feedText on the release.
 * The tests write the archive and the feed to disk and give the manager their fileURL. Length,
 * hash and signature all come from one string, so the archive must be re-signed if its bytes
 * change after signing.
 */
#include "update_fixture.hpp"

#include "harness/core/distribution/distribution_records.hpp"
#include "harness/core/json_writer.hpp"
#include "harness/core/wayloft.hpp"
#include "support/file_text.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>

namespace wayloft::testing {

// Nothing touches disk: the open callback appends each block libarchive emits to `bytes` and
// reports the whole length as written. Entries are written in the order given, so a duplicated
// name keeps its position in the archive.
std::string makeZip(const std::vector<ZipEntry>& entries) {
    std::string bytes;
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
    archive_write_set_format_zip(writer.get());
    // The returned string is then the archive alone, and its size is what signedRelease records as
    // the release length.
    archive_write_set_bytes_in_last_block(writer.get(), 1);  // no padding after the archive
    archive_write_open(
        writer.get(), &bytes, nullptr,
        [](archive*, void* context, const void* data, size_t length) -> la_ssize_t {
            static_cast<std::string*>(context)->append(static_cast<const char*>(data), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (const auto& entry : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> header(archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(header.get(), entry.name.c_str());
        // Every entry gets the same fixed modification time, so equal entry lists do not differ by
        // when they were built.
        archive_entry_set_mtime(header.get(), 1700000000, 0);
        switch (entry.kind) {
            case ZipEntry::Kind::file:
                archive_entry_set_filetype(header.get(), AE_IFREG);
                archive_entry_set_size(header.get(), static_cast<la_int64_t>(entry.content.size()));
                break;
            case ZipEntry::Kind::directory: archive_entry_set_filetype(header.get(), AE_IFDIR); break;
            case ZipEntry::Kind::symlink:
                archive_entry_set_filetype(header.get(), AE_IFLNK);
                archive_entry_set_symlink(header.get(), entry.content.c_str());
                break;
        }
        // Directories are forced to 0755 whatever their mode holds. Files and links keep
        // `entry.mode`, and entriesOf gives links 0777.
        archive_entry_set_perm(header.get(), entry.kind == ZipEntry::Kind::directory ? 0755 : entry.mode);
        if (archive_write_header(writer.get(), header.get()) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(writer.get()));
        // Only regular files carry data. An empty file is a header with size 0 and no data call.
        if (entry.kind == ZipEntry::Kind::file && !entry.content.empty())
            archive_write_data(writer.get(), entry.content.data(), entry.content.size());
    }
    // Closing flushes the last blocks through the callback, so `bytes` is complete only after this
    // call.
    archive_write_close(writer.get());
    return bytes;
}

// With a prefix, an entry for the bare prefix comes first. For example, prefix "wayloft-0.9.0" and
// a file bin/wlft give "wayloft-0.9.0", "wayloft-0.9.0/bin/" and "wayloft-0.9.0/bin/wlft". The
// order follows the directory iterator and is not sorted.
std::vector<ZipEntry> entriesOf(const std::filesystem::path& folder, const std::string& prefix) {
    std::vector<ZipEntry> entries;
    if (!prefix.empty()) entries.push_back({prefix, "", ZipEntry::Kind::directory});
    for (auto it = std::filesystem::recursive_directory_iterator(folder); it != std::filesystem::end(it); ++it) {
        const auto relative = std::filesystem::relative(it->path(), folder).string();
        const std::string name = prefix.empty() ? relative : prefix + "/" + relative;
        // lstat, not stat, so a symlink is recorded as a link with its target text instead of as
        // the file it points to.
        struct stat info {};
        ::lstat(it->path().c_str(), &info);
        if (S_ISDIR(info.st_mode)) entries.push_back({name + "/", "", ZipEntry::Kind::directory});
        else if (S_ISLNK(info.st_mode))
            entries.push_back({name, std::filesystem::read_symlink(it->path()).string(), ZipEntry::Kind::symlink, 0777});
        else entries.push_back({name, corvane::testing::readAll(it->path()), ZipEntry::Kind::file, info.st_mode & 0777});
    }
    return entries;
}

// Version "0.9.0" gives source release "v0.9.0". The signature covers the archive bytes only, so
// editing other fields afterwards leaves it valid for those bytes.
WayloftUpdateRelease signedRelease(const std::string& archive, const std::string& version, const std::string& url) {
    WayloftUpdateRelease release;
    release.version = version;
    release.sourceRelease = "v" + version;
    release.url = url;
    release.length = static_cast<std::int64_t>(archive.size());
    release.sha256 = WayloftUpdateArtifactVerifier::sha256Hex(archive);
    release.edSignature = testSignature(archive);
    release.minimumMacOS = "14.0";
    for (const auto& [name, level] : Wayloft::minimumCorvaneCapabilities())
        release.minimumCorvaneCapabilities[name] = level;
    return release;
}

// The release goes last, after `others`, and `latest` names its version.
std::string feedText(const WayloftUpdateRelease& release, const std::vector<WayloftUpdateRelease>& others) {
    WayloftUpdateFeed feed;
    feed.channel = "stable";
    feed.latest = release.version;
    feed.releases = others;
    feed.releases.push_back(release);
    return writeJSON(toJSON(feed));
}

std::string fileURL(const std::filesystem::path& path) { return "file://" + path.string(); }

// Returns bare names, not paths, matched by prefix alone.
std::vector<std::string> workDirectoriesIn(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    for (const auto& name : corvane::testing::namesIn(folder))
        if (name.starts_with("Wayloft-Update-")) found.push_back(name);
    return found;
}

}  // namespace wayloft::testing
