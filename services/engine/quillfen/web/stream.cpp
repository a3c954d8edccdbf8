/*
 * Registers the narration route and adapts a server websocket to the transport a narration reads
 * and writes. The layers nest: the overload taking a core wraps session::run, the overload taking
 * a Narrate puts the socket into a SocketTransport, and mount_stream gives the router the check
 * and the handler. The check sees only the request and returns either the refusal or nothing,
 * which lets the upgrade go on.
 */
#include "quillfen/web/stream.hpp"

#include "quillfen/web/access.hpp"

namespace quillfen::stream {

namespace asio = boost::asio;

asio::awaitable<session::Message> SocketTransport::receive() {
  http::WebSocket::Message m = co_await socket_.receive();
  using In = http::WebSocket::Message::Kind;
  using Out = session::Message::Kind;
  // Starts as failed, so a kind outside the four cases would end as a failure.
  Out kind = Out::failed;
  switch (m.kind) {
    case In::text: kind = Out::text; break;
    case In::binary: kind = Out::binary; break;
    case In::closed: kind = Out::closed; break;
    case In::failed: kind = Out::failed; break;
  }
  co_return session::Message{kind, std::move(m.data)};
}

void mount_stream(http::Router& router, Narration narration, std::chrono::milliseconds idle) {
  router.socket(
      "/api/stream",
      [](const http::Request& req) -> std::optional<http::Response> {
        // Counts the pairs, so "page=a&page=b" gives 2 and answers 400 before the origin is looked
        // at.
        int pages = 0;
        for (const auto& [k, v] : http::query_pairs(req.query))
          if (k == "page") ++pages;
        if (pages > 1) return http::text_response(400, says::page_twice);
        if (!http::request_origin_allowed(req)) return http::error_response(403, says::stream_refused);
        return std::nullopt;
      },
      [narration = std::move(narration)](http::WebSocket ws, http::Request req) -> asio::awaitable<void> {
        // Stays empty without a page pair; the check above leaves at most one to move out.
        std::string page;
        for (auto& [k, v] : http::query_pairs(req.query))
          if (k == "page") page = std::move(v);
        co_await narration(std::move(ws), std::move(page));
      },
      idle);
}

void mount(http::Router& router, Narrate narrate, std::chrono::milliseconds idle) {
  mount_stream(
      router,
      [narrate = std::move(narrate)](http::WebSocket ws, std::string page) {
        return narrate(std::make_shared<SocketTransport>(std::move(ws)), std::move(page));
      },
      idle);
}

void mount(http::Router& router, std::shared_ptr<core::Core> core, session::Options options) {
  mount(router, [core = std::move(core), options](std::shared_ptr<session::Transport> transport, std::string page) {
    return session::run(std::move(transport), core, std::move(page), options);
  });
}

}  // namespace quillfen::stream
