/*
 * Runs HttpClient against a local server whose handler chooses each reply, mostly by the requested
 * path. get_status answers either a number or an error with a message, and the tests cover both:
 * statuses after redirects, addresses refused before a request is made, a redirect that leaves
 * http, and connection failures. The last test checks the status text on its own.
 */
#include "support/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace kelmo {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpServer;

HttpReply reply(int status, std::string reason) {
  HttpReply r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = "{\"status\":\"ok\"}";
  return r;
}

TEST(HttpClient, AnswersTheFinalStatusWithoutReadingTheBody) {
  HttpServer server([](const std::string& target) {
    if (target == "/ok") return reply(200, "OK");
    if (target == "/empty") return reply(204, "No Content");
    if (target == "/down") return reply(503, "Service Unavailable");
    // The client must follow the relative Location, so this path answers the 204 of /empty and not
    // its own 302.
    if (target == "/moved") {
      HttpReply r = reply(302, "Found");
      r.headers.push_back({"Location", "/empty"});
      return r;
    }
    if (target == "/odd") return reply(299, "Whatever");
    // An answer whose body never ends: only its headers matter.
    HttpReply endless = reply(200, "OK");
    // A client that read the body to its end would run into the 5 second limit and report an error
    // instead of 200.
    endless.kind = HttpReply::Body::Endless;
    return endless;
  });
  auto client = HttpClient::build(5s);
  ASSERT_TRUE(client) << client.error().message;
  // A 503 is an answer like any other, not an error, and 299 comes back unchanged although it is
  // no registered code.
  const std::vector<std::pair<std::string, long>> cases = {
      {"/ok", 200},  {"/empty", 204},   {"/down", 503}, {"/moved", 204},
      {"/odd", 299}, {"/endless", 200}, {"/ok", 200},  // the same handle serves request after
                                                       // request
  };
  for (const auto& [path, status] : cases) {
    auto answered = client->get_status(server.base() + path);
    ASSERT_TRUE(answered) << path << ": " << answered.error().message;
    EXPECT_EQ(*answered, status) << path;
  }
}

TEST(HttpClient, RefusesWhatIsNotAnHttpAddressBeforeSendingAnything) {
  HttpServer server([](const std::string&) { return reply(200, "OK"); });
  const std::string hostport = server.base().substr(std::string("http://").size());
  auto client = HttpClient::build(5s);
  ASSERT_TRUE(client);
  const std::vector<std::pair<std::string, std::string>> cases = {
      // libcurl on its own would send these as http requests to the server.
      {hostport + "/health", "invalid URL: no http or https scheme"},
      {"127.0.0.1/health", "invalid URL: no http or https scheme"},
      {"not a url/health", "invalid URL: no http or https scheme"},
      {"/health", "invalid URL: no http or https scheme"},
      {"ftp://" + hostport + "/health", "unsupported URL scheme: ftp"},
      {"file:///etc/passwd", "unsupported URL scheme: file"},
      {"http://", "invalid URL: No host part in the URL"},
  };
  for (const auto& [url, error] : cases) {
    auto answered = client->get_status(url);
    ASSERT_FALSE(answered) << url;
    EXPECT_EQ(answered.error().message, error) << url;
  }
  // The server was reachable all along, so an empty list shows that the refusals came before any
  // request.
  EXPECT_TRUE(server.targets().empty());
}

// The first address is a valid http one, so the refusal has to come when the redirect is followed;
// otherwise the client would open a local file.
TEST(HttpClient, RedirectsStayOnHttp) {
  HttpServer server([](const std::string&) {
    HttpReply r = reply(301, "Moved Permanently");
    r.headers.push_back({"Location", "file:///etc/passwd"});
    return r;
  });
  auto client = HttpClient::build(5s);
  ASSERT_TRUE(client);
  auto answered = client->get_status(server.base() + "/health");
  ASSERT_FALSE(answered);
  EXPECT_NE(answered.error().message.find("file"), std::string::npos) << answered.error().message;
}

TEST(HttpClient, FailuresCarryLibcurlsText) {
  // The short limit keeps the wait on the silent server below brief.
  auto client = HttpClient::build(300ms);
  ASSERT_TRUE(client);
  auto refused =
      client->get_status(fmt::format("http://127.0.0.1:{}/health", HttpServer::closed_port()));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("Couldn't connect to server"), std::string::npos)
      << refused.error().message;

  // This server leaves the request without a reply, so it is the time limit that ends the call,
  // not a refused connection.
  HttpServer silent([](const std::string&) {
    HttpReply r;
    r.never_answer = true;
    return r;
  });
  auto timed_out = client->get_status(silent.base() + "/health");
  ASSERT_FALSE(timed_out);
  // Only the beginning is compared, because the rest of libcurl's text holds the elapsed time,
  // which differs from run to run.
  EXPECT_TRUE(timed_out.error().message.starts_with("Operation timed out after"))
      << timed_out.error().message;
}

TEST(HttpClient, StatusTextHasTheCodeAndItsReason) {
  EXPECT_EQ(http_status_text(200), "200 OK");
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  // The text is made from the number alone, so a code without a known reason gets a fixed
  // placeholder.
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace kelmo
