// A headless browser loading a page from --web: its stylesheet and module script must apply.
// The browser is a required tool of the test command; without it this test fails.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/server_fixture.hpp"

namespace troupe::testing {
namespace {

// Loads small pages in a headless browser and searches the resulting DOM for text that the page's
// own script wrote. The out paragraph begins as "not run" and the module overwrites it with what
// it observed, so a single string shows both that the script ran and what it saw. Each test fills
// its tree before starting the server on it, then passes a URL to renderedDom. The cross-origin
// test also runs two more servers whose ports become part of the page's script.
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
    // The report waits for the image to settle. A failed load reports too, with a width other than
    // the 7 declared in dot.svg, instead of leaving "not run".
    tree.file("app.mjs",
              "import { word } from './lib.mjs';\n"
              "const box = document.getElementById('box');\n"
              "const pic = document.getElementById('pic');\n"
              "const report = () => { document.getElementById('out').textContent =\n"
              "  word + ' ' + getComputedStyle(box).color + ' ' + pic.naturalWidth; };\n"
              "if (pic.complete) report(); else pic.onload = pic.onerror = report;\n");
    // The literal is split after \xb3 because the d of "dulo" is a hex digit and would be read as
    // part of the escape.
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
  std::string dom = renderedDom(url("/"));
  EXPECT_NE(dom.find("<p id=\"out\">m\xc3\xb3"
                     "dulo rgb(1, 2, 3) 7</p>"),
            std::string::npos)
      << dom;
}

// An app served with --spa at one of its routes fetches data from a second origin: a server
// with --cors lets it read the answer, one without does not.
class WebBrowserOriginsTest : public ServerFixture {
 protected:
  // Waiting for the listening line keeps the page from fetching too early, which its script would
  // also report as 'blocked'. The caller owns the returned process.
  std::unique_ptr<ChildProcess> startApi(const std::vector<std::string>& options, int& apiPort) {
    apiPort = freePort();
    std::vector<std::string> argv{TROUPE_BINARY, "--threads", "2"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(std::to_string(apiPort));
    auto api = std::make_unique<ChildProcess>(argv, data.path());
    EXPECT_TRUE(api->waitForOutput("Listening at port " + std::to_string(apiPort) + "\n"));
    return api;
  }

  ServedTree data;
};

TEST_F(WebBrowserOriginsTest, SpaRouteAndCrossOriginFetchInChromium) {
  data.file("data.json", "{\"word\": \"shared\"}");
  int corsPort = 0;
  int plainPort = 0;
  // Both ports must be known before app.mjs is written, since they are pasted into its text.
  auto cors = startApi({"--web", "--cors"}, corsPort);
  auto plain = startApi({"--web"}, plainPort);
  tree.file("index.html",
            "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
            "<script type=\"module\" src=\"/app.mjs\"></script></head>\n"
            "<body><p id=\"out\">not run</p></body></html>\n");
  tree.file("app.mjs",
            "const results = [location.pathname];\n"
            "for (const port of [" + std::to_string(corsPort) + ", " + std::to_string(plainPort) +
                "]) {\n"
                "  try {\n"
                "    const answer = await fetch(`http://127.0.0.1:${port}/data.json`);\n"
                "    results.push((await answer.json()).word);\n"
                "  } catch (e) { results.push('blocked'); }\n"
                "}\n"
                "document.getElementById('out').textContent = results.join(' ');\n");
  // No file matches /app/route, so the answer is index.html. Its script address starts with a
  // slash because a relative one would resolve to /app/app.mjs.
  startServer({"--web", "--spa", "index.html"});
  std::string dom = renderedDom(url("/app/route"));
  EXPECT_NE(dom.find("<p id=\"out\">/app/route shared blocked</p>"), std::string::npos) << dom;
}

}  // namespace
}  // namespace troupe::testing
