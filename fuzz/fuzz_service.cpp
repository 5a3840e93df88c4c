// orvad's request handling on any input: the HTTP request parser (Beast)
// and then the API's routing, authentication and body checks, against a
// site whose library is not running (its actions answer 503).
//
// Input: one byte choosing the caller (viewer, operator, admin, a bad
// token, none), then raw HTTP.
#include <stddef.h>
#include <stdint.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <string>

#include "api.h"
#include "harness.h"
#include "site.h"

namespace {

namespace http = boost::beast::http;

const char* const kTokens[] = {"viewer-token-0123456789", "operator-token-0123456789",
                               "admin-token-0123456789", "an-unknown-token-of-nobody", ""};

const char* const kSite = R"(
[site]
node_id = 9501
first_multicast = "225.0.0.1"
[log]
database = "fuzz-events.db"
[[device]]
id = 33
type = "zod3"
address = "10.213.0.2"
[[device]]
id = 34
type = "zod2"
address = "10.213.0.3"
[[device]]
id = 5500
type = "intercom"
[[zone]]
name = "Platform 2 north"
members = ["33:1-2"]
[[group]]
name = "Platform 2"
zones = ["Platform 2 north", "34:2"]
[[message]]
name = "bell"
elements = [{ chime = "dingdong" }]
[[schedule]]
name = "bell"
cron = "0 8 * * 1-5"
timezone = "Europe/Berlin"
message = "bell"
zones = ["Platform 2"]
)";

orvad::EventLog* g_log;
orvad::EventBus* g_bus;
orvad::Site* g_site;
orvad::Api* g_api;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orva::fuzz::SetUpApplication();  // refuses to run outside the lab
  std::string text = kSite;
  const char* roles[] = {"viewer", "operator", "admin"};
  for (int i = 0; i < 3; ++i)
    text += std::string("[[user]]\nname = \"") + roles[i] + "\"\nrole = \"" + roles[i] +
            "\"\ntoken_sha256 = \"" + orvad::Sha256Hex(kTokens[i]) + "\"\n";
  auto cfg = std::make_shared<orvad::Config>();
  std::vector<std::string> problems;
  if (!orvad::ParseConfigText(text, "fuzz.toml", cfg.get(), &problems)) __builtin_trap();
  cfg->rateLimit = 1e6;
  cfg->rateBurst = 1e6;
  g_log = new orvad::EventLog;
  std::string error;
  remove("fuzz-events.db");
  if (!g_log->Open(cfg->database, &error)) __builtin_trap();
  g_bus = new orvad::EventBus;
  g_site = new orvad::Site(g_log, g_bus);
  g_site->UseConfig(cfg);
  g_api = new orvad::Api(g_site);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* token = kTokens[data[0] % 5];
  http::request_parser<http::string_body> parser;
  parser.header_limit(8192);
  parser.body_limit(65536);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data + 1, size - 1), ec);
  if (ec || !parser.is_done()) return 0;
  http::request<http::string_body> req = parser.release();
  orvad::Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& f : req) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  if (*token) r.headers["authorization"] = std::string("Bearer ") + token;
  r.body = req.body();
  r.peer = "10.213.0.9";
  orvad::Response resp = g_api->Handle(r);
  if (resp.status < 100 || resp.status > 599 || resp.body.empty()) __builtin_trap();
  // Every JSON answer is JSON, and every error names what went wrong.
  if (resp.contentType == "application/json") {
    auto j = orvad::json::parse(resp.body, nullptr, false);
    if (j.is_discarded()) __builtin_trap();
    if (resp.status >= 400 && !j.contains("error")) __builtin_trap();
  }
  if (!*token && resp.status != 401 && resp.status != 429) __builtin_trap();
  return 0;
}
