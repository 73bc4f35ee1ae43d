#pragma once

namespace troupe::files {

/// The outcome of a File's last operation. It only ever moves away from Ok.
enum class FileState { Ok, EndOfFile, BadFileNumber, PermissionDenied, Exists, Error };

/// The state a system error number stands for.
constexpr FileState stateForErrno(int err) {
  switch (err) {
    case 9:  // EBADF
      return FileState::BadFileNumber;
    case 13:  // EACCES
      return FileState::PermissionDenied;
    case 17:  // EEXIST
      return FileState::Exists;
    default:
      return FileState::Error;
  }
}

}  // namespace troupe::files
