#pragma once
// A scripted stand-in for the IAM Identity Center portal and OIDC JSON APIs on 127.0.0.1: one
// thread, one connection at a time, "Connection: close". Each request is recorded and answered
// by the script (a status and a JSON body); unscripted paths get 404.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct FakeResponse {
  int status = 200;
  std::string body = "{}";
  std::map<std::string, std::string> headers;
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

 private:
  void serve();
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  struct Guarded {
    std::map<std::pair<std::string, std::string>, Handler> handlers;
    std::vector<FakeRequest> requests;
    bool stopping = false;
  } guarded_;
};

}  // namespace qv::test
