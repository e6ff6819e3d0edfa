// Whole HTTP replies (status line, header fields, body) as the enrolment
// client reads them: a loopback server of the target's own answers each
// request with the input bytes and closes, and the client's enrolment and
// unenrolment requests read that answer. Whatever comes back, a reply keeps
// a body only for a 2xx status and never more of it than was asked for; an
// enrolment body that is read goes on to the reply parser.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_target.h"
#include "transport/enroll.h"
#include "transport/http_post.h"

namespace {

// The answer the server gives to the next request.
std::mutex answer_mu;
std::string answer;

// Reads one request (head and Content-Length body) from `fd`; false when the
// client went away first.
bool read_request(int fd) {
  std::string in;
  char buf[4096];
  size_t head_end = std::string::npos;
  size_t want = 0;
  for (;;) {
    if (head_end != std::string::npos && in.size() >= head_end + 4 + want) return true;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = in.substr(0, head_end);
      for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
        if (size_t at = head.find(name); at != std::string::npos) want = std::stoul(head.substr(at + std::strlen(name)));
      }
    }
  }
}

// The loopback server, started on first use; it serves for the life of the
// process. Returns its port.
int server_port() {
  static const int port = [] {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    VELKO_FUZZ_CHECK(listener >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    VELKO_FUZZ_CHECK(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    VELKO_FUZZ_CHECK(::listen(listener, 16) == 0);
    socklen_t len = sizeof addr;
    VELKO_FUZZ_CHECK(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    std::thread([listener] {
      for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        timeval limit{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (read_request(fd)) {
          std::string reply;
          {
            std::lock_guard<std::mutex> lock(answer_mu);
            reply = answer;
          }
          size_t sent = 0;
          while (sent < reply.size()) {
            ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
          }
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      }
    }).detach();
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace transport = velko::core::transport;
  const std::string url = "http://127.0.0.1:" + std::to_string(server_port());
  {
    std::lock_guard<std::mutex> lock(answer_mu);
    answer.assign(reinterpret_cast<const char*>(data), size);
  }

  transport::PostRequest enroll;
  enroll.url = url + "/v1/enroll";
  enroll.headers = {{"authorization", "Bearer join"}, {"content-type", "application/json"}};
  enroll.body = R"({"hostname":"h","platform":"macos","os_version":"14.5","owner":null})";
  enroll.timeout = std::chrono::seconds(10);
  enroll.max_body = transport::enroll::kMaxEnrollReply;
  transport::PostResult got = transport::http_post(enroll);
  if (auto* reply = std::get_if<transport::PostReply>(&got)) {
    const bool success = reply->status >= 200 && reply->status <= 299;
    VELKO_FUZZ_CHECK(success || reply->body.empty());
    VELKO_FUZZ_CHECK(reply->body.size() <= enroll.max_body);
    (void)transport::status_with_reason(reply->status);
    if (success) (void)transport::enroll::parse_enroll_response(reply->body);
  }

  transport::PostRequest unenroll;
  unenroll.url = url + "/v1/unenroll";
  unenroll.headers = {{"authorization", "Bearer agent"}};
  unenroll.timeout = std::chrono::seconds(10);
  unenroll.read_body = false;
  got = transport::http_post(unenroll);
  if (auto* reply = std::get_if<transport::PostReply>(&got)) VELKO_FUZZ_CHECK(reply->body.empty());
  return 0;
}
