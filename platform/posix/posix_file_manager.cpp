/*
 * Answers questions about paths and creates folders with stat, access and std::filesystem, keeping
 * no state between calls.
 */
#include "platform/posix/posix_file_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace vonel::platform {

bool PosixFileManager::fileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool PosixFileManager::isExecutableFile(const std::string& path) {
  struct stat info {};
  // Folders carry execute permission too, so access alone would accept them.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

bool PosixFileManager::createDirectories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  // Checks the result, since a folder that existed already also counts as success.
  return !error && std::filesystem::is_directory(path, error);
}

}  // namespace vonel::platform
