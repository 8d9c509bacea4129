#pragma once
// Whole-file replacement: readers see the old file or the new one, never a mixture.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace wayloft {

// Writes the bytes to "<name>.<UUID>.tmp" beside the target, flushes them to storage and
// renames the temporary file over the target. With a mode the file gets exactly those
// permissions; without one the default permissions the umask leaves. On failure the
// temporary file is removed and the target is untouched; throws std::filesystem::filesystem_error.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                         std::optional<mode_t> mode = std::nullopt);

// Creates the folder and every missing parent, each new one with mode 0700; existing
// folders keep theirs. Throws std::filesystem::filesystem_error.
void createPrivateDirectories(const std::filesystem::path& directory);

}  // namespace wayloft
