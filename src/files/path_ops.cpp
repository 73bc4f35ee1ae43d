#include "files/path_ops.hpp"

#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <optional>
#include <vector>

namespace troupe::files {

namespace {

constexpr char separator = '/';

// The single left-to-right pass of clean. The output holds what has been kept so far; the
// removal point is where the element that a following ".." would remove begins, if any.
//
// Removal point after a removal: R moves to the start of the element now last in the output,
// so consecutive ".." climb one element each (a/b/../../c is c, /a/b/../../c is /c). The other
// way of choosing it, R left at the end of the output after a cut, would make the second ".."
// remove nothing and turn a/b/../../c into a/c: a name the system would resolve elsewhere.
// Neither choice guards the served tree; only ScopedPath::fromBase does.
class Cleaner {
 public:
  // Cleans the parts as if they were one text, so a join needs no joined copy first.
  std::string run(std::initializer_list<std::string_view> parts) {
    // Cleaning never lengthens a path, so the output is sized once.
    std::size_t total = 0;
    for (std::string_view part : parts) total += part.size();
    out_.reserve(total);
    // No volumes here, so the output starts empty and reading starts at the first byte.
    bool atFirst = true;
    for (std::string_view part : parts) {
      std::size_t i = 0;
      if (atFirst && !part.empty()) {
        i = first(part.front());
        atFirst = false;
      }
      for (; i < part.size(); ++i) next(part[i]);
    }
    if (state_ == State::DotDot) {
      if (!removal_) {
        out_ += "..";
      } else {
        out_.resize(*removal_);
      }
    }
    return finish();
  }

 private:
  enum class State { AfterSeparator, Dot, DotDot, InElement };

  // The first byte; returns where the pass goes on from.
  std::size_t first(char c) {
    if (c == separator) {
      out_ += separator;  // the root
      state_ = State::AfterSeparator;
      return 1;
    }
    if (c == '.') {
      state_ = State::Dot;
      return 1;
    }
    removal_ = out_.size();
    state_ = State::InElement;
    return 0;  // the byte is read again as the first of its element
  }

  void next(char c) {
    if (c == separator) {
      onSeparator();
    } else if (c == '.') {
      onDot();
    } else {
      onOther(c);
    }
  }

  void onSeparator() {
    switch (state_) {
      case State::DotDot:
        if (!removal_) {
          out_ += "..";
          out_ += separator;
        } else {
          out_.resize(*removal_);
          removal_ = removalAfterCut();
        }
        break;
      case State::InElement:
        out_ += separator;
        break;
      case State::AfterSeparator:
      case State::Dot:
        break;  // repeated separators and "." elements vanish
    }
    state_ = State::AfterSeparator;
  }

  void onDot() {
    switch (state_) {
      case State::AfterSeparator:
        state_ = State::Dot;
        break;
      case State::Dot:
        state_ = State::DotDot;
        break;
      case State::DotDot:
        // Three or more dots make an ordinary name.
        removal_ = out_.size();
        out_ += "...";
        state_ = State::InElement;
        break;
      case State::InElement:
        out_ += '.';
        break;
    }
  }

  void onOther(char c) {
    switch (state_) {
      case State::AfterSeparator:
        removal_ = out_.size();
        break;
      case State::Dot:
        removal_ = out_.size();
        out_ += '.';
        break;
      case State::DotDot:
        removal_ = out_.size();
        out_ += "..";
        break;
      case State::InElement:
        break;
    }
    out_ += c;
    state_ = State::InElement;
  }

  // After a cut the output is empty or ends in a separator. The next ".." may remove the element
  // before that separator, unless there is none (the root alone) or it is itself a kept "..".
  std::optional<std::size_t> removalAfterCut() const {
    if (out_.empty() || out_.size() == 1) return std::nullopt;
    std::size_t prev = out_.rfind(separator, out_.size() - 2);
    std::size_t start = prev == std::string::npos ? 0 : prev + 1;
    if (std::string_view(out_).substr(start).starts_with("../")) return std::nullopt;
    return start;
  }

  std::string finish() {
    if (out_.empty()) return ".";
    // The root alone is a path of its own here, not an empty one.
    if (out_.size() > 1 && out_.back() == separator) out_.pop_back();
    return std::move(out_);
  }

  std::string out_;
  State state_ = State::AfterSeparator;
  std::optional<std::size_t> removal_;
};

std::string askWorkingDirectory() {
  std::vector<char> buf(256);
  while (true) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE || buf.size() > (1u << 20)) return ".";
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

bool isAbs(std::string_view path) {
  return !path.empty() && path.front() == separator;
}

std::string_view volume(std::string_view) {
  return {};
}

std::string clean(std::string_view path) {
  return Cleaner().run({path});
}

std::string join(std::string_view path, std::string_view next) {
  if (path.empty()) return clean(next);
  if (next.empty()) return clean(path);
  if (isAbs(next)) return clean(next);
  std::string_view between = path.back() == separator ? "" : "/";
  return Cleaner().run({path, between, next});
}

std::string abs(std::string_view path) {
  if (isAbs(path)) return clean(path);
  return join(workingDirectory(), path);
}

const std::string& workingDirectory() {
  // Asked once; the static's initialisation is thread-safe, and it is read-only afterwards.
  static const std::string dir = askWorkingDirectory();
  return dir;
}

std::string_view systemPath(std::string_view path) {
  const std::string& wd = workingDirectory();
  if (wd.empty() || wd[0] != '/') return path;
  if (path == wd) return ".";
  if (wd == "/") return path.size() > 1 ? path.substr(1) : ".";
  if (path.size() > wd.size() && path.starts_with(wd) && path[wd.size()] == '/') {
    return path.substr(wd.size() + 1);
  }
  return path;
}

}  // namespace troupe::files
