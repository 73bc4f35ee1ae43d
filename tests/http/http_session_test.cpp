#include "http/http_session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/test_runtime.hpp"

namespace troupe::http {
namespace {

using net::ByteSequence;

// Records what the session asks of its connection.
class FakeConnection : public net::Connection {
 public:
  void write(ByteSequence data) override { wire += data.view(); }
  void mute() override { events.push_back("mute"); }
  void unmute() override { events.push_back("unmute"); }
  void dispose() override { events.push_back("dispose"); }
  void serverStopping() override { events.push_back("stop"); }
  void holdSends() override { events.push_back("hold"); }
  void sendHeld() override {
    events.push_back("release");
    wireAtRelease = wire.size();
  }
  int count(const std::string& e) const {
    return static_cast<int>(std::count(events.begin(), events.end(), e));
  }
  std::string wire;
  std::size_t wireAtRelease = 0;
  std::vector<std::string> events;
};

struct HandlerLog {
  std::vector<std::string> calls;
  std::shared_ptr<SessionRef> session;
  std::function<void()> body;  // what each handler's needBody does
};

// Answers each request with whatever `answer` builds; records every call.
class FakeHandler : public RequestHandler {
 public:
  using Answer = std::function<void(const HttpMessage&, SessionRef&, HandlerLog&)>;
  FakeHandler(std::shared_ptr<SessionRef> session, HandlerLog& log, Answer answer)
      : log_(log), answer_(std::move(answer)) {
    log_.session = std::move(session);
  }
  void unthrottled() override { log_.calls.push_back("unthrottled"); }
  void requestEnd() override { log_.calls.push_back("requestEnd"); }
  void cancelled() override { log_.calls.push_back("cancelled"); }
  void throttled() override { log_.calls.push_back("throttled"); }
  void needBody() override {
    log_.calls.push_back("needBody");
    if (log_.body) log_.body();
  }
  void requestChunk(ByteSequence data) override {
    log_.calls.push_back("chunk:" + std::string(data.view()));
  }
  void handleRequest(std::shared_ptr<const HttpMessage> request) override {
    log_.calls.push_back("handle:" + request->url.path);
    answer_(*request, *log_.session, log_);
  }

 private:
  HandlerLog& log_;
  Answer answer_;
};

class FakeFactory : public HandlerFactory {
 public:
  FakeFactory(HandlerLog& log, FakeHandler::Answer answer) : log_(log), answer_(answer) {}
  std::unique_ptr<RequestHandler> makeHandler(std::shared_ptr<SessionRef> session) const override {
    ++made;
    return std::make_unique<FakeHandler>(std::move(session), log_, answer_);
  }
  RequestRules requestRules() const override { return rules; }
  mutable int made = 0;
  RequestRules rules = RequestRules::Tolerant;

 private:
  HandlerLog& log_;
  FakeHandler::Answer answer_;
};

class RecordingLogger : public RequestLogger {
 public:
  void log(const std::string& client, std::uint64_t bodyBytes,
           const std::shared_ptr<const HttpMessage>& request,
           const std::shared_ptr<const HttpMessage>&) override {
    entries.push_back(client + " " + request->url.path + " " + std::to_string(bodyBytes));
  }
  std::vector<std::string> entries;
};

// A Buffered answer whose body is the request's path.
void answerWithPath(const HttpMessage& request, SessionRef& session, HandlerLog&) {
  auto r = HttpMessage::response(HttpStatus::OK);
  r->addBodyChunk(ByteSequence(request.url.path));
  session.respond(r);
}

std::shared_ptr<HttpMessage> get(std::string path, std::string protocol = "HTTP/1.1") {
  Url url;
  url.path = std::move(path);
  auto r = HttpMessage::request("GET", url);
  r->protocol = std::move(protocol);
  return r;
}

// A request whose body the parser sends after it.
std::shared_ptr<HttpMessage> post(std::string path) {
  auto r = get(std::move(path));
  r->method = "POST";
  r->bodyFollows = true;
  return r;
}

// What a strict parser delivers for a request it refused.
std::shared_ptr<HttpMessage> refusal(const HttpStatus& status) {
  auto r = get("/refused");
  r->refusal = status;
  return r;
}

// Answers a refusal with its status, anything else with the path.
void answerRefusals(const HttpMessage& request, SessionRef& session, HandlerLog& log) {
  if (!request.refusal) return answerWithPath(request, session, log);
  session.respond(HttpMessage::response(*request.refusal));
}

class SessionTest : public ::testing::Test {
 protected:
  void start(FakeHandler::Answer answer = answerWithPath,
             RequestRules rules = RequestRules::Tolerant) {
    factory = std::make_shared<FakeFactory>(log, std::move(answer));
    factory->rules = rules;
    session = std::make_shared<HttpSession>(rt.nextExecutor());
    session->create(factory, logger, connection, "client");
    rt.runAll();
  }

  runtime::TestRuntime rt;
  HandlerLog log;
  std::shared_ptr<FakeFactory> factory;
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
  std::shared_ptr<HttpSession> session;
};

TEST_F(SessionTest, KeepAliveDecisionAndTheConnectionLine) {
  struct Case {
    std::string protocol;
    std::string name;  // Connection header name, empty for none
    std::string value;
    const char* line;  // the Connection line in the head, or null
    bool disposed;
  };
  const Case cases[] = {
      {"HTTP/1.1", "", "", "Connection: keep-alive\r\n", false},
      {"HTTP/1.0", "", "", "Connection: close\r\n", true},
      {"HTTP/1.0", "Connection", "keep-alive", "Connection: keep-alive\r\n", false},
      {"HTTP/1.1", "Connection", "close", "Connection: close\r\n", true},
      {"HTTP/1.1", "Connection", "Close", "Connection: keep-alive\r\n", false},
      {"HTTP/1.1", "Connection", "close, te", "Connection: keep-alive\r\n", false},
      {"HTTP/1.1", "Connection", "", "Connection: keep-alive\r\n", false},
      {"HTTP/1.1", "connection", "close", "Connection: keep-alive\r\n", false},
      {"HTTP/1.0", "connection", "keep-alive", "Connection: close\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.name + ": " + c.value);
    connection = std::make_shared<FakeConnection>();
    start();
    auto request = get("/x", c.protocol);
    if (!c.name.empty()) request->addHeader(c.name, c.value);
    session->deliver(request);
    rt.runAll();
    EXPECT_NE(connection->wire.find(c.line), std::string::npos) << connection->wire;
    EXPECT_EQ(connection->count("dispose"), c.disposed ? 1 : 0);
  }
}

TEST_F(SessionTest, PipelinedRequestsAreAnsweredInOrderAndMuteBoundsTheQueue) {
  start();
  for (const char* p : {"/1", "/2", "/3", "/4"}) session->deliver(get(p));
  rt.runAll();
  // One head and body per request, in arrival order.
  std::string order;
  for (std::size_t at = 0; (at = connection->wire.find("\r\n\r\n/", at)) != std::string::npos;) {
    at += 4;
    order += connection->wire.substr(at, 2);
  }
  EXPECT_EQ(order, "/1/2/3/4");
  // The fourth request is the third waiting: one mute. The respond to /1 still finds three
  // waiting and keeps reading paused; each later one finds fewer and resumes it. Sends are held
  // from the first answer, which has others waiting behind it, until the last has been written.
  EXPECT_EQ(connection->events,
            (std::vector<std::string>{"mute", "hold", "unmute", "unmute", "unmute", "release"}));
  EXPECT_EQ(connection->wireAtRelease, connection->wire.size());
  // Buffered bodies go out with the head, not through write, so they count no body bytes.
  EXPECT_EQ(logger->entries,
            (std::vector<std::string>{"client /1 0", "client /2 0", "client /3 0", "client /4 0"}));
  EXPECT_EQ(connection->count("dispose"), 0);
}

// A Streamed answer of `declared` bytes; the test sends its body later through the record, which
// `made` (when given) receives.
FakeHandler::Answer streamed(std::uint64_t declared,
                             std::shared_ptr<const HttpMessage>* made = nullptr) {
  return [declared, made](const HttpMessage&, SessionRef& session, HandlerLog& log) {
    auto r = HttpMessage::response(HttpStatus::OK);
    r->session = log.session;
    r->setLength(declared);
    if (made) *made = r;
    session.respond(r);
  };
}

TEST_F(SessionTest, StreamedBodyFollowsItsHeadAndIsCounted) {
  std::shared_ptr<const HttpMessage> response;
  start(streamed(6, &response));
  log.body = [&] {
    response->sendBodyChunk(ByteSequence(std::string("abc")));
    response->sendBodyChunk(ByteSequence(std::string("def")));
    response->finishBody();
  };
  session->deliver(get("/f"));
  rt.runAll();
  EXPECT_EQ(connection->wire.substr(connection->wire.size() - 10), "\r\n\r\nabcdef");
  EXPECT_EQ(logger->entries, std::vector<std::string>{"client /f 6"});
  EXPECT_EQ(connection->count("dispose"), 0);
}

// The record hands its pieces over unframed; the session puts the chunks on the wire, and the
// last chunk only after a body that was produced (a HEAD answer has none).
TEST_F(SessionTest, ChunkedBodyIsFramedOnTheWire) {
  std::shared_ptr<const HttpMessage> response;
  start([&response](const HttpMessage&, SessionRef& session, HandlerLog& log) {
    auto r = HttpMessage::response(HttpStatus::OK);
    r->session = log.session;
    r->setLength(std::nullopt);
    response = r;
    session.respond(r);
  });
  auto head = get("/h");
  head->method = "HEAD";
  session->deliver(head);
  session->deliver(get("/c"));
  rt.runAll();
  response->sendBodyChunk(ByteSequence(std::string("abcdefghijklmnopqrstuvwxyz")));
  response->finishBody();
  rt.runAll();
  const std::string chunkedHead =
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n";
  EXPECT_EQ(connection->wire,
            chunkedHead + chunkedHead + "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n");
  // Framing is counted as what went out for the body.
  EXPECT_EQ(logger->entries, (std::vector<std::string>{"client /h 0", "client /c 37"}));
}

TEST_F(SessionTest, ShortStreamedBodyClosesTheConnection) {
  std::shared_ptr<const HttpMessage> response;
  start(streamed(10, &response));
  log.body = [&] {
    response->sendBodyChunk(ByteSequence(std::string("abc")));
    response->finishBody();
  };
  session->deliver(get("/a"));
  session->deliver(get("/b"));
  rt.runAll();
  EXPECT_EQ(connection->count("dispose"), 1);
  // The request behind it is not answered on a connection that is closing.
  EXPECT_EQ(logger->entries, std::vector<std::string>{"client /a 3"});
}

TEST_F(SessionTest, HeadRequestGetsTheHeadAloneAndNoBodyIsProduced) {
  start(streamed(1234));
  auto head = get("/big");
  head->method = "HEAD";
  session->deliver(head);
  session->deliver(get("/after"));
  rt.runAll();
  EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), "needBody"), 1);  // for /after only
  EXPECT_NE(connection->wire.find("Content-Length: 1234\r\n"), std::string::npos);
  EXPECT_EQ(logger->entries.size(), 1u);  // /after never finishes: its body is not produced
  EXPECT_EQ(connection->count("dispose"), 0);
}

TEST_F(SessionTest, CancelFinishesAnOutstandingResponseOnceAndIgnoresIdle) {
  start(streamed(5));
  session->deliver(get("/x"));
  rt.runAll();
  session->cancel(nullptr);
  rt.runAll();
  EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), "cancelled"), 1);
  EXPECT_EQ(logger->entries.size(), 1u);

  // Idle: nothing reaches the handler.
  session->cancel(nullptr);
  rt.runAll();
  EXPECT_EQ(std::count(log.calls.begin(), log.calls.end(), "cancelled"), 1);
  EXPECT_EQ(logger->entries.size(), 1u);
}

TEST_F(SessionTest, ThrottledConnectionHoldsTheNextQueuedRequestUntilUnthrottled) {
  start();
  session->deliver(get("/1"));
  session->throttled();
  session->deliver(get("/2"));
  session->deliver(get("/3"));
  rt.runAll();
  // /1 was answered; the rest wait while the peer is not taking what it was sent, and nothing
  // written is kept back for them meanwhile.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"handle:/1", "throttled"}));
  EXPECT_EQ(connection->count("hold"), 1);
  EXPECT_EQ(connection->count("release"), 1);
  session->unthrottled();
  rt.runAll();
  // Each exchange has its own handler: /1's went with its answer, so the release reaches no one,
  // and the handlers of /2 and /3 begin unthrottled.
  EXPECT_EQ(log.calls,
            (std::vector<std::string>{"handle:/1", "throttled", "handle:/2", "handle:/3"}));
  EXPECT_EQ(logger->entries.size(), 3u);
  // A handler made while the connection is throttled is told so before its request.
  log.calls.clear();
  session->throttled();
  session->deliver(get("/4"));
  rt.runAll();
  EXPECT_EQ(log.calls, (std::vector<std::string>{"throttled", "handle:/4"}));
  EXPECT_EQ(factory->made, 4);
}

TEST_F(SessionTest, ResponseArrivingAfterCancelProducesNoBody) {
  // The handler's answer is still on its way when the connection goes.
  std::shared_ptr<const HttpMessage> response;
  start(streamed(1 << 20, &response));
  session->deliver(get("/big"));
  session->cancel(nullptr);
  rt.runAll();
  EXPECT_EQ(log.calls, (std::vector<std::string>{"handle:/big", "cancelled"}));
  EXPECT_EQ(connection->wire, "");
}

TEST_F(SessionTest, EndOfRequestsAnswersWhatWasReceivedThenCloses) {
  std::shared_ptr<const HttpMessage> response;
  start(streamed(2, &response));
  session->deliver(get("/1"));
  session->deliver(get("/2"));
  session->endRequests();
  rt.runAll();
  EXPECT_EQ(connection->count("dispose"), 0);  // /1's body is still to come
  response->sendBodyChunk(ByteSequence(std::string("ok")));
  response->finishBody();
  rt.runAll();
  EXPECT_EQ(connection->count("dispose"), 0);  // /2 is now active
  response->sendBodyChunk(ByteSequence(std::string("ok")));
  response->finishBody();
  rt.runAll();
  EXPECT_EQ(connection->count("dispose"), 1);
  EXPECT_EQ(logger->entries.size(), 2u);
}

TEST_F(SessionTest, EndOfRequestsWhileIdleClosesAtOnce) {
  start();
  session->endRequests();
  rt.runAll();
  EXPECT_EQ(connection->count("dispose"), 1);
}

// The connection stays open after a refusal, so requests the client pipelined behind it are
// still owed their answers: dropping them would leave the client waiting on an open connection.
TEST_F(SessionTest, StatusOutsideSuccessStillAnswersQueuedRequestsAndKeepsTheConnection) {
  start([](const HttpMessage&, SessionRef& s, HandlerLog&) {
    HttpStatus notFound{404, "404 Not Found"};
    s.respond(HttpMessage::response(notFound));
  });
  session->deliver(get("/1"));
  session->deliver(get("/2"));
  rt.runAll();
  EXPECT_EQ(connection->wire.find("Connection: keep-alive"), std::string::npos);
  EXPECT_EQ(logger->entries, (std::vector<std::string>{"client /1 0", "client /2 0"}));
  EXPECT_EQ(connection->count("dispose"), 0);
}

TEST_F(SessionTest, RequestBodyPiecesReachTheHandlerInOrder) {
  start([](const HttpMessage&, SessionRef&, HandlerLog&) {});
  session->deliver(get("/up"));
  session->bodyChunk(ByteSequence(std::string("ab")));
  session->bodyChunk(ByteSequence(std::string("cde")));
  session->bodyEnd();
  rt.runAll();
  EXPECT_EQ(log.calls,
            (std::vector<std::string>{"handle:/up", "chunk:ab", "chunk:cde", "requestEnd"}));
}

TEST_F(SessionTest, StopAnswersWhatWasReceivedTakesNothingMoreThenCloses) {
  std::shared_ptr<const HttpMessage> response;
  start(streamed(1, &response));
  session->deliver(get("/1"));
  session->deliver(get("/2"));
  session->serverStopping();
  session->deliver(get("/late"));  // parsed after the stop: neither handled nor answered
  rt.runAll();
  EXPECT_EQ(connection->count("stop"), 1);
  EXPECT_EQ(connection->count("dispose"), 0);
  for (int i = 0; i < 2; ++i) {
    response->sendBodyChunk(ByteSequence(std::string("x")));
    response->finishBody();
    rt.runAll();
    EXPECT_EQ(connection->count("dispose"), i);
  }
  EXPECT_EQ(log.calls,
            (std::vector<std::string>{"handle:/1", "needBody", "handle:/2", "needBody"}));
  EXPECT_EQ(logger->entries.size(), 2u);
}

TEST_F(SessionTest, StopWhileIdleClosesAtOnce) {
  start();
  session->serverStopping();
  rt.runAll();
  EXPECT_EQ(connection->count("dispose"), 1);
}

// Requests behind one that closes the connection came after the decision to close: they are
// never handed to the handler (which would print their paths), whatever the parser sends.
TEST_F(SessionTest, NothingBehindARequestThatClosesIsHandled) {
  start();
  auto closing = get("/last");
  closing->addHeader("Connection", "close");
  session->deliver(get("/1"));
  session->deliver(closing);
  for (int i = 0; i < 5; ++i) session->deliver(get("/after"));
  rt.runAll();
  EXPECT_EQ(log.calls, (std::vector<std::string>{"handle:/1", "handle:/last"}));
  EXPECT_EQ(connection->count("dispose"), 1);
  EXPECT_EQ(connection->wire.find("/after"), std::string::npos);
}

TEST_F(SessionTest, StrictRulesMatchConnectionAsATokenList) {
  struct Case {
    std::string protocol;
    std::string name;
    std::string value;
    bool disposed;
  };
  const Case cases[] = {
      {"HTTP/1.1", "Connection", "Close", true},
      {"HTTP/1.1", "connection", "keep-alive, close", true},
      {"HTTP/1.1", "Connection", "closed", false},
      {"HTTP/1.0", "Connection", "Keep-Alive", false},
      {"HTTP/1.0", "Connection", "te", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.name + ": " + c.value);
    connection = std::make_shared<FakeConnection>();
    start(answerWithPath, RequestRules::Strict);
    auto request = get("/x", c.protocol);
    request->addHeader(c.name, c.value);
    session->deliver(request);
    rt.runAll();
    EXPECT_EQ(connection->count("dispose"), c.disposed ? 1 : 0);
  }
}

// The logged size is what the answer sent, however many body bytes the request carried.
TEST_F(SessionTest, RequestBodyBytesAreNotCountedAsSent) {
  std::shared_ptr<const HttpMessage> response;
  start(streamed(6, &response));
  log.body = [&] {
    response->sendBodyChunk(ByteSequence(std::string("small\n")));
    response->finishBody();
  };
  session->deliver(post("/small.txt"));
  session->bodyChunk(ByteSequence(std::string(20000, 'b')));
  session->bodyEnd();
  rt.runAll();
  EXPECT_EQ(logger->entries, std::vector<std::string>{"client /small.txt 6"});
}

// The answer to a request with a body goes out once that body has ended: a body that fails
// makes the request one never to answer.
TEST_F(SessionTest, AnswerWaitsForTheRequestBody) {
  start();
  session->deliver(post("/up"));
  session->bodyChunk(ByteSequence(std::string("ab")));
  rt.runAll();
  EXPECT_EQ(connection->wire, "");
  session->bodyEnd();
  session->deliver(get("/next"));
  rt.runAll();
  EXPECT_EQ(logger->entries, (std::vector<std::string>{"client /up 0", "client /next 0"}));
  EXPECT_LT(connection->wire.find("/up"), connection->wire.find("/next"));
  EXPECT_EQ(connection->count("dispose"), 0);
}

// The body of the latest request fails, or stops coming: what came before it is answered, it
// is not, and the connection closes.
TEST_F(SessionTest, RequestWhoseBodyNeverEndsIsNotAnswered) {
  struct Case {
    const char* name;
    bool answeredFirst;  // the handler's answer was held before the body failed
    bool behindAnother;  // the failing request waits behind an earlier one
    bool stop;           // the server stops instead of the body failing
  };
  const Case cases[] = {
      {"answer held", true, false, false},
      {"answer still on its way", false, false, false},
      {"waiting behind another", false, true, false},
      {"server stops", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connection = std::make_shared<FakeConnection>();
    log.calls.clear();
    logger->entries.clear();
    start();
    if (c.behindAnother) session->deliver(get("/first"));
    session->deliver(post("/up"));
    session->bodyChunk(ByteSequence(std::string("ab")));
    if (c.answeredFirst) rt.runAll();
    if (c.stop) {
      session->serverStopping();
    } else {
      session->endRequests();
    }
    rt.runAll();
    EXPECT_EQ(connection->wire.find("/up"), std::string::npos) << connection->wire;
    EXPECT_EQ(connection->count("dispose"), 1);
    EXPECT_EQ(logger->entries, c.behindAnother ? std::vector<std::string>{"client /first 0"}
                                               : std::vector<std::string>{});
    if (!c.behindAnother) {
      EXPECT_EQ(log.calls.back(), "cancelled");
    }
  }
}

// A strict parser's refusal of a body takes that request's place: it is answered in order,
// even behind a request that closes the connection, and the connection then closes.
TEST_F(SessionTest, RefusalTakesThePlaceOfTheRequestWhoseBodyFailed) {
  for (bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "closing request" : "keep-alive request");
    connection = std::make_shared<FakeConnection>();
    logger->entries.clear();
    start(answerRefusals, RequestRules::Strict);
    session->deliver(get("/first"));
    auto up = post("/up");
    if (closing) up->addHeader("Connection", "close");
    session->deliver(up);
    session->bodyChunk(ByteSequence(std::string("zz")));
    session->deliver(refusal(HttpStatus::BadRequest));
    session->endRequests();
    rt.runAll();
    EXPECT_EQ(logger->entries, (std::vector<std::string>{"client /first 0", "client /refused 0"}));
    EXPECT_NE(connection->wire.find("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"),
              std::string::npos)
        << connection->wire;
    EXPECT_EQ(connection->wire.find("/up"), std::string::npos);
    EXPECT_EQ(connection->count("dispose"), 1);
  }
}

TEST_F(SessionTest, SessionIsFreedWhenItsHoldersGo) {
  start();
  std::weak_ptr<HttpSession> weak = session;
  session->deliver(get("/x"));
  rt.runAll();
  session.reset();
  rt.runAll();
  // The handler's reference to its session does not keep the session alive.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace troupe::http
