/*
 * Before a file repository is opened, checks that the file's parent folder exists and raises
 * VeskError otherwise, because opening creates only the file itself.
 */
#include "file_folder.h"

#include <filesystem>
#include <system_error>

#include "errors.h"

namespace vesk::py {

bool file_folder_exists(const std::string& path) {
  // A path containing NUL passes here and is left to the store to reject.
  if (path.find('\0') != std::string::npos) return true;  // the store names that fault
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // A bare file name has no folder part, so there is nothing to check.
  if (folder.empty()) return true;
  std::error_code ec;
  (void)std::filesystem::status(folder, ec);
  // Only a missing folder fails; an existing folder or any other status error passes, e.g.
  // "a/b/repo" fails only when "a/b" is absent.
  if (ec != std::errc::no_such_file_or_directory) return true;
  set_error(vesk_error_or_runtime(), "store: io: folder not found: " + folder.string() +
                                         " (Repo.open creates only the repository file)");
  return false;
}

}  // namespace vesk::py
