/*
 * Builds one table of option entries and uses it twice, to read the command line and to write the
 * help text, so both work from the same list. Each entry ends in a reader that checks the option's
 * values, stores them through a reference into an options record and returns false for a value it
 * refuses. readCommandLine has the options taken out of the arguments first, then checks which of
 * them were combined and what was left over. Trouble comes back as text in the result, problems
 * apart from notes.
 */
#include "app/app_options.hpp"

#include "app/server_app.hpp"
#include "app/web/web_types.hpp"

namespace troupe::app {

namespace {

using runtime::OptionEntry;

// Lets a switch be a one-line reader: it takes no value, so there is nothing to refuse and the
// answer is true. Giving the switch twice changes nothing.
bool flag(bool& into) {
  into = true;
  return true;
}

}  // namespace

// Each reader captures `into` by reference, which binds to the caller's record and not to this
// function's parameter, so the readers still work after the return, but only while that record
// lives and stays where it is. Copies of an entry write to the same record. The readers index `v`
// without checking its size, so they rely on getting as many values as the entry's value text
// names: two for "CERT KEY", one for "FILE".
std::vector<OptionEntry> optionEntries(AppOptions& into) {
  return {
      {"--timeout", "", "S", "a whole number of seconds from 0 to 1000000000",
       "seconds a connection may stay idle, take to send a request head,\n"
       "or make no progress on a response (default 60, 0 for none)",
       [&into](std::span<const std::string> v) {
         auto n = runtime::readWholeNumber(v[0], 0, 1'000'000'000);
         // A refused number leaves the default of 60 in place; 0 is within the range and turns the
         // deadlines off.
         if (n) into.timeoutSeconds = *n;
         return n.has_value();
       }},
      {"--web", "", "", "",
       "answer as a web server: status codes, more content types,\n"
       "index.html, validators and byte ranges",
       [&into](std::span<const std::string>) { return flag(into.web); }},
      {"--bind", "", "ADDRESS", "an address such as 127.0.0.1, ::1 or ::",
       "address to listen on (default 0.0.0.0; :: for IPv6 and IPv4)",
       [&into](std::span<const std::string> v) {
         into.bind = v[0];
         return !v[0].empty();
       }},
      {"--log", "", "FILE", "a file name, or - for standard output",
       "append an access log line per request to FILE; - writes them\n"
       "to standard output in place of the path lines",
       [&into](std::span<const std::string> v) {
         // Only emptiness is checked: "-" passes as a name like any other and is stored as it
         // stands. Whether the file can be opened is not found out here.
         into.logPath = v[0];
         return !v[0].empty();
       }},
      {"--tls", "", "CERT KEY", "two file names",
       "serve HTTPS only (TLS 1.2 and 1.3), with the PEM certificate chain\n"
       "CERT and its private key KEY",
       [&into](std::span<const std::string> v) {
         // Both names are checked before either is stored, so a refused pair never leaves a
         // certificate without its key.
         if (v[0].empty() || v[1].empty()) return false;
         into.tlsCertificate = v[0];
         into.tlsKey = v[1];
         return true;
       }},
      {"--follow-symlinks", "", "", "",
       "with --web: serve what a symbolic link inside the tree points to\n"
       "outside it (by default that is refused with 403)",
       [&into](std::span<const std::string>) { return flag(into.webOptions.followSymlinks); }},
      {"--cache", "", "SECONDS", "a whole number of seconds from 0 to 1000000000",
       "with --web: Cache-Control: max-age=SECONDS on files, no-cache on\n"
       "listings and error pages (default: no Cache-Control)",
       [&into](std::span<const std::string> v) {
         auto n = runtime::readWholeNumber(v[0], 0, 1'000'000'000);
         if (n) into.webOptions.cacheSeconds = *n;
         return n.has_value();
       }},
      {"--cors", "", "", "",
       "with --web: Access-Control-Allow-Origin: * on every answer, and\n"
       "OPTIONS preflights answered 204",
       [&into](std::span<const std::string>) { return flag(into.webOptions.cors); }},
      {"--spa", "", "FILE", "a file name relative to the served directory",
       "with --web: answer a missing path whose last part has no ending\n"
       "with FILE and 200, for a single-page app's routes",
       [&into](std::span<const std::string> v) {
         // Leading slashes go because the name is relative to the served directory: "/app.html"
         // becomes "app.html", while "/" alone becomes empty and is refused. The view points into
         // v[0], so the name is copied when stored.
         std::string_view name = v[0];
         while (name.starts_with('/')) name.remove_prefix(1);
         into.webOptions.spa = std::string(name);
         return !name.empty();
       }},
      {"--dotfiles", "", "", "",
       "with --web: serve names beginning with \".\" (by default 404,\n"
       "except under /.well-known/)",
       [&into](std::span<const std::string>) { return flag(into.webOptions.dotfiles); }},
      {"--auth", "", "USER:PASSWORD", "a user name, a colon and a password",
       "with --web: every request needs these Basic credentials, else 401",
       // Always taken, so the value, which holds a password, is never repeated in an error
       // line; one that is not of the form is named below without it.
       [&into](std::span<const std::string> v) {
         auto auth = web::BasicAuth::fromPair(v[0]);
         // Set on each call, not only on failure, so a later well-formed value clears the mark of
         // an earlier malformed one. A malformed value leaves credentials already stored as they
         // were.
         into.authMalformed = !auth;
         if (auth) into.webOptions.auth = std::make_shared<const web::BasicAuth>(std::move(*auth));
         return true;
       }},
      {"--auth-file", "", "FILE", "a file name",
       "with --web: every request needs the Basic credentials of an account\n"
       "in FILE, lines of user:hash ($2y$, $y$, $6$ or $5$, as made by\n"
       "htpasswd -B or mkpasswd)",
       [&into](std::span<const std::string> v) {
         into.authFile = v[0];
         return !v[0].empty();
       }},
      {"--compress", "", "", "",
       "with --web: compress text files over 1 KiB that have no .br or\n"
       ".gz beside them, for clients that accept it (brotli or gzip)",
       [&into](std::span<const std::string>) { return flag(into.webOptions.compress); }},
      {"--type", "", "EXT=TYPE", "an ending and a content type, such as md=text/markdown",
       "with --web: send TYPE for files ending in .EXT, over the built-in\n"
       "table and /etc/mime.types (may be given again)",
       [&into](std::span<const std::string> v) {
         auto entry = web::WebTypes::parseOverride(v[0]);
         // Appended where the other readers overwrite, which is what lets --type be given several
         // times.
         if (entry) into.webOptions.types.push_back(std::move(*entry));
         return entry.has_value();
       }},
      {"--root", "-d", "DIR", "a directory name",
       "serve DIR in place of the current directory, exactly as if\n"
       "started there; --log and --tls files are found from here",
       [&into](std::span<const std::string> v) {
         into.root = v[0];
         return !v[0].empty();
       }},
      {"--http2", "", "", "",
       "also speak HTTP/2: offered first by ALPN with --tls, and without\n"
       "it to clients that open with the HTTP/2 preface (prior knowledge)",
       [&into](std::span<const std::string>) { return flag(into.http2); }},
      // Further options go here, above help and version.
      {"--help", "-h", "", "", "print this text and exit",
       [&into](std::span<const std::string>) { return flag(into.help); }},
      {"--version", "-V", "", "", "print the version and exit",
       [&into](std::span<const std::string>) { return flag(into.version); }},
  };
}

// The runtime's entries come first and the application's after them, which is also the order in
// the help text. Both records must outlive the returned entries.
std::vector<OptionEntry> commandLineEntries(runtime::Options& runtimeOptions, AppOptions& appOptions) {
  std::vector<OptionEntry> entries = runtime::optionEntries(runtimeOptions);
  auto app = optionEntries(appOptions);
  entries.insert(entries.end(), app.begin(), app.end());
  return entries;
}

CommandLine readCommandLine(std::vector<std::string> args) {
  CommandLine line;
  // The entries refer into `line`, so it is declared before them and outlives them.
  auto entries = commandLineEntries(line.runtime, line.app);
  // Has to run before the checks below: they read what the readers stored in `line`, and the loop
  // over `args` expects the known options to be gone already.
  line.problems = runtime::takeOptions(args, entries);
  // Credentials are set only by a well-formed --auth, so a malformed one beside --auth-file gets
  // just the complaint about its form.
  if (line.app.webOptions.auth && !line.app.authFile.empty()) {
    line.problems.push_back("--auth and --auth-file: give one of them");
  }
  if (line.app.authMalformed) {
    line.problems.push_back("--auth: not a user name, a colon and a password");
  }
  // The file name is tested separately because it is kept in AppOptions, outside webOptions.
  if (!line.app.web && (line.app.webOptions.any() || !line.app.authFile.empty())) {
    // Above all a password that would protect nothing: the default mode never asks for one.
    line.problems.push_back(
        "--follow-symlinks, --cache, --cors, --spa, --dotfiles, --auth, --auth-file, "
        "--compress and --type need --web");
  }
  // What is left keeps the positions the program has always read, so an unknown option is
  // still taken as the port or the limit; the note says what became of it.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].empty() || args[i][0] != '-') continue;
    // The index counts what is left once known options are out: "troupe --web 8080 --fast" leaves
    // --fast at index 2, so it is read as the limit. In "troupe --fast 8080" it is read as the
    // port, and 8080 moves to the limit's place.
    const char* fate = i == 1   ? "so it is read as the port"
                       : i == 2 ? "so it is read as the limit"
                                : "and is ignored";
    line.notes.push_back(args[i] + " is not a known option, " + fate + "; see --help");
  }
  // The default stands in for a limit that cannot be read, as it always has; only now it is said.
  if (args.size() >= 3 && !parseLimit(args[2])) {
    // An unknown option standing here that parseLimit refuses gets this note besides the one from
    // the loop.
    line.notes.push_back("limit \"" + args[2] +
                         "\" is not a number of connections, so the limit is 1000; see --help");
  }
  // Moved last, since the checks above still read `args`.
  line.args = std::move(args);
  return line;
}

std::string usage(const std::string& program) {
  // Throwaway records: the entries need something to refer to, though describing them is all that
  // happens here. Both live until the whole text has been put together.
  runtime::Options runtimeOptions;
  AppOptions appOptions;
  return "Usage: " + program +
         " [options] [port] [limit]\n"
         "\n"
         "Serves the current directory (or DIR, with --root DIR) and everything under it,\n"
         "dotfiles included, over HTTP/1.1 to any client that reaches this machine on one\n"
         "of its IPv4 interfaces (0.0.0.0): files with a content type chosen by their\n"
         "ending, directories as a table of their entries.\n"
         "\n"
         "Two ways of answering:\n"
         "  (default)           every answer says \"200 OK\", a short text stands in for\n"
         "                      what cannot be served, and few endings have their own\n"
         "                      content type: plain and the same for every client\n"
         "  --web               for browsers and websites: real status codes (404, 301,\n"
         "                      304, ...) and the content types pages need (CSS, scripts,\n"
         "                      images, fonts); use it to serve a site\n"
         "\n"
         "Arguments:\n"
         "  port                port number or service name to listen on (default 3000);\n"
         "                      0 takes a free port and prints the one bound\n"
         "  limit               most connections open at once (default 1000, 0 for no limit)\n"
         "\n"
         "Options:\n" +
         runtime::describeOptions(commandLineEntries(runtimeOptions, appOptions)) +
         "\n"
         "What it writes, in either way of answering:\n"
         "  standard output     \"Listening at port PORT\" at start, one line per request\n"
         "                      with its path (with --log -, the log lines instead), and\n"
         "                      \"Failed to listen.\" or \"Shutdown.\" when the server ends\n"
         "  standard error      what is wrong with the command line, and why the server\n"
         "                      could not start or stopped listening\n"
         "  --log FILE          one line per request; after FILE has been moved aside,\n"
         "                      SIGHUP starts a new one\n"
         "Nothing else is written: no state, no files besides the log.\n"
         "\n"
         "Exit status: 0 after SIGINT or SIGTERM; 1 when the port cannot be listened on or\n"
         "the --root, --log or --tls files cannot be used; 255 when an option is wrong or\n"
         "the runtime cannot start.\n";
}

std::string versionText() {
  return std::string("troupe ") + TROUPE_VERSION + "\n";
}

}  // namespace troupe::app
