#include "agent/wakeup_listener.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/json_compact.hpp"
#include "net/http_client.hpp"
#include "proc/process.hpp"
#include "support/child_process.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace quarn::agent {
namespace {

using namespace std::chrono_literals;

TEST(EventFilter, SplitsTrimsAndSorts) {
  struct Case {
    const char *text;
    std::size_t size;
    const char *described;
  };
  for (const Case &c : {Case{"", 0, ""}, Case{",", 0, ""}, Case{" , ", 0, ""},
                        Case{" action_run, dispatch ,dispatch", 2, "action_run,dispatch"},
                        Case{"b,a,B", 3, "B,a,b"}, Case{"\tstop\n", 1, "stop"}}) {
    const EventFilter f = parseEventFilter(c.text);
    EXPECT_EQ(f.size(), c.size) << c.text;
    EXPECT_EQ(describeEventFilter(f), c.described) << c.text;
  }
}

TEST(EventFilter, EventTypeIsATopLevelStringMember) {
  struct Case {
    const char *body;
    const char *type;
  };
  for (const Case &c :
       {Case{R"({"event":"dispatch"})", "dispatch"}, Case{R"({"Event":"stop"})", "stop"},
        Case{R"({"EVENT":"x","event":"y"})", "y"}, Case{R"({"event":5})", ""},
        Case{R"({"event":null})", ""}, Case{R"({"x":{"event":"a"}})", ""},
        Case{R"([{"event":"a"}])", ""}, Case{R"({"event":"a"} x)", ""}, Case{"not json", ""},
        Case{"", ""}}) {
    EXPECT_EQ(eventTypeOf(c.body), c.type) << c.body;
  }
}

// The quick refusal against the full read: both give the same answer, also
// where only a parse can tell (escapes, invalid bytes, depth, surrogates).
TEST(EventFilter, AdmitsExactlyWhatTheFullReadAdmits) {
  const EventFilter filter = {"dispatch", "stop", "\xef\xbf\xbd"}; // the last: U+FFFD
  struct Case {
    std::string body;
    bool admitted;
  };
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::vector<Case> cases = {
      {R"({"event":"dispatch"})", true},
      {"{ \"event\" :\n\t\"stop\" }\r\n", true},
      {R"({"event":"dispatc\u0068"})", true},
      {R"({"\u0065vent":"stop"})", true},
      {R"({"EVENT":"stop","n":{"event":"x"}})", true},
      {"{\"event\":\"\xff\"}", true},
      {R"({"event":"\ufffd"})", true},
      {R"({"event":"issue_comment","comment":"please dispatch & stop <now>"})", false},
      {R"({"event":"issue_comment"})", false},
      {R"({"event":"Dispatch"})", false},
      {"{\"event\":\"stop\xff\"}", false},
      {R"({"event":"dispatch"} x)", false},
      {R"([{"event":"dispatch"}])", false},
      {R"({"x":{"event":"stop"}})", false},
      {R"({"event":"dispatch","s":"\ud800"})", false},
      {R"({"event":"dispatch","d":)" + deep + "}", false},
      {"dispatch", false},
      {"", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(filter.contains(eventTypeOf(c.body)), c.admitted) << c.body;
    EXPECT_EQ(filterAdmits(filter, c.body), c.admitted) << c.body;
    EXPECT_TRUE(filterAdmits({}, c.body)) << c.body;
  }
}

// The size counted at POST time is what /pending writes for the body.
TEST(PendingList, ElementSizeIsWhatTheReplyWrites) {
  for (const std::string &body :
       {std::string(R"({"event":"dispatch","issue":42})"),
        std::string("{\n  \"t\": \"<a> & b\",\n  \"n\": [1, 2.50, {\"b\": null}]\n}\n"),
        std::string(R"({"s":"\u003c\"\\\/\n\ud83d\ude00"})"),
        std::string("{\"s\":\"bad \xff \xe2\x80\xa8 \xc3\xa9\"}"), std::string(""),
        std::string("plain text <&> \"q\" \\ \x01 \xff"), std::string("{\"a\":1} {}"),
        std::string(200, '<')}) {
    std::string written;
    if (auto compact = compactJson(body)) {
      written = *compact;
    } else {
      appendJsonString(written, body);
    }
    EXPECT_EQ(pendingElementSize(body), written.size()) << body;
  }
}

TEST(LineOutput, AppendsToWhatIsThereAndCreatesFiles0644) {
  testing::TempDir dir;
  const auto path = dir.write("log", "earlier\n").string();
  {
    auto out = LineOutput::openAppend(path);
    ASSERT_TRUE(out);
    EXPECT_TRUE((*out)->write("WAKEUP x\n"));
    (*out)->close();
    EXPECT_FALSE((*out)->write("after close\n"));
  }
  EXPECT_EQ(dir.read("log"), "earlier\nWAKEUP x\n");

  const mode_t old = ::umask(022);
  const auto fresh = (dir.path() / "fresh.log").string();
  ASSERT_TRUE(LineOutput::openAppend(fresh));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto missing = LineOutput::openAppend((dir.path() / "no/such/dir.log").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir.path() / "no/such/dir.log").string() + ": No such file or directory");
}

// A listener on 127.0.0.1 writing its lines to a log file in a temp dir.
class ListenerFixture : public ::testing::Test {
protected:
  void startListener(WakeupListenerConfig config, net::ServerOptions options = {}) {
    logPath_ = (dir_.path() / "wakeup.log").string();
    auto out = LineOutput::openAppend(logPath_);
    ASSERT_TRUE(out);
    output_ = *out;
    listener_ =
        std::make_unique<WakeupListener>(std::move(config), output_, [this](std::string_view w) {
          std::lock_guard<std::mutex> lock(warnMu_);
          warnings_ += w;
        });
    server_ = std::make_unique<net::HttpServer>(options);
    listener_->addRoutes(*server_);
    auto port = server_->start("127.0.0.1", 0);
    ASSERT_TRUE(port);
    port_ = *port;
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  net::HttpResponse send(std::string method, std::string_view path, std::string body = {}) {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = url(path);
    request.body = std::move(body);
    request.timeout = 10s;
    auto reply = net::defaultHttpClient().send(request);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : net::HttpResponse{};
  }
  net::HttpResponse post(std::string body) { return send("POST", "/wakeup", std::move(body)); }
  std::string pending() { return send("GET", "/pending").body; }
  std::string log() const { return dir_.read("wakeup.log"); }

  testing::TempDir dir_;
  std::string logPath_;
  std::shared_ptr<LineOutput> output_;
  std::unique_ptr<WakeupListener> listener_;
  std::unique_ptr<net::HttpServer> server_;
  int port_ = 0;
  std::mutex warnMu_;
  std::string warnings_;
};

TEST_F(ListenerFixture, EachPostIsOneLineAndPendingHandsItOutOnce) {
  startListener({});
  auto reply = post(R"({"event":"dispatch","issue":42})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(log(), "WAKEUP {\"event\":\"dispatch\",\"issue\":42}\n");
  auto first = send("GET", "/pending");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(first.body, "[{\"event\":\"dispatch\",\"issue\":42}]\n");
  EXPECT_EQ(pending(), "[]\n");
  EXPECT_EQ(pending(), "[]\n");
}

TEST_F(ListenerFixture, BodiesAreWrittenAsReceivedAndListedCompactly) {
  startListener({});
  const std::string multiLine = "{\n  \"event\": \"x\",\n  \"t\": \"<a> & b\"\n}";
  post(multiLine);
  post("");
  post("plain text <&>");
  post("bad \xff utf8");
  post(R"(  [1, 2.50, {"b":1,"a":2}]  )");
  EXPECT_EQ(log(), "WAKEUP " + multiLine +
                       "\nWAKEUP \nWAKEUP plain text <&>\n"
                       "WAKEUP bad \xff utf8\nWAKEUP   [1, 2.50, {\"b\":1,\"a\":2}]  \n");
  EXPECT_EQ(pending(),
            "[{\"event\":\"x\",\"t\":\"\\u003ca\\u003e \\u0026 b\"},\"\",\"plain text "
            "\\u003c\\u0026\\u003e\",\"bad \\ufffd utf8\",[1,2.50,{\"b\":1,\"a\":2}]]\n");
}

TEST_F(ListenerFixture, TheFilterDecidesLinesButEverythingIsPending) {
  startListener({.filter = parseEventFilter("dispatch,stop")});
  post(R"({"event":"action_run"})");
  post(R"({"event":"dispatch","n":1})");
  post("not json");
  post(R"([{"event":"dispatch"}])");
  post(R"({"issue":3})");
  post(R"({"Event":"stop"})");
  EXPECT_EQ(log(), "WAKEUP {\"event\":\"dispatch\",\"n\":1}\nWAKEUP {\"Event\":\"stop\"}\n");
  EXPECT_EQ(pending(), "[{\"event\":\"action_run\"},{\"event\":\"dispatch\",\"n\":1},\"not json\","
                       "[{\"event\":\"dispatch\"}],{\"issue\":3},{\"Event\":\"stop\"}]\n");
}

TEST_F(ListenerFixture, MethodsAndPaths) {
  startListener({.slot = "quarn-slot-2"});
  struct Case {
    const char *method;
    const char *path;
    int status;
    const char *body;
  };
  for (const Case &c :
       {Case{"GET", "/wakeup", 405, "method not allowed\n"},
        Case{"PUT", "/wakeup", 405, "method not allowed\n"},
        Case{"POST", "/pending", 405, "method not allowed\n"}, Case{"HEAD", "/pending", 405, ""},
        Case{"GET", "/healthz", 200, "{\"slot\":\"quarn-slot-2\",\"status\":\"ok\"}\n"},
        Case{"DELETE", "/healthz", 200, "{\"slot\":\"quarn-slot-2\",\"status\":\"ok\"}\n"},
        Case{"POST", "/wakeup/", 404, "404 page not found\n"},
        Case{"GET", "/", 404, "404 page not found\n"},
        Case{"GET", "/other", 404, "404 page not found\n"}}) {
    auto reply = send(c.method, c.path, "{}");
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.path;
  }
  EXPECT_EQ(log(), "");
  EXPECT_EQ(pending(), "[]\n");
}

TEST_F(ListenerFixture, HealthzWithoutASlotIsEmpty) {
  startListener({});
  auto reply = send("GET", "/healthz");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_FALSE(reply.header("Content-Type"));
}

TEST_F(ListenerFixture, APostWithoutLengthIsAnEmptyNotification) {
  startListener({});
  auto raw = testing::rawExchange(port_, "POST /wakeup HTTP/1.1\r\nHost: x\r\n\r\n", 20s);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200);
  EXPECT_EQ(log(), "WAKEUP \n");
}

TEST_F(ListenerFixture, OversizedBodiesAreRefusedAndNothingIsKept) {
  net::ServerOptions options;
  options.maxBodyBytes = 100;
  startListener({}, options);
  auto big = post(std::string(101, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "request body too large\n");
  EXPECT_EQ(post(std::string(100, 'y')).status, 200);
  EXPECT_EQ(log(), "WAKEUP " + std::string(100, 'y') + "\n");
  EXPECT_EQ(pending(), "[\"" + std::string(100, 'y') + "\"]\n");
}

TEST_F(ListenerFixture, AFullPendingListDropsTheOldestButEveryBodyGetsItsLine) {
  // Room for two 36-byte bodies with their per-entry charge, not three.
  startListener({.maxPendingBytes = 250, .dropWarningInterval = 0ms});
  for (int i = 0; i < 4; ++i)
    post(R"({"event":"e","n":)" + std::to_string(i) + R"(,"pad":"xxxxx"})");
  std::string lines;
  for (int i = 0; i < 4; ++i)
    lines += R"(WAKEUP {"event":"e","n":)" + std::to_string(i) +
             R"(,"pad":"xxxxx"})"
             "\n";
  EXPECT_EQ(log(), lines);
  EXPECT_EQ(pending(), R"([{"event":"e","n":2,"pad":"xxxxx"},{"event":"e","n":3,"pad":"xxxxx"}])"
                       "\n");
  EXPECT_EQ(warnings_, "warning: pending list over 250 bytes, dropped 1 oldest notifications\n"
                       "warning: pending list over 250 bytes, dropped 1 oldest notifications\n");
}

// A flood into a full list writes one warning a while, not one a request;
// the drops in between are told when /pending takes the list.
TEST_F(ListenerFixture, DropsInAFloodAreWarnedOfTogether) {
  startListener({.maxPendingBytes = 250, .dropWarningInterval = 3600s});
  for (int i = 0; i < 6; ++i)
    post(R"({"event":"e","n":)" + std::to_string(i) + R"(,"pad":"xxxxx"})");
  EXPECT_EQ(warnings_, "warning: pending list over 250 bytes, dropped 1 oldest notifications\n");
  EXPECT_EQ(pending(), R"([{"event":"e","n":4,"pad":"xxxxx"},{"event":"e","n":5,"pad":"xxxxx"}])"
                       "\n");
  EXPECT_EQ(warnings_, "warning: pending list over 250 bytes, dropped 1 oldest notifications\n"
                       "warning: pending list over 250 bytes, dropped 3 oldest notifications\n");
}

// White space goes from the reply but not from the body held: the bound
// counts the larger, so bodies of blanks cannot pile up beyond it.
TEST_F(ListenerFixture, ThePendingBoundCountsTheBodyHeldWhenItIsLarger) {
  startListener({.maxPendingBytes = 250, .dropWarningInterval = 0ms});
  for (int i = 0; i < 3; ++i)
    post(std::string(100, ' ') + std::to_string(i));
  EXPECT_EQ(pending(), "[2]\n");
  EXPECT_EQ(warnings_, "warning: pending list over 250 bytes, dropped 1 oldest notifications\n"
                       "warning: pending list over 250 bytes, dropped 1 oldest notifications\n");
}

// The bound counts what /pending writes: a body of "<&>" grows sixfold when
// escaped, and the reply stays within the bound all the same.
TEST_F(ListenerFixture, ThePendingBoundCountsTheEscapedReply) {
  startListener({.maxPendingBytes = 8 * 1024});
  const std::string body = R"({"s":")" + std::string(999, '<') + R"("})"; // 1006 bytes
  for (int i = 0; i < 8; ++i)
    post(body);
  const std::string reply = pending();
  EXPECT_LE(reply.size(), 8u * 1024) << "the reply outgrew the bound";
  EXPECT_TRUE(reply.starts_with(R"([{"s":"\u003c\u003c)")) << reply.substr(0, 40);
  EXPECT_NE(warnings_, "");
}

// A reply of tens of megabytes that its client does not read: /healthz is
// answered meanwhile, and the reply still arrives whole once read.
TEST_F(ListenerFixture, HealthzAnswersWhileALargePendingReplyIsHeldUnread) {
  startListener({.slot = "quarn-slot-1"});
  const std::string body = R"({"s":")" + std::string(1000 * 1000, '&') + R"("})";
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(post(body).status, 200);
  testing::RawConnection stalled(port_);
  ASSERT_TRUE(stalled.send("GET /pending HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // The reply (about 48 MB) cannot go out while nobody reads it; the first
  // notification after it is in the list of the next reply.
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;;) {
    post(R"({"event":"after"})");
    const std::string next = pending();
    if (next == "[{\"event\":\"after\"}]\n") break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "/pending never took the list";
  }
  for (int i = 0; i < 5; ++i) {
    auto health = send("GET", "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "{\"slot\":\"quarn-slot-1\",\"status\":\"ok\"}\n");
  }
  auto whole = stalled.readUntilClosed(30s);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->ends_with("\"}]\n")) << whole->size();
  EXPECT_GT(whole->size(), 8u * 6 * 1000 * 1000);
}

// Clients that ask for /pending and stop reading each hold their reply until
// the write times out. Together they hold no more than the reply budget: a
// /pending beyond it is answered 503 and leaves the list for a later one.
TEST_F(ListenerFixture, StalledPendingReadersHoldNoMoreThanTheReplyBudget) {
  constexpr std::size_t kBound = 16 * 1000 * 1000;
  startListener({.maxPendingBytes = kBound, .maxPendingReplyBytes = kBound});
  // Not JSON: the reply holds each as a string of \u003c, six bytes a byte,
  // so the list keeps the last two.
  const std::string body(1000 * 1000, '<');
  const std::size_t element = 6 * body.size() + 2;
  const std::size_t twoBodies = 3 + 2 * element + 1;
  std::vector<std::unique_ptr<testing::RawConnection>> stalled;
  for (int cycle = 0; cycle < 4; ++cycle) {
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(post(body).status, 200);
    stalled.push_back(std::make_unique<testing::RawConnection>(port_));
    const std::string_view ask = "GET /pending HTTP/1.1\r\nHost: x\r\n\r\n";
    if (cycle > 0) {
      // Refused while the first reply is held; its refusal is read, so that
      // no request of a closing reader is still to be answered at the end
      // (a late one would take the list).
      auto refused = stalled.back()->exchange(ask, 10s);
      ASSERT_TRUE(refused) << "cycle " << cycle;
      EXPECT_EQ(refused->status, 503) << "cycle " << cycle;
    } else {
      ASSERT_TRUE(stalled.back()->send(ask));
    }
    if (cycle == 0) {
      // The first reply is made (it is alone) and held unread.
      for (const auto deadline = std::chrono::steady_clock::now() + 10s;
           listener_->pendingReplyBytes() == 0;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first reply was not made";
        std::this_thread::sleep_for(2ms);
      }
      EXPECT_EQ(listener_->pendingReplyBytes(), twoBodies);
      continue;
    }
    auto busy = send("GET", "/pending");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "service unavailable\n");
    EXPECT_EQ(listener_->pendingReplyBytes(), twoBodies) << "cycle " << cycle;
  }
  // The readers go; their replies' memory with them.
  stalled.clear();
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       listener_->pendingReplyBytes() != 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a reply was never given back";
    std::this_thread::sleep_for(2ms);
  }
  // The list refused to the stalled readers is still there.
  auto list = send("GET", "/pending");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.size(), twoBodies);
  EXPECT_TRUE(list.body.starts_with("[\"\\u003c\\u003c")) << list.body.substr(0, 20);
  EXPECT_EQ(pending(), "[]\n");
}

TEST_F(ListenerFixture, ConcurrentPostsAreEachPendingOnceWithIntactLines) {
  startListener({});
  constexpr int kThreads = 16, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        // Large enough that a torn write would show.
        post(R"({"id":")" + id + R"(","pad":")" + std::string(8000, static_cast<char>('a' + t)) +
             "\"}");
      }
    });
  }
  for (auto &th : threads)
    th.join();

  std::map<std::string, int> seen;
  const std::string text = log();
  std::size_t start = 0, lines = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(start, end - start);
    ASSERT_EQ(line.rfind("WAKEUP ", 0), 0u);
    auto value = parseJson(line.substr(7));
    ASSERT_TRUE(value) << "torn line " << lines;
    const std::string id = (*value)["id"];
    const char pad = static_cast<char>('a' + std::stoi(id));
    EXPECT_EQ((*value)["pad"], std::string(8000, pad));
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kEach));

  auto list = parseJson(pending());
  ASSERT_TRUE(list);
  ASSERT_TRUE(list->is_array());
  for (const auto &element : *list)
    seen[element["id"].get<std::string>()]++;
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto &[id, count] : seen)
    EXPECT_EQ(count, 1) << id;
}

} // namespace
} // namespace quarn::agent

namespace quarn::agent {
namespace {

TEST(LineOutput, AFileInASharedDirectoryMustBeOurOwnRegularFile) {
  testing::TempDir dir;
  const auto target = dir.write("target", "precious\n");
  const auto link = dir.path() / "wakeup-slot.log";
  std::filesystem::create_symlink(target, link);
  auto viaLink = LineOutput::openAppend(link.string(), true);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().message().rfind("open " + link.string() + ": ", 0), 0u);
  EXPECT_EQ(dir.read("target"), "precious\n");
  // Without the check a link is followed (--log-file /dev/stdout works).
  EXPECT_TRUE(LineOutput::openAppend(link.string(), false));
  auto fifoLike = LineOutput::openAppend(dir.path().string(), true);
  EXPECT_FALSE(fifoLike);
  EXPECT_TRUE(LineOutput::openAppend((dir.path() / "own.log").string(), true));
}

// Someone else's FIFO where the default log file goes: opening it for
// writing would wait for a reader before any check could refuse it.
TEST(LineOutput, AFifoInASharedDirectoryIsRefusedWithoutWaiting) {
  testing::TempDir dir;
  const std::string fifo = (dir.path() / "wakeup-slot.log").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  for (const bool withReader : {false, true}) {
    SCOPED_TRACE(withReader ? "with a reader" : "without a reader");
    const int reader = withReader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    auto opening =
        std::async(std::launch::async, [&] { return LineOutput::openAppend(fifo, true); });
    const bool waited = opening.wait_for(20s) != std::future_status::ready;
    // A reader lets an open that waits go on, so the test can end either way.
    const int release = waited ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    auto opened = opening.get();
    for (int fd : {reader, release})
      if (fd >= 0) ::close(fd);
    EXPECT_FALSE(waited) << "the open waited for a reader";
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "open " + fifo + ": not a regular file of this user");
  }
}

// A 64 KiB file system of its own (tmpfs in a mount namespace held by a
// child), reached through the child's /proc/<pid>/root.
class TinyDisk {
public:
  TinyDisk() {
    const std::vector<std::string> unshare = ::geteuid() == 0
                                                 ? std::vector<std::string>{"unshare", "-m"}
                                                 : std::vector<std::string>{"unshare", "-r", "-m"};
    std::vector<std::string> argv = unshare;
    argv.insert(argv.end(),
                {"sh", "-c",
                 "mount -t tmpfs -o size=64k tmpfs \"$0\" && echo mounted && exec sleep 600",
                 dir_.path().string()});
    auto child = testing::ChildProcess::start({.argv = argv});
    if (!child) {
      problem_ = child.error().message();
      return;
    }
    holder_ = std::move(*child);
    if (!holder_->waitForOutput(
            [](const std::string &out, const std::string &) {
              return out.find("mounted") != std::string::npos;
            },
            20s)) {
      problem_ = holder_->err();
      return;
    }
    root_ = "/proc/" + std::to_string(holder_->pid()) + "/root" + dir_.path().string();
    problem_.clear();
  }
  // Empty when the file system is there, else why not.
  [[nodiscard]] const std::string &problem() const { return problem_; }
  [[nodiscard]] std::string path(const std::string &name) const { return root_ + "/" + name; }

private:
  testing::TempDir dir_;
  std::unique_ptr<testing::ChildProcess> holder_;
  std::string root_;
  std::string problem_ = "not started";
};

// With the disk full, a line is cut off part way. Once there is space again
// the next line must start a line of its own: a reader of the lines that
// begin with WAKEUP would otherwise never see it.
TEST(LineOutput, ALineCutShortByAFullDiskLeavesTheNextLineWhole) {
  TinyDisk disk;
  if (!disk.problem().empty()) {
    GTEST_SKIP() << "no small file system can be mounted here: " << disk.problem();
  }
  auto out = LineOutput::openAppend(disk.path("wakeup.log"));
  ASSERT_TRUE(out) << out.error().message();
  // Fill the disk, then free one page: a longer line only partly fits.
  const std::string filler = disk.path("filler");
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string page(4096, '.');
  off_t filled = 0;
  for (ssize_t n; (n = ::write(fd, page.data(), page.size())) > 0;)
    filled += n;
  ::close(fd);
  ASSERT_GE(filled, 4096);
  ASSERT_EQ(::truncate(filler.c_str(), filled - 4096), 0) << std::strerror(errno);

  const std::string cut = "WAKEUP {\"pad\":\"" + std::string(10000, 'x') + "\"}\n";
  const std::string next = "WAKEUP {\"event\":\"next\"}\n";
  EXPECT_FALSE((*out)->write(cut));
  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_TRUE((*out)->write(next));
  (*out)->close();

  std::ifstream in(disk.path("wakeup.log"), std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(log.size(), next.size() + 1) << "nothing of the long line was written";
  const std::string fragment = log.substr(0, log.size() - next.size() - 1);
  EXPECT_TRUE(cut.starts_with(fragment) && fragment.size() < cut.size()) << fragment.size();
  EXPECT_EQ(log.substr(fragment.size()), "\n" + next);
}

} // namespace
} // namespace quarn::agent
