#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include <quillon/platform/file_descriptor.h>
#include <vela/cred.h>

#include "platform/cred_fixture.h"
#include "support/as_nobody.h"
#include "support/certificate.h"
#include "support/own_mounts.h"
#include "support/own_process.h"
#include "support/scripted_server.h"

namespace quillon::platform {
namespace {

using test::AnswerAlways;
using test::Conversation;
using test::ScriptedServer;
using test::SendAndHangUp;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using VELA::CredRequest;
using VELA::CredRequestMgr;

class CredRequestTest : public CredTest {
 protected:
  // What a probe of a URL fails with, 0 for one that is answered.
  static int Probe(const std::string& url, long timeout = 10) {
    CredRequest request;
    EXPECT_TRUE(request.SetURL(url));
    request.SetDefaultTimeout(timeout);
    const bool is_answered = request.Process(true, 0);
    EXPECT_EQ(is_answered, request.GetError() == 0);
    return request.GetError();
  }

  // What a call of a host's WebAPI answers.
  static std::string Call(
      int port, const char* protocol = "http", long timeout = 10,
      const std::function<void(CredRequest&)>& change = [](CredRequest&) {}) {
    const Cred cred = MakeCred(port, protocol);
    const Session session = LoggedIn();
    Json::Value params;
    params["name"] = "bob";
    CredRequestMgr queue;
    CredRequest* const request =
        CredRequest::CreateWebAPIRequest(cred.get(), session.get(), "An.API", 2, "get", params);
    EXPECT_NE(request, nullptr);
    EXPECT_TRUE(request->SetResponseTimeout(timeout));
    change(*request);
    EXPECT_EQ(queue.AddCredRequest(request), 0);
    queue.Run();
    return queue.GetResponse(0);
  }

  static std::string Nested(int depth, const std::string& inside = "") {
    const auto size = static_cast<std::size_t>(depth);
    return std::string(size, '[') + inside + std::string(size, ']');
  }
};

// The sockets of this process that are connected to a port.
std::vector<int> ConnectionsTo(int port) {
  std::vector<int> sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t size = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        peer.sin_family == AF_INET && ::ntohs(peer.sin_port) == port) {
      sockets.push_back(fd);
    }
  }
  return sockets;
}

TEST_F(CredRequestTest, CountsAnyAnswerAsAnAnsweredProbe) {
  for (const char* status : {"200 OK", "404 Not Found", "500 Internal Server Error", "401 No"}) {
    const ScriptedServer server(AnswerAlways("{}", status));
    EXPECT_EQ(Probe(server.URL()), 0) << status;
  }
}

TEST_F(CredRequestTest, FollowsNoRedirect) {
  const ScriptedServer elsewhere(AnswerAlways("elsewhere"));
  const ScriptedServer server(
      SendAndHangUp("HTTP/1.1 302 Found\r\nLocation: " + elsewhere.URL() +
                    "/\r\nConnection: close\r\nContent-Length: 4\r\n\r\nhere"));
  EXPECT_EQ(Probe(server.URL()), 0);
  EXPECT_EQ(Call(server.port()), "here");
  EXPECT_EQ(elsewhere.connections(), 0);
}

TEST_F(CredRequestTest, FailsWhenNobodyListens) {
  int port = 0;
  {
    const ScriptedServer server(AnswerAlways("{}"));
    port = server.port();
  }
  EXPECT_EQ(Probe("http://127.0.0.1:" + std::to_string(port)), CURLE_COULDNT_CONNECT);
  EXPECT_EQ(Probe("https://127.0.0.1:" + std::to_string(port)), CURLE_COULDNT_CONNECT);
  EXPECT_THAT(Log(), HasSubstr("127.0.0.1:" + std::to_string(port) + ": Failed to connect"));
}

TEST_F(CredRequestTest, FailsWhenTheHostIsSilentOrTooSlow) {
  const ScriptedServer silent([](Conversation& client) { client.WaitForEnd(); });
  const ScriptedServer dripping([](Conversation& client) {
    client.Next();
    client.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    while (client.Send("x")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Answers the connection, and never gets to speak TLS.
  for (const std::string& url :
       {silent.URL(), dripping.URL(), "https://127.0.0.1:" + std::to_string(silent.port())}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Probe(url, 1), CURLE_OPERATION_TIMEDOUT) << url;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << url;
  }
  EXPECT_EQ(Call(silent.port(), "http", 1), "");
}

TEST_F(CredRequestTest, WaitsWithoutLimitForATimeoutOfZero) {
  const ScriptedServer slow([](Conversation& client) {
    while (client.Next()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      client.Answer("{}");
    }
  });
  EXPECT_EQ(Call(slow.port(), "http", 0), "{}");
  EXPECT_EQ(Call(slow.port(), "http", std::numeric_limits<long>::max()), "{}");
}

TEST_F(CredRequestTest, WaitsForAConnectionWithALimitInAnyCase) {
  const ScriptedServer silent([](Conversation& client) { client.WaitForEnd(); });
  EXPECT_EQ(Call(silent.port(), "https", 0), "");
  EXPECT_THAT(Log(), HasSubstr("SSL connection timeout"));
}

TEST_F(CredRequestTest, NoticesAHostThatIsGoneWhileItWaitsWithoutLimit) {
  std::vector<int> keeps_alive;
  int port = 0;
  const ScriptedServer server([&](Conversation& client) {
    client.Next();
    for (const int fd : ConnectionsTo(port)) {
      int is_on = 0;
      socklen_t size = sizeof(is_on);
      ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &is_on, &size);
      keeps_alive.push_back(is_on);
    }
    client.Answer("{}");
  });
  port = server.port();
  EXPECT_EQ(Call(port, "http", 0), "{}");
  EXPECT_THAT(keeps_alive, testing::ElementsAre(1));
}

TEST_F(CredRequestTest, RefusesANegativeTimeoutAndKeepsTheOldOne) {
  const ScriptedServer silent([](Conversation& client) { client.WaitForEnd(); });
  Call(silent.port(), "http", 1,
       [](CredRequest& request) { EXPECT_FALSE(request.SetResponseTimeout(-1)); });
  EXPECT_THAT(Log(), HasSubstr("timed out after 1"));
}

TEST_F(CredRequestTest, FailsWhenTheAnswerIsCutShortOrNotHTTP) {
  const ScriptedServer cut(SendAndHangUp("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\""));
  EXPECT_EQ(Probe(cut.URL()), CURLE_PARTIAL_FILE);
  EXPECT_EQ(Call(cut.port()), "");

  const ScriptedServer chunk(
      SendAndHangUp("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffff\r\n{\"a\":1}"));
  EXPECT_EQ(Call(chunk.port()), "");

  const ScriptedServer nothing(SendAndHangUp(""));
  EXPECT_EQ(Probe(nothing.URL()), CURLE_GOT_NOTHING);

  const ScriptedServer garbage(SendAndHangUp("220 mail.example.org ESMTP\r\n"));
  EXPECT_EQ(Probe(garbage.URL()), CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_THAT(Log(), AllOf(HasSubstr("HTTP/0.9"), Not(HasSubstr("plain HTTP"))));
  EXPECT_EQ(Call(garbage.port()), "");
}

TEST_F(CredRequestTest, DropsAnAnswerThatIsTooLarge) {
  configuration_.cluster.max_answer = 1024;
  Use();
  const ScriptedServer just(AnswerAlways(std::string(1024, 'x')));
  EXPECT_EQ(Call(just.port()), std::string(1024, 'x'));
  EXPECT_EQ(Log(), "");

  const ScriptedServer larger(AnswerAlways(std::string(1025, 'x')));
  EXPECT_EQ(Call(larger.port()), "");
  EXPECT_THAT(Log(), HasSubstr("127.0.0.1:" + std::to_string(larger.port()) +
                               " is larger than 1024 bytes (cluster.max_answer)"));
  EXPECT_EQ(Probe(larger.URL()), 0);
}

TEST_F(CredRequestTest, EndsAnAnswerWithoutEnd) {
  configuration_.cluster.max_answer = 1000000;
  Use();
  const ScriptedServer endless([](Conversation& client) {
    client.Next();
    client.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "10000\r\n" + std::string(65536, 'x') + "\r\n";
    while (client.Send(chunk)) {
    }
  });
  EXPECT_EQ(Call(endless.port()), "");
  EXPECT_THAT(Log(), HasSubstr("is larger than 1000000 bytes"));
}

TEST_F(CredRequestTest, EndsHeadersWithoutEnd) {
  for (const char* line : {"X-More: and more\r\n", "x", "\r\nHTTP/1.1 100 Continue\r\n"}) {
    const ScriptedServer endless([line](Conversation& client) {
      std::string much;
      while (much.size() < 65536) {
        much += line;
      }
      client.Next();
      client.Send("HTTP/1.1 100 Continue\r\n");
      while (client.Send(much)) {
      }
    });
    const int error = Probe(endless.URL());
    EXPECT_NE(error, 0) << line;
    EXPECT_NE(error, CURLE_OPERATION_TIMEDOUT) << line;
  }
}

TEST_F(CredRequestTest, WaitsNoLongerForANameService) {
  const std::string settings =
      folder_.Write("resolv.conf", "nameserver 127.94.3.7\noptions timeout:5 attempts:2\n");
  const std::string order = folder_.Write("nsswitch.conf", "hosts: dns\n");
  test::InOwnMounts([&] {
    test::BindOver("/etc/resolv.conf", settings);
    test::BindOver("/etc/nsswitch.conf", order);
    const FileDescriptor silent(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(53);
    ASSERT_EQ(::inet_pton(AF_INET, "127.94.3.7", &address.sin_addr), 1);
    ASSERT_EQ(::bind(silent.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Probe("http://host.example.org:5000", 1), CURLE_OPERATION_TIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  });
}

TEST_F(CredRequestTest, DropsAnAnswerThatIsNestedTooDeeply) {
  const ScriptedServer deep(AnswerAlways(Nested(200)));
  EXPECT_EQ(Call(deep.port()), Nested(200));
  EXPECT_EQ(Log(), "");

  const ScriptedServer deeper(AnswerAlways(Nested(201)));
  EXPECT_EQ(Call(deeper.port()), "");
  EXPECT_THAT(Log(), HasSubstr("/webapi is nested too deeply"));
}

TEST_F(CredRequestTest, DropsAnAnswerWithComments) {
  const ScriptedServer server(AnswerAlways("{} /* why? */"));
  EXPECT_EQ(Call(server.port()), "");
  EXPECT_THAT(Log(), HasSubstr("/webapi holds comments"));
}

TEST_F(CredRequestTest, TakesNoProxyFromTheEnvironment) {
  const ScriptedServer proxy(AnswerAlways("proxy"));
  const ScriptedServer server(AnswerAlways("server"));
  test::InOwnProcess([&] {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY"}) {
      ::setenv(name, proxy.URL().c_str(), 1);
    }
    ::unsetenv("no_proxy");
    EXPECT_EQ(Call(server.port()), "server");
  });
  EXPECT_EQ(proxy.connections(), 0);
}

TEST_F(CredRequestTest, TakesNoPasswordFromTheHomeFolder) {
  folder_.Write(".netrc", "default login somebody password secret\n");
  std::string head;
  {
    const ScriptedServer server([&head](Conversation& client) {
      head = client.Next().value().head;
      client.Answer("{}");
    });
    test::InOwnProcess([&] {
      ::setenv("HOME", folder_.path().c_str(), 1);
      EXPECT_EQ(Probe(server.URL()), 0);
    });
  }
  EXPECT_THAT(head, AllOf(StartsWith("GET / "), Not(HasSubstr("Authorization"))));
}

TEST_F(CredRequestTest, TakesOnlyURLsOfWebServers) {
  CredRequest request;
  for (const char* url :
       {"", "127.0.0.1", "127.0.0.1:5000", "ftp://host/", "file:///etc/passwd", "http://",
        "http://:5000", "http:///host", "http:/host", "http://a b/", "http://host:65536",
        "http://host:0", "http://host:-1", "http://user@host", "http://user:pass@host:5000",
        "http://::1:5000", "https://a\nb", "gopher://host:70/"}) {
    EXPECT_FALSE(request.SetURL(url)) << url;
    EXPECT_EQ(request.GetURL(), "");
  }
  EXPECT_FALSE(request.SetURL(std::string("http://host\0.example.org", 24)));
  for (const char* url : {"http://host:5000", "https://[::1]:5001", "HTTPS://Host", "http://h/p"}) {
    EXPECT_TRUE(request.SetURL(url)) << url;
    EXPECT_EQ(request.GetURL(), url);
  }
}

TEST_F(CredRequestTest, FailsWithoutAURL) {
  CredRequest request;
  EXPECT_FALSE(request.Process(true, 0));
  EXPECT_EQ(request.GetError(), CURLE_URL_MALFORMAT);
}

TEST_F(CredRequestTest, SendsACallAsARequestObjectWithTheToken) {
  test::ReceivedRequest received;
  {
    const ScriptedServer server([&received](Conversation& client) {
      received = client.Next().value();
      client.Answer("{\"success\":true}");
      client.WaitForEnd();
    });
    EXPECT_EQ(Call(server.port()), "{\"success\":true}");
  }
  EXPECT_THAT(received.head, AllOf(StartsWith("POST /webapi HTTP/1.1\r\n"),
                                   HasSubstr("\r\nAuthorization: Bearer the-token\r\n"),
                                   HasSubstr("\r\nContent-Type: application/json\r\n"),
                                   Not(HasSubstr("Expect")), Not(HasSubstr("Accept-Encoding"))));
  EXPECT_EQ(received.body,
            R"({"api":"An.API","method":"get","params":{"name":"bob"},"version":2})");
}

TEST_F(CredRequestTest, MakesNoCallForABadHostOrWithoutALogin) {
  const Session session = LoggedIn();
  const auto is_made = [&](const char* host, const char* protocol, long port) {
    const Cred cred = MakeCred(0);
    VELACredItemSetHost(cred.get(), host);
    VELACredItemSetProtocol(cred.get(), protocol);
    VELACredItemSetPort(cred.get(), port);
    const std::unique_ptr<CredRequest> request(
        CredRequest::CreateWebAPIRequest(cred.get(), session.get(), "A", 1, "m", Json::Value()));
    return request != nullptr;
  };
  EXPECT_TRUE(is_made("host", "http", 5000));
  EXPECT_TRUE(is_made("[::1]", "https", 5001));
  EXPECT_FALSE(is_made("", "http", 5000));
  EXPECT_FALSE(is_made("host/", "http", 5000));
  EXPECT_FALSE(is_made("host?", "http", 5000));
  EXPECT_FALSE(is_made("other@host", "http", 5000));
  EXPECT_FALSE(is_made("host:80", "http", 5000));
  EXPECT_FALSE(is_made("host", "ftp", 5000));
  EXPECT_FALSE(is_made("host", "", 5000));
  EXPECT_FALSE(is_made("host", "http", -1));
  EXPECT_FALSE(is_made("host", "http", 65536));

  const Session nobody(VELACredSessAlloc());
  EXPECT_EQ(
      CredRequest::CreateWebAPIRequest(MakeCred(1).get(), nobody.get(), "A", 1, "m", Json::Value()),
      nullptr);
  EXPECT_THAT(Log(), HasSubstr("no call of A: not logged in to a host"));
}

TEST_F(CredRequestTest, RunsAQueueInOrderAndGoesOnAfterAFailure) {
  int refused_port = 0;
  {
    const ScriptedServer gone(AnswerAlways("{}"));
    refused_port = gone.port();
  }
  const ScriptedServer one(AnswerAlways("1"));
  const ScriptedServer three(AnswerAlways("3"));
  const Session session = LoggedIn();
  CredRequestMgr queue;
  int index = 0;
  for (const int port : {one.port(), refused_port, three.port()}) {
    EXPECT_EQ(queue.AddCredRequest(CredRequest::CreateWebAPIRequest(
                  MakeCred(port).get(), session.get(), "A", 1, "m", Json::Value())),
              index++);
  }
  EXPECT_LT(queue.AddCredRequest(nullptr), 0);
  EXPECT_EQ(queue.GetResponse(0), "");
  queue.Run();
  EXPECT_EQ(queue.GetResponse(0), "1");
  EXPECT_EQ(queue.GetResponse(1), "");
  EXPECT_EQ(queue.GetResponse(2), "3");
  EXPECT_EQ(queue.GetResponse(3), "");
  EXPECT_EQ(queue.GetResponse(-1), "");
}

TEST_F(CredRequestTest, TriesAFailedRequestAgainAsOftenAsItIsTold) {
  std::atomic<int> served = 0;
  const ScriptedServer server([&served](Conversation& client) {
    client.Next();
    if (++served == 3) {
      client.Answer("{}");
    }
  });
  CredRequest request;
  request.SetURL(server.URL());
  EXPECT_FALSE(request.Process(true, 1));
  EXPECT_EQ(served, 2);
  EXPECT_TRUE(request.Process(true, 1));
  EXPECT_EQ(served, 3);
}

TEST_F(CredRequestTest, KeepsItsConnections) {
  const test::Certificate authority = test::MakeAuthority();
  configuration_.cluster.ca_file = folder_.Write("ca.pem", authority.Pem());
  Use();
  const test::Certificate certificate = test::MakeCertificate("IP:127.0.0.1", &authority);
  const ScriptedServer plain(AnswerAlways("{}"));
  const ScriptedServer tls(AnswerAlways("{}"), &certificate);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Probe(plain.URL()), 0);
    EXPECT_EQ(Call(plain.port()), "{}");
    EXPECT_EQ(Probe(tls.URL()), 0);
    EXPECT_EQ(Call(tls.port(), "https"), "{}");
  }
  EXPECT_EQ(plain.connections(), 1);
  EXPECT_EQ(tls.connections(), 1);
}

// There is nothing that it could be joined to, an earlier answer's last header least of all.
TEST_F(CredRequestTest, SurvivesAnAnswerWhoseFirstHeaderIsFolded) {
  const ScriptedServer server([](Conversation& host) {
    for (bool is_folded = false; host.Next(); is_folded = true) {
      host.Send(std::string("HTTP/1.1 200 OK\r\n") + (is_folded ? " : folded\r\n" : "") +
                "Content-Length: 2\r\n\r\n{}");
    }
  });
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Call(server.port()), "{}");
    EXPECT_EQ(Call(server.port()), "");
  }
}

TEST_F(CredRequestTest, MakesANewConnectionWhenTheOldOneIsGone) {
  const ScriptedServer server([](Conversation& client) {
    client.Next();
    client.Answer("{}");
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Call(server.port()), "{}");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(server.connections(), 3);
}

TEST_F(CredRequestTest, NeverSendsACallTwice) {
  std::atomic<int> calls = 0;
  const ScriptedServer server([&calls](Conversation& client) {
    auto request = client.Next();
    while (request && request->head.starts_with("GET ")) {
      client.Answer("{}");
      request = client.Next();
    }
    calls += request ? 1 : 0;  // and dies after it has done what it was told
  });
  const std::string file = folder_.Write("file", "text");
  const auto upload = [&](CredRequest& request) { request.SetUploadFile("file", file.c_str()); };
  EXPECT_EQ(Probe(server.URL()), 0);  // there is a connection now, to be used again
  EXPECT_EQ(Call(server.port()), "");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Probe(server.URL()), 0);
  EXPECT_EQ(Call(server.port(), "http", 10, upload), "");
  EXPECT_EQ(calls, 2);
  EXPECT_THAT(Log(), HasSubstr("broke before the answer; the call may have been carried out"));
}

TEST_F(CredRequestTest, HandsNoConnectionOnToOtherPrograms) {
  const ScriptedServer server(AnswerAlways("{}"));
  EXPECT_EQ(Probe(server.URL()), 0);
  const std::vector<int> connections = ConnectionsTo(server.port());
  ASSERT_EQ(connections.size(), 1U);
  EXPECT_EQ(::fcntl(connections[0], F_GETFD), FD_CLOEXEC);
}

TEST_F(CredRequestTest, LeavesAParentsConnectionsAlone) {
  const ScriptedServer server(AnswerAlways("{}"));
  ASSERT_EQ(Probe(server.URL()), 0);
  test::InOwnProcess([&] { EXPECT_EQ(Probe(server.URL()), 0); });
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(Probe(server.URL()), 0);
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(CredRequestTest, MayBeUsedFromSeveralThreads) {
  const ScriptedServer server([](Conversation& client) {
    while (const auto request = client.Next()) {
      client.Answer(request->body);
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&server] {
      for (int j = 0; j < 50; ++j) {
        EXPECT_THAT(Call(server.port()), HasSubstr("An.API"));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_LE(server.connections(), 4);
}

TEST_F(CredRequestTest, SurvivesAHostThatHangsUp) {
  const test::Certificate certificate = test::MakeCertificate("IP:127.0.0.1");
  const ScriptedServer server(
      [](Conversation& client) {
        client.Next();
        client.ResetAtEnd();
      },
      &certificate);
  folder_.Write("trusted-hosts", "127.0.0.1:" + std::to_string(server.port()) + " " +
                                     certificate.Fingerprint() + "\n");
  test::InOwnProcess([&] {
    std::signal(SIGPIPE, SIG_DFL);
    EXPECT_NE(Probe(server.URL()), 0);
    EXPECT_EQ(Call(server.port(), "https"), "");
  });
}

class CredUpload : public CredRequestTest {
 protected:
  CredUpload()
      : server_([this](Conversation& client) {
          while (auto request = client.Next()) {
            received_ = std::move(*request);
            client.Answer("{\"success\":true}");
          }
        }) {}

  std::string Upload(
      const std::string& path, const std::function<void()>& before_run = [] {}) {
    return Call(server_.port(), "http", 10, [&](CredRequest& request) {
      request.SetUploadFile("file", path.c_str());
      before_run();
    });
  }

  test::ReceivedRequest received_;
  ScriptedServer server_;
};

TEST_F(CredUpload, SendsTheFileBesideTheRequest) {
  const std::string bytes = std::string("a,1,2\r\n\0\xff--\n", 13) + std::string(300000, 'x');
  EXPECT_EQ(Upload(folder_.Write("data", bytes)), "{\"success\":true}");
  EXPECT_THAT(received_.head, AllOf(HasSubstr("Content-Type: multipart/form-data; boundary="),
                                    HasSubstr("Authorization: Bearer the-token")));
  EXPECT_THAT(
      received_.body,
      AllOf(HasSubstr("name=\"request\"\r\nContent-Type: application/json\r\n\r\n"
                      R"({"api":"An.API","method":"get","params":{"name":"bob"},"version":2})"
                      "\r\n--"),
            HasSubstr("name=\"file\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes +
                      "\r\n--")));
}

TEST_F(CredUpload, OpensTheFileWhenItRuns) {
  const std::string path = folder_ / "later";
  EXPECT_EQ(Upload(path, [&] { folder_.Write("later", "now it is there"); }), "{\"success\":true}");
  EXPECT_THAT(received_.body, HasSubstr("now it is there"));

  EXPECT_EQ(Upload(path, [&] { std::filesystem::remove(path); }), "");
  EXPECT_THAT(Log(), HasSubstr("cannot upload " + path + ": No such file or directory"));
}

TEST_F(CredUpload, SendsAnEmptyFile) {
  EXPECT_EQ(Upload(folder_.Write("empty", "")), "{\"success\":true}");
  EXPECT_THAT(received_.body, HasSubstr("octet-stream\r\n\r\n\r\n--"));
}

TEST_F(CredUpload, SendsOnlyAFile) {
  const std::string file = folder_.Write("file", "text");
  std::filesystem::create_symlink(file, folder_ / "link");
  ASSERT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(Upload(folder_ / "link"), "");
  EXPECT_EQ(Upload(folder_ / "fifo"), "");
  EXPECT_EQ(Upload(folder_.path()), "");
  EXPECT_EQ(Upload("/dev/zero"), "");
  EXPECT_EQ(server_.connections(), 0);
  EXPECT_THAT(Log(), AllOf(HasSubstr("/link: is a link"), HasSubstr("/fifo: is not a regular"),
                           HasSubstr("/dev/zero: is not a regular file")));
}

TEST_F(CredUpload, ReadsTheFileByTheIdentityOfTheRun) {
  const std::string path = folder_.Write("secret", "of root");
  std::filesystem::permissions(folder_.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(folder_ / "mail.log", std::filesystem::perms(0666),
                               std::filesystem::perm_options::replace);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  test::InOwnProcess([&] {
    const Session session = LoggedIn();
    ASSERT_EQ(::seteuid(test::AsNobody::kUid), 0);
    const auto make = [&](CredRequestMgr& queue) {
      CredRequest* const request = CredRequest::CreateWebAPIRequest(
          MakeCred(server_.port()).get(), session.get(), "A", 1, "m", Json::Value());
      request->SetUploadFile("file", path.c_str());
      EXPECT_EQ(queue.AddCredRequest(request), 0);
    };
    CredRequestMgr as_root;
    make(as_root);
    ASSERT_EQ(::seteuid(0), 0);
    as_root.Run();
    ASSERT_EQ(::seteuid(test::AsNobody::kUid), 0);
    EXPECT_EQ(as_root.GetResponse(0), "{\"success\":true}");

    CredRequestMgr as_nobody;
    make(as_nobody);
    as_nobody.Run();
    EXPECT_EQ(as_nobody.GetResponse(0), "");
  });
  EXPECT_THAT(received_.body, HasSubstr("of root"));
  EXPECT_THAT(Log(), HasSubstr("cannot upload " + path + ": Permission denied"));
}

// The process's real uid counts for nothing: the file is nobody's business but the effective one's.
TEST_F(CredUpload, ReadsTheFileOfRootForAProcessThatOthersStarted) {
  const std::string path = folder_.Write("secret", "of root");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  test::InOwnProcess([&] {
    ASSERT_EQ(::setresuid(test::AsNobody::kUid, 0, 0), 0);
    EXPECT_EQ(Upload(path), "{\"success\":true}");
  });
  EXPECT_THAT(received_.body, HasSubstr("of root"));
}

TEST_F(CredUpload, SendsAKeyThatCannotPassForHeaders) {
  const std::string path = folder_.Write("data", "text");
  EXPECT_EQ(Call(server_.port(), "http", 10,
                 [&](CredRequest& request) {
                   request.SetUploadFile("a\"; filename=\"b\r\nX-Evil: 1\r\n\r\n", path.c_str());
                 }),
            "{\"success\":true}");
  EXPECT_THAT(received_.body,
              HasSubstr("name=\"a%22; filename=%22b%0D%0AX-Evil: 1%0D%0A%0D%0A\"\r\n"));
}

TEST_F(CredUpload, SendsTheFileAsLongAsItWas) {
  const std::string path = folder_.Write("data", std::string(30000000, 'x'));
  std::string body;
  {
    const ScriptedServer slow([&](Conversation& client) {
      std::ofstream(path, std::ios::app) << std::string(30000000, 'y');
      body = client.Next().value().body;
      client.Answer("{}");
    });
    EXPECT_EQ(Call(slow.port(), "http", 10,
                   [&](CredRequest& request) { request.SetUploadFile("file", path.c_str()); }),
              "{}");
  }
  EXPECT_THAT(body, Not(HasSubstr("y\r\n--")));
  EXPECT_GT(body.size(), 30000000U);
  EXPECT_LT(body.size(), 30001000U);
}

TEST_F(CredUpload, FailsWhenTheFileIsShortenedMeanwhile) {
  const std::string path = folder_.Write("data", std::string(30000000, 'x'));
  const ScriptedServer slow([&](Conversation& client) {
    std::filesystem::resize_file(path, 10);
    client.Next();
    client.Answer("{}");
  });
  EXPECT_EQ(Call(slow.port(), "http", 10,
                 [&](CredRequest& request) { request.SetUploadFile("file", path.c_str()); }),
            "");
  EXPECT_THAT(Log(), HasSubstr("the file to upload cannot be read to its end"));
}

}  // namespace
}  // namespace quillon::platform
