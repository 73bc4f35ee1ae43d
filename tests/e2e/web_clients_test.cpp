// What users see with the tools they reach for, against --web. Each tool must be installed (the
// test command installs them); a missing one fails the test rather than skipping it.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/server_fixture.hpp"

namespace troupe::testing {
namespace {

// Runs curl, wget and Python's requests against one server and checks their exit codes, their
// output and the files they save. Downloads go to a temporary directory of their own, removed
// after each test. The generated bytes depend only on position, so a test can rebuild big.bin in
// memory and cut a prefix from it to act as an interrupted download. Byte 0 is 0 but byte 256 is
// 1, so data resumed at a wrong offset shows.
std::string pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The temporary stream closes at the end of the statement, so a tool started next finds the whole
// file.
void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The exit code of a shell command.
int status(const std::string& command) {
  // std::system returns a wait status, not the exit code itself; a shell ended by a signal gives
  // -1.
  int s = std::system(command.c_str());
  return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

bool have(const std::string& tool) {
  return status("command -v " + tool + " >/dev/null") == 0;
}

class WebClientsTest : public ServerFixture {
 protected:
  void SetUp() override {
    tree.file("big.bin", pattern(3'000'000));
    tree.file("note.txt", "caf\xc3\xa9\n");
    startServer({"--web"});
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char name[] = "/tmp/troupe-dl-XXXXXX";
    downloads = mkdtemp(name);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(downloads, ec);
  }
  std::string downloads;
};

TEST_F(WebClientsTest, CurlFailsOnAMissingFileAndResumesAPartialOne) {
  ASSERT_TRUE(have("curl"));
  const std::string out = downloads + "/out";
  EXPECT_EQ(status("curl -sf --max-time 20 -o " + out + " " + url("/missing.bin")), 22);
  EXPECT_FALSE(std::filesystem::exists(out)) << "nothing saved for a missing file";

  const std::string whole = pattern(3'000'000);
  // With -C - curl takes the offset from the size of this file, leaving 1,765,433 bytes to fetch.
  spit(out, whole.substr(0, 1'234'567));
  EXPECT_EQ(status("curl -sf --max-time 20 -C - -o " + out + " " + url("/big.bin")), 0);
  // EXPECT_TRUE on the comparison keeps a failure from printing megabytes of binary.
  EXPECT_TRUE(slurp(out) == whole) << "resumed file differs, size " << slurp(out).size();

  std::string head = run("curl -s --max-time 20 -D - -o /dev/null -r 0-99 " + url("/big.bin"));
  EXPECT_NE(head.find("HTTP/1.1 206 Partial Content"), std::string::npos) << head;
}

TEST_F(WebClientsTest, WgetContinuesAPartialDownloadAndRefusesAMissingOne) {
  ASSERT_TRUE(have("wget"));
  const std::string whole = pattern(3'000'000);
  spit(downloads + "/big.bin", whole.substr(0, 777'777));
  // With -c wget continues the file of the same name in the current directory, hence the cd.
  EXPECT_EQ(status("cd " + downloads + " && wget -q -c -T 20 -t 1 " + url("/big.bin")), 0);
  EXPECT_TRUE(slurp(downloads + "/big.bin") == whole);
  EXPECT_EQ(status("cd " + downloads + " && wget -q -T 20 -t 1 " + url("/missing.bin")), 8);
  EXPECT_FALSE(std::filesystem::exists(downloads + "/missing.bin"));
}

TEST_F(WebClientsTest, PythonRequestsRaisesForAMissingFileAndDecodesUtf8) {
  ASSERT_EQ(status("python3 -c 'import requests' 2>/dev/null"), 0) << "python3 requests missing";
  const std::string script = downloads + "/check.py";
  spit(script,
       "import sys, requests\n"
       "base = sys.argv[1]\n"
       "r = requests.get(base + '/missing.txt', timeout=20)\n"
       "try:\n"
       "    r.raise_for_status()\n"
       "    print('no error')\n"
       "except requests.HTTPError as e:\n"
       "    print('error', e.response.status_code)\n"
       "r = requests.get(base + '/note.txt', timeout=20)\n"
       "r.raise_for_status()\n"
       "print(r.headers['Content-Type'], r.encoding, ascii(r.text))\n");
  std::string got = run("python3 " + script + " " + url("") + " 2>&1");
  // requests takes the encoding from the charset in the header. Python's ascii() prints é as the
  // four characters \xe9, which is why the backslash is doubled here.
  EXPECT_EQ(got, "error 404\ntext/plain; charset=utf-8 utf-8 'caf\\xe9\\n'\n");
}

}  // namespace
}  // namespace troupe::testing
