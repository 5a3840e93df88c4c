#pragma once
// The HTTP and WebSocket transport of the API (Boost.Beast).

#include <memory>
#include <string>

#include "api.h"

namespace boost::asio {
class io_context;
}

namespace orvad {

class Server {
 public:
  Server(boost::asio::io_context& io, Site* site, Api* api);
  ~Server();
  // Binds the configured address and port (a port of 0 takes a free one).
  bool Start(std::string* error);
  int port() const;
  // Closes the listener and every connection.
  void Stop();

 public:
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvad
