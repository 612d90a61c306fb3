// File-system queries of the plain POSIX kind; no toolkit needed.
#pragma once

#include "platform/platform.h"

namespace vonel::platform {

class PosixFileManager : public FileManager {
 public:
  bool fileExists(const std::string& path) override;
  bool isExecutableFile(const std::string& path) override;
  bool createDirectories(const std::string& path) override;
};

}  // namespace vonel::platform
