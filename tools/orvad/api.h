#pragma once
// The API's requests and answers, apart from the transport.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "site.h"

namespace orvad {

struct Request {
  std::string method;
  std::string target;  // path and query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string peer;  // client address
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

enum class Role { kViewer = 0, kOperator = 1, kAdmin = 2 };

struct User {
  std::string name;
  Role role = Role::kViewer;
};

const char* RoleName(Role r);

// Splits "a/b%20c?x=1&y=2" into decoded path segments and query values.
// False for a broken escape.
bool SplitTarget(const std::string& target, std::vector<std::string>* segments,
                 std::map<std::string, std::string>* query);

class Api {
 public:
  explicit Api(Site* site) : site_(site) {}

  // Answers one API request (paths under /api/ and /metrics).
  Response Handle(const Request& request);

  // The user of a request's bearer token (or, when `allowQuery`, of its
  // access_token parameter); logs refusals. Sets `refusal` otherwise.
  std::optional<User> Authenticate(const Request& request, bool allowQuery, Response* refusal);

  // Token-bucket limit per client address; false when over.
  bool Admit(const std::string& peer);

  // Called by the config reload endpoint; returns the problems, empty when done.
  std::function<std::vector<std::string>()> reload;

 private:
  Response Route(const Request& r, const User& user);

  Site* site_;
  std::mutex rateMutex_;
  struct Bucket {
    double tokens;
    double time;
  };
  std::unordered_map<std::string, Bucket> buckets_;
};

Response ErrorResponse(int status, const std::string& message, const std::string& field = "");

}  // namespace orvad
