// The cheap reads over a data folder of many pages, through the program's own routes on
// loopback with the mock engine: GET /api/pages and GET /api/lexicon (whose notebooks come from
// the pages), next to reading and parsing every page.json once, which each list call did when
// the list was not kept in memory.
//   pages_bench [pages] [calls]   1000 pages and 200 calls of each route by default
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quillfen/engine/compare.hpp"
#include "quillfen/engine/core.hpp"
#include "quillfen/engine/mock.hpp"
#include "quillfen/store/store.hpp"
#include "quillfen/web/api.hpp"
#include "quillfen/web/address.hpp"
#include "quillfen/web/http.hpp"

namespace {

using namespace quillfen;
using Clock = std::chrono::steady_clock;

// One keep-alive connection that sends a GET and reads the whole answer.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
      throw std::runtime_error("cannot connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The status and the body's size.
  std::pair<int, std::size_t> get(const std::string& target) {
    const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port_);
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("send failed");
    std::string got;
    char buffer[65536];
    for (;;) {
      const std::size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        const std::size_t length_at = got.find("Content-Length: ");
        if (length_at == std::string::npos || length_at > head) throw std::runtime_error("no length");
        const std::size_t length = std::stoul(got.substr(length_at + 16));
        if (got.size() >= head + 4 + length) return {std::stoi(got.substr(9, 3)), length};
      }
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) throw std::runtime_error("the connection closed");
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  std::uint16_t port_;
  int fd_ = -1;
};

struct Figures {
  double best_ms = 0, median_ms = 0, p90_ms = 0;
};

template <class F>
Figures timed(int calls, F&& call) {
  call();  // warm-up
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::filesystem::path data =
      std::filesystem::temp_directory_path() / ("qf-pages-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(data);
  std::filesystem::create_directories(data);
  {
    auto core = *core::Core::start(data, std::make_unique<mock::MockEngine>(0.0), true, std::nullopt);
    for (int i = 0; i < pages; ++i) {
      auto meta = core->pages.create(fmt::format("Page {} of the bench", i),
                                     i % 3 ? std::optional<std::string>(fmt::format("Notebook {}", i % 17)) : std::nullopt);
      if (!meta) throw std::runtime_error(meta.error().message());
      (void)core->pages.update_meta(meta->id, [](models::PageMeta& m) { m.seconds = 61.25; });
    }
    for (int i = 0; i < 20; ++i) (void)core->lexicon.create(fmt::format("Name{}", i), std::nullopt);

    auto runtime = std::move(*http::Runtime::start(2));
    http::Router router;
    api::mount(router, core, compare::Compare::create(core));
    auto server = std::move(*http::Server::listen(*runtime, *http::parse_address("127.0.0.1", 0), std::move(router)));
    server->start();
    Client client(server->local().port);

    std::size_t bytes = 0;
    const Figures list = timed(calls, [&] {
      auto [status, size] = client.get("/api/pages");
      if (status != 200) throw std::runtime_error("GET /api/pages failed");
      bytes = size;
    });
    const Figures lexicon = timed(calls, [&] {
      if (client.get("/api/lexicon").first != 200) throw std::runtime_error("GET /api/lexicon failed");
    });
    // What each list call cost before: every page.json read and parsed (a store opened afresh
    // reads them all, after its sweeps, which find nothing here).
    const Figures disk = timed(std::max(calls / 10, 5), [&] {
      auto fresh = store::Pages::open(data / "pages");
      if (!fresh || fresh->all()->size() != static_cast<std::size_t>(pages)) throw std::runtime_error("reading failed");
    });
    std::printf("pages: %d, %d calls of each route on one keep-alive connection, server on 2 io threads\n", pages,
                calls);
    std::printf("GET /api/pages   (%zu bytes): best %.3f ms, median %.3f ms, p90 %.3f ms\n", bytes, list.best_ms,
                list.median_ms, list.p90_ms);
    std::printf("GET /api/lexicon:             best %.3f ms, median %.3f ms, p90 %.3f ms\n", lexicon.best_ms,
                lexicon.median_ms, lexicon.p90_ms);
    std::printf("every page.json read and parsed: best %.3f ms, median %.3f ms\n", disk.best_ms, disk.median_ms);
    std::printf("ratio (reading every page.json / GET /api/pages, medians): %.1f\n", disk.median_ms / list.median_ms);
    server.reset();
    runtime.reset();
  }
  std::filesystem::remove_all(data);
  return 0;
}
