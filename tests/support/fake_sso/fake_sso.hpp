#pragma once
// A scripted stand-in for the IAM Identity Center portal and OIDC JSON APIs on 127.0.0.1: one
// thread, one connection at a time, "Connection: close". Each request is recorded and answered
// by the script (a status, headers and a JSON body); unscripted paths get 404. A response marked
// `hold` is never sent: the connection stays open until the client closes it, which is
// counted, so a test can see when a caller gives a request up.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

struct FakeRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct FakeResponse {
  int status = 200;
  std::string body = "{}";
  std::map<std::string, std::string> headers;
  bool hold = false;  // send nothing; wait for the client to close the connection
};

class FakeSso {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;
  FakeSso();
  ~FakeSso();
  FakeSso(const FakeSso&) = delete;
  FakeSso& operator=(const FakeSso&) = delete;

  // "http://127.0.0.1:PORT"
  std::string endpoint() const;
  // Answers requests whose path (before '?') equals `path`.
  void on(std::string method, std::string path, Handler handler);
  std::vector<FakeRequest> requests() const;
  std::size_t count(const std::string& path) const;
  // Held requests whose connection is still open, and those the client closed.
  std::size_t holding() const;
  std::size_t hung_up() const;

 private:
  void serve();
  void hold(int fd);
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  struct Guarded {
    std::map<std::pair<std::string, std::string>, Handler> handlers;
    std::vector<FakeRequest> requests;
    bool stopping = false;
    std::size_t holding = 0;
    std::size_t hung_up = 0;
  } guarded_;
};

}  // namespace qv::test
