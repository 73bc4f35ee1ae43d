// A headless browser loading a page from --web --compress whose stylesheet is compressed on the
// fly and whose module has precompressed siblings: both must arrive coded (fewer bytes on the
// wire than decoded, as the browser's own resource timing tells) and still apply.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e/server_fixture.hpp"

namespace troupe::testing {
namespace {

std::string rules(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; text.size() < n; ++i) {
    text += ".r" + std::to_string(i) + " { padding: " + std::to_string(i % 9) + "px; }\n";
  }
  return text;
}

class WebBrowserCodingTest : public ServerFixture {
 protected:
  void SetUp() override {
    tree.file("index.html",
              "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
              "<link rel=\"stylesheet\" href=\"style.css\">"
              "<script type=\"module\" src=\"app.mjs\"></script></head>\n"
              "<body><p id=\"box\">box</p><p id=\"out\">not run</p></body></html>\n");
    tree.file("style.css", rules(20'000) + "#box { color: rgb(4, 5, 6); }\n");
    tree.file("app.mjs",
              "/*\n" + rules(20'000) +
                  "*/\n"
                  "const sizes = (name) => {\n"
                  "  const e = performance.getEntriesByType('resource')\n"
                  "      .find((r) => r.name.endsWith('/' + name));\n"
                  "  return e ? (e.encodedBodySize < e.decodedBodySize ? 'coded' : 'plain') : '?';\n"
                  "};\n"
                  "addEventListener('load', () => {\n"
                  "  document.getElementById('out').textContent = 'css ' + sizes('style.css') +\n"
                  "    ' module ' + sizes('app.mjs') + ' ' +\n"
                  "    getComputedStyle(document.getElementById('box')).color;\n"
                  "});\n");
    std::string dir = tree.path();
    std::string made = run("/usr/bin/python3 -c \"import brotli, gzip; d = open('" + dir +
                           "/app.mjs', 'rb').read(); open('" + dir +
                           "/app.mjs.br', 'wb').write(brotli.compress(d)); open('" + dir +
                           "/app.mjs.gz', 'wb').write(gzip.compress(d))\" 2>&1");
    ASSERT_EQ(made, "");
    startServer({"--web", "--compress"});
  }
};

TEST_F(WebBrowserCodingTest, CompressedStylesheetAndModuleApplyInChromium) {
  std::string dom = renderedDom(url("/"));
  EXPECT_NE(dom.find("<p id=\"out\">css coded module coded rgb(4, 5, 6)</p>"), std::string::npos)
      << dom;
}

}  // namespace
}  // namespace troupe::testing
