// A local backend for the session tests: a plain WebSocket server on
// 127.0.0.1 that records the upgrade request and every text frame it
// receives, and sends what the test tells it to. One connection at a time;
// runs on the test's io_context.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace velko::core::transport::test {

class WsTestServer {
 public:
  enum class Mode {
    Accept,       // upgrade and serve
    Refuse,       // answer the upgrade with `refuse_status`
    NeverAnswer,  // accept TCP, then say nothing
  };

  explicit WsTestServer(boost::asio::io_context& io, Mode mode = Mode::Accept)
      : io_(io), mode_(mode), acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string http_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // What arrived.
  std::optional<boost::beast::http::request<boost::beast::http::string_body>> request;
  std::vector<std::string> received;
  std::vector<std::string> pongs;
  size_t connections = 0;
  bool connected = false;
  unsigned refuse_status = 401;
  // Accept mode: close the connection with this code right after the
  // upgrade, before the agent's greeting is read.
  std::optional<std::optional<uint16_t>> close_on_accept;
  // Called on the server's io_context after each accepted connection and
  // each received frame, so a test on another thread can wait for what it
  // needs.
  std::function<void()> on_arrival;

  // Frames to the agent; do nothing while no connection is up.
  void send(std::string text) {
    spawn_write([text = std::move(text)](Ws& ws) -> Op { return write_text(ws, text); });
  }
  void send_binary(std::string bytes) {
    spawn_write([bytes = std::move(bytes)](Ws& ws) -> Op { return write_binary(ws, bytes); });
  }
  void ping(std::string payload) {
    spawn_write([payload = std::move(payload)](Ws& ws) -> Op { return write_ping(ws, payload); });
  }
  void close(std::optional<uint16_t> code) {
    spawn_write([code](Ws& ws) -> Op { return write_close(ws, code); });
  }
  // Drops the TCP connection without a close frame.
  void drop() {
    if (ws_) boost::beast::get_lowest_layer(*ws_).close();
  }

  // The received frames whose "type" is `type`.
  std::vector<std::string> of_type(const std::string& type) const {
    std::vector<std::string> out;
    const std::string marker = "{\"type\":\"" + type + "\"";
    for (const auto& f : received) {
      if (f.rfind(marker, 0) == 0) out.push_back(f);
    }
    return out;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& f : received) {
      const auto start = f.find("\"type\":\"") + 8;
      out.push_back(f.substr(start, f.find('"', start) - start));
    }
    return out;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  using Ws = boost::beast::websocket::stream<tcp::socket>;
  using Op = boost::asio::awaitable<void>;

  static Op write_text(Ws& ws, std::string text) {
    boost::system::error_code ec;
    ws.text(true);
    co_await ws.async_write(boost::asio::buffer(text), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  static Op write_binary(Ws& ws, std::string bytes) {
    boost::system::error_code ec;
    ws.binary(true);
    co_await ws.async_write(boost::asio::buffer(bytes), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  static Op write_ping(Ws& ws, std::string payload) {
    boost::system::error_code ec;
    co_await ws.async_ping(boost::beast::websocket::ping_data(payload.c_str()),
                           boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  static Op write_close(Ws& ws, std::optional<uint16_t> code) {
    boost::system::error_code ec;
    boost::beast::websocket::close_reason reason;
    if (code) reason.code = *code;
    co_await ws.async_close(reason, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }

  // Writes go out one at a time, in the order asked for (a WebSocket stream
  // takes one write at a time).
  template <typename F>
  void spawn_write(F f) {
    if (!ws_) return;
    queue_.push_back(std::function<Op(Ws&)>(std::move(f)));
    if (writing_) return;
    writing_ = true;
    std::shared_ptr<Ws> ws = ws_;
    auto writer = [this, ws]() -> Op {
      while (!queue_.empty()) {
        auto op = std::move(queue_.front());
        queue_.pop_front();
        co_await op(*ws);
      }
      writing_ = false;
    };
    boost::asio::co_spawn(io_, std::move(writer), boost::asio::detached);
  }

  Op accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(io_);
      co_await acceptor_.async_accept(sock, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      ++connections;
      if (on_arrival) on_arrival();
      co_await serve(std::move(sock));
    }
  }

  Op serve(tcp::socket sock) {
    namespace http = boost::beast::http;
    namespace websocket = boost::beast::websocket;
    boost::system::error_code ec;
    if (mode_ == Mode::NeverAnswer) {
      held_.push_back(std::make_shared<tcp::socket>(std::move(sock)));
      co_return;
    }
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(sock, buf, req, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    request = req;
    if (mode_ == Mode::Refuse) {
      http::response<http::string_body> res{static_cast<http::status>(refuse_status), req.version()};
      res.set(http::field::content_length, "0");
      co_await http::async_write(sock, res, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_return;
    }
    auto ws = std::make_shared<Ws>(std::move(sock));
    ws->control_callback([this](websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
    co_await ws->async_accept(req, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    ws_ = ws;
    connected = true;
    if (close_on_accept) close(*close_on_accept);
    for (;;) {
      boost::beast::flat_buffer frame;
      co_await ws->async_read(frame, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
      received.push_back(boost::beast::buffers_to_string(frame.data()));
      if (on_arrival) on_arrival();
    }
    connected = false;
    ws_.reset();
  }

  boost::asio::io_context& io_;
  Mode mode_;
  tcp::acceptor acceptor_;
  std::shared_ptr<Ws> ws_;
  std::vector<std::shared_ptr<tcp::socket>> held_;
  std::deque<std::function<Op(Ws&)>> queue_;
  bool writing_ = false;
};

}  // namespace velko::core::transport::test
