#include "transport/send.h"

namespace velko::core::transport {

boost::asio::awaitable<SendStatus> send_json(FrameSink&, const ClientMsg&, std::chrono::steady_clock::duration) {
  co_return SessionError{"not yet"};
}
boost::asio::awaitable<SendStatus> send_software(std::shared_ptr<agent::Agent>, FrameSink&) { co_return std::nullopt; }
boost::asio::awaitable<SendStatus> send_extensions(std::shared_ptr<agent::Agent>, FrameSink&) { co_return std::nullopt; }
boost::asio::awaitable<SendStatus> send_startup(std::shared_ptr<agent::Agent>, FrameSink&) { co_return std::nullopt; }
boost::asio::awaitable<SendStatus> send_heartbeat(std::shared_ptr<agent::Agent>, FrameSink&, SentMap&, uint32_t&,
                                                  boost::asio::any_io_executor) {
  co_return std::nullopt;
}
boost::asio::awaitable<SendStatus> drain_outbox(std::shared_ptr<agent::Agent>, FrameSink&, InFlight&,
                                                std::chrono::steady_clock::time_point) {
  co_return std::nullopt;
}

}  // namespace velko::core::transport
