// The folder of a repository file that Repo.open is asked to create: it must exist
// already (Repo.open creates the file, never the folders above it;
// Repo.open_or_init creates them).
//
// Thread rules: requires the interpreter lock (it raises).
#pragma once

#include <string>

namespace vesk::py {

// True when `path`'s folder exists (or `path` names none, or whether it exists cannot
// be told: the store's own open then reports the cause). Otherwise false with VeskError
// "store: io: folder not found: FOLDER (Repo.open creates only the repository file)".
[[nodiscard]] bool file_folder_exists(const std::string& path);

}  // namespace vesk::py
