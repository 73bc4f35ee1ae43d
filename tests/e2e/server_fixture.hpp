#pragma once

#include "support/child_process.hpp"
#include "support/raw_client.hpp"
#include "support/served_tree.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace troupe::testing {

/// Starts the built server on a free port in a temporary tree and waits until it accepts.
class ServerFixture : public ::testing::Test {
 protected:
  /// `extra` options go before the port, `afterPort` (the connection limit) after it.
  void startServer(std::vector<std::string> extra = {}, std::vector<std::string> afterPort = {}) {
    port = freePort();
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {TROUPE_BINARY, "--threads", "2"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(std::to_string(port));
    argv.insert(argv.end(), afterPort.begin(), afterPort.end());
    server = std::make_unique<ChildProcess>(argv, tree.path());
    ASSERT_TRUE(server->waitForOutput("Listening at port " + std::to_string(port) + "\n"));
    for (int i = 0; i < 200; ++i) {
      RawClient probe(port);
      if (probe.connected()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "server never accepted: " << server->output();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  /// Runs a shell command and returns its standard output.
  static std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }

  /// The page at `address` as headless Chromium leaves it once its scripts have run, fetches
  /// included: the virtual time budget lets the page's own work finish before the dump. With
  /// `anyCertificate` the browser takes the tests' throwaway certificate.
  static std::string renderedDom(const std::string& address, bool anyCertificate = false) {
    EXPECT_EQ(std::system("command -v chromium >/dev/null"), 0) << "chromium is not installed";
    char name[] = "/tmp/troupe-chromium-XXXXXX";
    std::string profile = mkdtemp(name);
    // A fresh profile each run; containers often have a small /dev/shm, which the browser is
    // told not to rely on.
    std::string command =
        "timeout 120 chromium --headless --disable-gpu --no-first-run "
        "--disable-background-networking --disable-component-update "
        "--disable-sync --disable-dev-shm-usage --virtual-time-budget=10000 --user-data-dir=" +
        profile;
    if (anyCertificate) command += " --ignore-certificate-errors";
    // The sandbox cannot start as root; everyone else keeps it.
    if (::geteuid() == 0) command += " --no-sandbox";
    command += " --dump-dom " + address + " 2>/dev/null";
    std::string dom = run(command);
    std::error_code ec;
    std::filesystem::remove_all(profile, ec);
    return dom;
  }

  /// One raw exchange: sends `bytes`, reads until the server closes or goes quiet.
  std::string exchange(const std::string& bytes, bool* closed = nullptr,
                       std::chrono::milliseconds quiet = std::chrono::milliseconds(500)) {
    RawClient c(port, quiet);
    EXPECT_TRUE(c.connected());
    c.send(bytes);
    return c.readAll(closed);
  }

  ServedTree tree;
  std::vector<std::string> launcher;  // a program (with its arguments) that runs the server
  int port = 0;
  std::unique_ptr<ChildProcess> server;
};

}  // namespace troupe::testing
