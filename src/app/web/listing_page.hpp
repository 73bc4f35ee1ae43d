#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "files/scoped_path.hpp"

namespace troupe::app::web {

/// The web mode's listing of a directory: a page with a title, a parent link, and each
/// entry's name, size and modification time, directories first. Names beginning with "." are
/// left out unless `withDotNames`. Nothing when the directory cannot be read.
std::optional<std::string> listingPage(const files::ScopedPath& dir, std::string_view urlPath,
                                       bool withDotNames = false);

/// A size for people: bytes below 1 KiB, else one decimal in KiB, MiB, GiB or TiB.
std::string readableSize(std::uint64_t bytes);

}  // namespace troupe::app::web
