#pragma once

namespace troupe::files {

/// Proof that the caller may reach the whole file system: only the application, after checking
/// that its environment carries the root authority, makes one and passes it to fromRoot.
struct Root {
  explicit Root() = default;
};

}  // namespace troupe::files
