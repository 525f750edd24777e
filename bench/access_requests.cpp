// Requests to the access interface over loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <oru_sdk/link.h>
#include <oru_sdk/link_options.h>

#include "sdk/shell/access_server.h"

using namespace zelko::oru_sdk;

namespace {

const char* const kToken = "bench-token";

// A link with the access interface on a loopback port the system picks.
struct Served {
  Link link;
  shell::AccessServer server{link, std::chrono::seconds(30), LinkOptions::kDefaultAccessBodyLimit};
  int port = 0;
  Served() {
    server.bind("127.0.0.1", 0);
    port = server.bound_port();
    server.set_tokens(shell::AccessTokens({{kToken, PermissionLevel::Admin}}));
    server.start();
  }
};

void Get(benchmark::State& state, httplib::Client& client) {
  const httplib::Headers headers{{"Authorization", std::string("Bearer ") + kToken}};
  for (auto _ : state) {
    auto r = client.Get("/api/node/", headers);
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
}

// One GET after another on one kept-alive connection.
void BM_KeepAliveRequest(benchmark::State& state) {
  Served served;
  httplib::Client client("127.0.0.1", served.port);
  client.set_keep_alive(true);
  Get(state, client);
}
BENCHMARK(BM_KeepAliveRequest)->UseRealTime();

// The same against a plain httplib server answering a body of the same size: without
// TCP_NODELAY the second part of each answer waits for the client's delayed
// acknowledgement.
void BM_KeepAliveRequestPlainHttplib(benchmark::State& state) {
  httplib::Server plain;
  const std::string body(257, 'x');
  plain.Get("/api/node/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
  const int port = plain.bind_to_any_port("127.0.0.1");
  std::thread t([&] { plain.listen_after_bind(); });
  while (!plain.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    Get(state, client);
  }
  plain.stop();
  t.join();
}
BENCHMARK(BM_KeepAliveRequestPlainHttplib)->UseRealTime()->Iterations(50);

// A request on a new connection while clients without a token hold idle connections
// (half a request line each) from another address.
void BM_RequestAmidIdleConnections(benchmark::State& state) {
  Served served;
  std::vector<int> idle;
  for (int i = 0; i < state.range(0); ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(served.port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::send(fd, "GET /api/node/ HT", 17, MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  const httplib::Headers headers{{"Authorization", std::string("Bearer ") + kToken}};
  for (auto _ : state) {
    httplib::Client client("127.0.0.1", served.port);
    auto r = client.Get("/api/node/", headers);
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
  for (int fd : idle) ::close(fd);
}
BENCHMARK(BM_RequestAmidIdleConnections)->UseRealTime()->Arg(16)->Arg(64)->Iterations(200);

}  // namespace
