// A headless browser loading a page from --web: its stylesheet and module script must apply.
// The browser is a required tool of the test command; without it this test fails.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e/server_fixture.hpp"

namespace troupe::testing {
namespace {

class WebBrowserTest : public ServerFixture {
 protected:
  void SetUp() override {
    tree.file("index.html",
              "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
              "<link rel=\"stylesheet\" href=\"style.css\">"
              "<script type=\"module\" src=\"app.mjs\"></script></head>\n"
              "<body><p id=\"box\">box</p><p id=\"out\">not run</p><img id=\"pic\" "
              "src=\"dot.svg\"></body></html>\n");
    tree.file("style.css", "#box { color: rgb(1, 2, 3); }\n");
    tree.file("app.mjs",
              "import { word } from './lib.mjs';\n"
              "const box = document.getElementById('box');\n"
              "const pic = document.getElementById('pic');\n"
              "const report = () => { document.getElementById('out').textContent =\n"
              "  word + ' ' + getComputedStyle(box).color + ' ' + pic.naturalWidth; };\n"
              "if (pic.complete) report(); else pic.onload = pic.onerror = report;\n");
    tree.file("lib.mjs",
              "export const word = 'm\xc3\xb3"
              "dulo';\n");
    tree.file("dot.svg",
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"7\" height=\"5\">"
              "<rect width=\"7\" height=\"5\"/></svg>\n");
    startServer({"--web"});
  }
};

TEST_F(WebBrowserTest, StylesheetModuleAndImageApplyInChromium) {
  ASSERT_EQ(std::system("command -v chromium >/dev/null"), 0) << "chromium is not installed";
  char name[] = "/tmp/troupe-chromium-XXXXXX";
  std::string profile = mkdtemp(name);
  // A fresh profile each run; containers often have a small /dev/shm, which the browser is
  // told not to rely on.
  std::string command =
      "timeout 120 chromium --headless --disable-gpu --no-first-run "
      "--disable-background-networking --disable-component-update "
      "--disable-sync --disable-dev-shm-usage --user-data-dir=" +
      profile;
  // The sandbox cannot start as root; everyone else keeps it.
  if (::geteuid() == 0) command += " --no-sandbox";
  command += " --dump-dom " + url("/") + " 2>/dev/null";
  std::string dom = run(command);
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  EXPECT_NE(dom.find("<p id=\"out\">m\xc3\xb3"
                     "dulo rgb(1, 2, 3) 7</p>"),
            std::string::npos)
      << dom;
}

}  // namespace
}  // namespace troupe::testing
