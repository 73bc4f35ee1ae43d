/*
 * Checks how a file name is given its content type, how an operator's override is read from text,
 * and which types are worth compressing. The lookup draws on three sources: a built-in table, a
 * system list in the mime.types layout, and overrides. An override beats the other two, and the
 * table beats the list.
 */
#include "app/web/web_types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace troupe::app::web {
namespace {

// A system list that disagrees with the built-in table on two endings and adds others.
constexpr std::string_view systemList =
    "# comment line\n"
    "text/x-made-up\t\tcss mdx   # trailing comment\n"
    "application/x-first\tdup\n"
    "application/x-second\tdup MIXED\n"
    "application/vnd.Odd\todd\n"
    "no-slash\tbad\n"
    "text/javascript\t\tjs es\n";

TEST(WebTypes, BuiltInFirstThenTheSystemListThenTheOperator) {
  // Each override contests another source: md is also in the built-in table, and odd is also in
  // the system list.
  std::vector<WebTypes::Override> overrides = {{"md", "text/x-mine"}, {"odd", "x/y"}};
  WebTypes types(systemList, overrides);
  // Endings match in any case, on the name's side (App.JS) and on the list's (MIXED). A text type
  // from the list gains charset=utf-8, while the operator's text/x-mine is given exactly as
  // written. Only the last ending counts, so archive.tar.gz goes by gz. An empty, unknown or
  // missing ending falls back to application/octet-stream.
  const std::pair<std::string, std::string> cases[] = {
      {"style.css", "text/css; charset=utf-8"},           // the table wins over the list
      {"a/b/App.JS", "text/javascript; charset=utf-8"},
      {"page.mdx", "text/x-made-up; charset=utf-8"},      // from the list, a text type
      {"lib.es", "text/javascript; charset=utf-8"},
      {"x.dup", "application/x-first"},                   // the first type named keeps it
      {"x.mixed", "application/x-second"},
      {"x.ODD", "x/y"},                                   // the operator over the list
      {"notes.md", "text/x-mine"},                        // the operator over the table
      {"x.bad", "application/octet-stream"},              // a line without a type
      {"font.otf", "font/otf"},
      {"app.js.map", "application/json; charset=utf-8"},
      {"site.webmanifest", "application/manifest+json; charset=utf-8"},
      {"photo.jxl", "image/jxl"},
      {"photo.avif", "image/avif"},
      {"archive.tar.gz", "application/gzip"},
      {"dir.css/readme", "application/octet-stream"},     // a dot in a folder's name only
      {"Makefile", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"x." + std::string(40, 'a'), "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(types.typeFor(name), type) << name;
}

TEST(WebTypes, OverrideValues) {
  struct Case {
    std::string text;
    bool accepted;
    std::string ending;
    std::string type;
  };
  // One leading dot is dropped and the ending is lower-cased, so .MD becomes md. A dot or slash
  // inside the ending is refused, as is an empty ending or type. A line break in the type is
  // refused too, since in a response head it would start another field.
  const Case cases[] = {
      {"md=text/markdown", true, "md", "text/markdown"},
      {".MD=text/markdown", true, "md", "text/markdown"},
      {"gltf=model/gltf+json; charset=utf-8", true, "gltf", "model/gltf+json; charset=utf-8"},
      {"md", false, "", ""},
      {"=text/plain", false, "", ""},
      {".=text/plain", false, "", ""},
      {"md=", false, "", ""},
      {"tar.gz=application/x", false, "", ""},
      {"a/b=text/plain", false, "", ""},
      {"md=text/plain\r\nX-Evil: 1", false, "", ""},
  };
  for (const auto& c : cases) {
    auto entry = WebTypes::parseOverride(c.text);
    // ASSERT, not EXPECT: the test has to stop on a mismatch, because the checks below read the
    // entry.
    ASSERT_EQ(entry.has_value(), c.accepted) << c.text;
    if (!entry) continue;
    EXPECT_EQ(entry->first, c.ending);
    EXPECT_EQ(entry->second, c.type);
  }
}

TEST(WebTypes, WhatCompresses) {
  // Text types count with or without parameters, and so do the JSON, XML and JavaScript types that
  // sit under application/ or image/.
  for (std::string_view type : {"text/css; charset=utf-8", "text/plain", "application/json",
                                "image/svg+xml; charset=utf-8", "application/manifest+json",
                                "application/javascript", "application/xml"}) {
    EXPECT_TRUE(WebTypes::compressible(type)) << type;
  }
  // The application/ prefix alone decides nothing: gzip and wasm are refused although json and xml
  // are accepted.
  for (std::string_view type : {"image/png", "application/octet-stream", "font/woff2",
                                "application/gzip", "video/mp4", "application/wasm"}) {
    EXPECT_FALSE(WebTypes::compressible(type)) << type;
  }
}

}  // namespace
}  // namespace troupe::app::web
