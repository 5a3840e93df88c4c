/*
 * Answers the HTTP API: each request passes a per-peer rate limit, then bearer-token
 * authentication, and is then matched by path and method to a call on the shared site object.
 * Handle runs these steps in that order and counts requests and errors; Route does the matching,
 * the role checks and the choice of status code. Request bodies go through Body, which remembers
 * the first problem, so a handler reads its fields in a row and must test ok() before it uses the
 * values. Failures reported by the site come back in an ApiError and leave as a JSON error like
 * those found here.
 */
#include "api.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <set>

#include <chrono>
#include <cmath>

namespace orvad {

namespace {

// Seconds on the monotonic clock, which changes to the wall clock do not disturb. The value has no
// meaning as a date; Admit uses differences between two readings.
double SteadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Response JsonResponse(int status, const json& j) {
  Response r;
  r.status = status;
  r.body = Dump(j);
  return r;
}

Response FromError(const ApiError& e) { return ErrorResponse(e.status, e.message, e.field); }

// Deepest nesting of arrays and objects in a JSON text, strings skipped.
int NestingDepth(const std::string& text) {
  // Brackets inside strings do not count, and an escaped quote does not end a string: [{"a":"[["}]
  // has depth 2. Unbalanced text still gets a number here, since the parser rejects it later.
  int depth = 0, deepest = 0;
  bool inString = false, escape = false;
  for (char c : text) {
    if (inString) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Checks a JSON body field by field; the first problem wins.
class Body {
 public:
  // The checks run from cheap to costly, and the depth is measured on the raw text so that a
  // deeply nested body is refused before a JSON tree is built.
  explicit Body(const Request& r) {
    if (r.body.empty()) {
      Fail("a JSON body is required", "");
      return;
    }
    if (NestingDepth(r.body) > 16) {
      Fail("the JSON body is nested too deeply", "");
      return;
    }
    // With exceptions switched off, a syntax error yields a discarded value, which has to be
    // tested before j_ is used as an object.
    j_ = json::parse(r.body, nullptr, false);
    if (j_.is_discarded()) {
      Fail("the body is not valid JSON (UTF-8)", "");
    } else if (!j_.is_object()) {
      Fail("the body must be a JSON object", "");
    }
  }

  // Once this is false the readers below return neutral values such as 0, "" or an empty list,
  // which say nothing about the request.
  bool ok() const { return error_.empty(); }
  Response error() const { return ErrorResponse(400, error_, field_); }

  // Refuses fields outside the list. Without this, a misspelled optional field would go unnoticed
  // and its default would be used in its place.
  void Allow(std::initializer_list<const char*> keys) {
    if (!ok()) return;
    for (auto it = j_.begin(); it != j_.end(); ++it) {
      bool known = false;
      for (const char* k : keys) known |= it.key() == k;
      if (!known) return Fail("unknown field '" + it.key() + "'", it.key());
    }
  }

  bool Has(const char* key) const { return ok() && j_.contains(key); }

  // A missing field takes the fallback; with std::nullopt as fallback the field is required. The
  // fallback is returned without a range check, so callers pass one that lies within lo and hi.
  int Int(const char* key, long lo, long hi, std::optional<int> fallback) {
    if (!ok()) return 0;
    if (!j_.contains(key)) {
      if (fallback) return *fallback;
      Fail(std::string("'") + key + "' is required", key);
      return 0;
    }
    const json& v = j_[key];
    if (!v.is_number_integer()) {
      Fail(std::string("'") + key + "' must be an integer", key);
      return 0;
    }
    // A number above INT64_MAX is clamped so that it fails the range check; converted directly,
    // 18446744073709551615 would turn into -1.
    const int64_t x = v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX
                          ? INT64_MAX
                          : v.get<int64_t>();
    if (x < lo || x > hi) {
      Fail(std::string("'") + key + "' must be " + std::to_string(lo) + " to " + std::to_string(hi), key);
      return 0;
    }
    return static_cast<int>(x);
  }

  bool Bool(const char* key) {
    if (!ok()) return false;
    // The test for presence comes before j_[key], because the subscript of a non-const JSON object
    // inserts a null for a key that is absent.
    if (!j_.contains(key)) {
      Fail(std::string("'") + key + "' is required", key);
      return false;
    }
    if (!j_[key].is_boolean()) {
      Fail(std::string("'") + key + "' must be true or false", key);
      return false;
    }
    return j_[key].get<bool>();
  }

  // An absent optional field and an empty string both return ""; a caller that must tell them
  // apart asks Has().
  std::string String(const char* key, bool required) {
    if (!ok() || !j_.contains(key)) {
      if (ok() && required) Fail(std::string("'") + key + "' is required", key);
      return "";
    }
    if (!j_[key].is_string()) {
      Fail(std::string("'") + key + "' must be a string", key);
      return "";
    }
    return j_[key].get<std::string>();
  }

  std::vector<std::string> Strings(const char* key, size_t maxItems) {
    std::vector<std::string> out;
    if (!ok()) return out;
    if (!j_.contains(key)) {
      Fail(std::string("'") + key + "' is required", key);
      return out;
    }
    const json& a = j_[key];
    if (!a.is_array() || a.empty() || a.size() > maxItems) {
      Fail(std::string("'") + key + "' must be a list of 1 to " + std::to_string(maxItems) + " strings", key);
      return out;
    }
    for (const json& s : a) {
      // Each string may have up to 200 bytes. One bad item discards the whole list, so no caller
      // gets a partial one.
      if (!s.is_string() || s.get<std::string>().size() > 200) {
        Fail(std::string("'") + key + "' must be a list of strings", key);
        return {};
      }
      out.push_back(s.get<std::string>());
    }
    return out;
  }

  // An optional list that is absent returns empty without an error. When minItems is at least 1,
  // an empty result with ok() still true therefore means that the field was left out.
  std::vector<int> Ints(const char* key, size_t minItems, size_t maxItems, long lo, long hi,
                        bool required) {
    std::vector<int> out;
    if (!ok()) return out;
    if (!j_.contains(key)) {
      if (required) Fail(std::string("'") + key + "' is required", key);
      return out;
    }
    const json& a = j_[key];
    if (!a.is_array() || a.size() < minItems || a.size() > maxItems) {
      Fail(std::string("'") + key + "' must be a list of " + std::to_string(minItems) +
               (minItems == maxItems ? "" : " to " + std::to_string(maxItems)) + " integers",
           key);
      return out;
    }
    for (size_t i = 0; i < a.size(); ++i) {
      // Errors name the exact item, for example "volumes[3]", in both the message and the field.
      const std::string name = std::string(key) + "[" + std::to_string(i) + "]";
      if (!a[i].is_number_integer()) {
        Fail("'" + name + "' must be an integer", name);
        return {};
      }
      // The same clamp as in Int matters here because a list may allow -1: the largest unsigned
      // value would otherwise wrap to -1 and pass.
      const int64_t x = a[i].is_number_unsigned() && a[i].get<uint64_t>() > INT64_MAX ? INT64_MAX : a[i].get<int64_t>();
      if (x < lo || x > hi) {
        Fail("'" + name + "' must be " + std::to_string(lo) + " to " + std::to_string(hi), name);
        return {};
      }
      out.push_back(static_cast<int>(x));
    }
    return out;
  }

  // Reads a list of announcement parts. The field is optional: absent gives an empty list, but
  // when present it must hold 1 to 64 objects.
  std::vector<Element> Elements(const char* key) {
    std::vector<Element> out;
    if (!ok() || !j_.contains(key)) return out;
    const json& a = j_[key];
    if (!a.is_array() || a.empty() || a.size() > 64) {
      Fail(std::string("'") + key + "' must be a list of 1 to 64 elements", key);
      return out;
    }
    for (size_t i = 0; i < a.size(); ++i) {
      const std::string where = std::string(key) + "[" + std::to_string(i) + "]";
      const json& e = a[i];
      if (!e.is_object()) {
        Fail("'" + where + "' must be an object", where);
        return {};
      }
      Element el;
      // Counts the keys that choose what the element is. "seconds" is a modifier and does not
      // count, so {"tone":440,"seconds":2} has one kind, while {"seconds":2} has none and
      // {"tone":440,"text":"a"} has two; the last two are refused.
      int kinds = 0;
      for (auto it = e.begin(); it != e.end(); ++it) {
        const std::string& k = it.key();
        const std::string field = where + "." + k;
        const json& v = it.value();
        if (k == "chime" || k == "file" || k == "text") {
          if (!v.is_string() || v.get<std::string>().empty() || v.get<std::string>().size() > 1000) {
            Fail("'" + field + "' must be a non-empty string", field);
            return {};
          }
          el.kind = k;
          el.text = v.get<std::string>();
          ++kinds;
          if (k == "chime" && el.text != "ding" && el.text != "dingdong" && el.text != "triple") {
            Fail("'" + field + "' must be ding, dingdong or triple", field);
            return {};
          }
        } else if (k == "tone" || k == "silence" || k == "seconds") {
          const double lo = k == "tone" ? 20 : k == "silence" ? 0 : 0.01;
          const double hi = k == "tone" ? 20000 : k == "silence" ? 60 : 600;
          // Written as a negated "within range" so that a value that compares false with both
          // bounds would be refused too.
          if (!v.is_number() || !(v.get<double>() >= lo && v.get<double>() <= hi)) {
            Fail("'" + field + "' must be a number from " + std::to_string(static_cast<int>(lo)) +
                     " to " + std::to_string(static_cast<int>(hi)), field);
            return {};
          }
          if (k == "seconds") {
            el.seconds = v.get<double>();
          } else {
            el.kind = k;
            el.value = v.get<double>();
            ++kinds;
          }
        } else {
          Fail("unknown field '" + field + "'", field);
          return {};
        }
      }
      if (kinds != 1) {
        Fail("'" + where + "' needs exactly one of chime, tone, file, text, silence", where);
        return {};
      }
      out.push_back(el);
    }
    return out;
  }

 private:
  // Keeps the first problem; later calls change nothing, so the reply names the field that failed
  // first in the order the handler reads them.
  void Fail(const std::string& message, const std::string& field) {
    if (error_.empty()) {
      error_ = message;
      field_ = field;
    }
  }
  json j_;
  std::string error_, field_;
};

// Accepts plain digits without a sign or spaces. The limit of six digits keeps the value at or
// below 999999, so stoi cannot overflow or throw.
bool ParseIntSegment(const std::string& s, int* out) {
  if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = std::stoi(s);
  return true;
}

bool ParseQueryNumber(const std::string& s, double* out) {
  if (s.empty() || s.size() > 30) return false;
  char* end = nullptr;
  const double v = strtod(s.c_str(), &end);
  // A leftover character, as in "12x", fails the first test; "inf" and "nan", which strtod
  // accepts, fail the second.
  if (*end || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

}  // namespace

const char* RoleName(Role r) {
  return r == Role::kAdmin ? "admin" : r == Role::kOperator ? "operator" : "viewer";
}

// The "field" key is left out when there is no field to blame.
Response ErrorResponse(int status, const std::string& message, const std::string& field) {
  json j = {{"error", message}};
  if (!field.empty()) j["field"] = field;
  return JsonResponse(status, j);
}

bool SplitTarget(const std::string& target, std::vector<std::string>* segments,
                 std::map<std::string, std::string>* query) {
  // Undoes percent escapes and returns false on a cut or non-hex one. In "%41" both digits are
  // present and give 'A'; "%4" is too short. `plus` turns '+' into a space, which applies to the
  // query but not to the path.
  auto decode = [](const std::string& in, bool plus, std::string* out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '%') {
        if (i + 2 >= in.size() + 0 || !isxdigit(static_cast<unsigned char>(in[i + 1])) ||
            i + 2 >= in.size() + 1 || !isxdigit(static_cast<unsigned char>(in[i + 2])))
          return false;
        *out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else if (plus && in[i] == '+') {
        *out += ' ';
      } else {
        *out += in[i];
      }
    }
    return true;
  };
  const size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  segments->clear();
  size_t start = 0;
  // The path is split before it is decoded, so an escaped slash (%2F) stays inside its segment.
  // Empty segments are dropped: "/api//v1/" gives "api" and "v1".
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      std::string seg;
      if (!decode(path.substr(start, end - start), false, &seg)) return false;
      segments->push_back(seg);
    }
    start = end + 1;
  }
  if (q != std::string::npos) {
    const std::string qs = target.substr(q + 1);
    size_t s = 0;
    // Empty pairs, as in "a=1&&b=2", are skipped. A key without '=' gets an empty value, and when
    // a key is repeated the last value stays.
    while (s <= qs.size()) {
      size_t e = qs.find('&', s);
      if (e == std::string::npos) e = qs.size();
      const std::string pair = qs.substr(s, e - s);
      if (!pair.empty()) {
        const size_t eq = pair.find('=');
        std::string k, v;
        if (!decode(pair.substr(0, eq), true, &k)) return false;
        if (eq != std::string::npos && !decode(pair.substr(eq + 1), true, &v)) return false;
        (*query)[k] = v;
      }
      s = e + 1;
    }
  }
  return true;
}

// Token bucket per peer: a request costs one token, and tokens flow back at rateLimit per second
// up to rateBurst. With a burst of 20 and a limit of 5, a peer that has used up its bucket is
// admitted again after 0.2 s.
bool Api::Admit(const std::string& peer) {
  std::shared_ptr<const Config> cfg = site_->config();
  const double now = SteadyNow();
  std::lock_guard<std::mutex> lock(rateMutex_);
  if (buckets_.size() > 10000) buckets_.clear();  // bounded memory under a spray of addresses
  // A new peer starts with a full bucket; for a known one try_emplace leaves the entry as it is,
  // and the refill below applies.
  auto [it, fresh] = buckets_.try_emplace(peer, Bucket{cfg->rateBurst, now});
  Bucket& b = it->second;
  if (!fresh) {
    b.tokens = std::min(cfg->rateBurst, b.tokens + (now - b.time) * cfg->rateLimit);
    b.time = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// Returns the user whose stored hash matches the token. On std::nullopt, *refusal holds the 401 to
// send; on success it is untouched.
std::optional<User> Api::Authenticate(const Request& r, bool allowQuery, Response* refusal) {
  std::string token;
  auto h = r.headers.find("authorization");
  if (h != r.headers.end()) {
    const std::string& v = h->second;
    // The scheme name is matched without regard to case, and "Bearer " must be followed by at
    // least one character.
    if (v.size() > 7 && strncasecmp(v.c_str(), "Bearer ", 7) == 0) token = v.substr(7);
  }
  // The query parameter is a fallback for callers that pass allowQuery; Handle does not, so
  // ordinary API calls need the header.
  if (token.empty() && allowQuery) {
    std::vector<std::string> segs;
    std::map<std::string, std::string> query;
    if (SplitTarget(r.target, &segs, &query) && query.count("access_token"))
      token = query["access_token"];
  }
  while (!token.empty() && token.back() == ' ') token.pop_back();
  // The length cap bounds the work of hashing. The configuration holds hashes, so the token is
  // compared in hashed form.
  if (!token.empty() && token.size() <= 512) {
    const std::string hash = Sha256Hex(token);
    // The shared pointer keeps this configuration and its user list alive through the loop, even
    // if a reload puts another in its place meanwhile.
    std::shared_ptr<const Config> cfg = site_->config();
    for (const UserConfig& u : cfg->users) {
      // CRYPTO_memcmp needs equal lengths, so these are tested first; it takes the same time
      // wherever the bytes differ.
      if (u.tokenSha256.size() == hash.size() &&
          CRYPTO_memcmp(u.tokenSha256.data(), hash.data(), hash.size()) == 0) {
        User user;
        user.name = u.name;
        // A role text other than "admin" or "operator" gives the viewer role, the lowest one.
        user.role = u.role == "admin" ? Role::kAdmin : u.role == "operator" ? Role::kOperator : Role::kViewer;
        return user;
      }
    }
  }
  ++site_->authFailures;
  // The token itself is never logged.
  site_->LogEvent("api.auth_failed", std::nullopt, std::nullopt, "client:" + r.peer,
                  token.empty() ? "request without a bearer token" : "unknown token");
  *refusal = ErrorResponse(401, token.empty() ? "a bearer token is required" : "unknown token");
  return std::nullopt;
}

Response Api::Handle(const Request& r) {
  ++site_->apiRequests;
  Response resp;
  // The rate limit comes first, so a refused peer costs no hashing and adds no authentication
  // failure to the event log.
  if (!Admit(r.peer)) {
    resp = ErrorResponse(429, "too many requests");
  } else {
    auto user = Authenticate(r, false, &resp);
    if (user) {
      // An exception from a route becomes a 500 reply here and does not reach the caller of
      // Handle.
      try {
        resp = Route(r, *user);
      } catch (const std::exception& e) {
        resp = ErrorResponse(500, std::string("internal error: ") + e.what());
      }
    }
  }
  if (resp.status >= 400) ++site_->apiErrors;
  return resp;
}

Response Api::Route(const Request& r, const User& user) {
  std::vector<std::string> seg;
  std::map<std::string, std::string> query;
  if (!SplitTarget(r.target, &seg, &query)) return ErrorResponse(400, "bad escape in the URL");
  const std::string& m = r.method;
  const std::string actor = "user:" + user.name;
  // Returns a refusal or nothing, for use with REQUIRE. The comparison depends on the values of
  // Role rising from viewer through operator to admin.
  auto need = [&](Role role) -> std::optional<Response> {
    if (static_cast<int>(user.role) < static_cast<int>(role))
      return ErrorResponse(403, std::string("this needs the role ") + RoleName(role) + "; " +
                                    user.name + " is " + RoleName(user.role));
    return std::nullopt;
  };
  auto method = [&](std::initializer_list<const char*> allowed) -> std::optional<Response> {
    for (const char* a : allowed)
      if (m == a) return std::nullopt;
    return ErrorResponse(405, "method " + m + " is not allowed here");
  };
// Leaves Route with the refusal if the check gives one. Handlers put the method check ahead of the
// role check, so a wrong method is answered with 405 whatever the role.
#define REQUIRE(x)              \
  if (auto refusal__ = (x)) { \
    return *refusal__;          \
  }
  ApiError err;
  json out;

  // Metrics live outside /api/v1, but Handle has already authenticated the request, so they need a
  // token as well.
  if (seg.size() == 1 && seg[0] == "metrics") {
    REQUIRE(method({"GET"}));
    Response resp;
    resp.contentType = "text/plain; version=0.0.4";
    resp.body = site_->Metrics();
    return resp;
  }
  // From here on seg has at least three entries. A resource block that matches none of its own
  // paths falls through to the 404 at the end.
  if (seg.size() < 3 || seg[0] != "api" || seg[1] != "v1") return ErrorResponse(404, "no such resource");
  const std::string& res = seg[2];
  const size_t n = seg.size();

  if (res == "status" && n == 3) {
    REQUIRE(method({"GET"}));
    out = site_->StatusJson();
    out["user"] = user.name;
    out["role"] = RoleName(user.role);
    return JsonResponse(200, out);
  }
  if (res == "devices") {
    if (n == 3) {
      REQUIRE(method({"GET"}));
      return JsonResponse(200, site_->DevicesJson());
    }
    int id = 0;
    // n is at least 4 here, so seg[3] exists. A segment that is not a number is reported as an
    // unknown device.
    if (!ParseIntSegment(seg[3], &id)) return ErrorResponse(404, "no device '" + seg[3] + "'", "id");
    if (n == 4) {
      REQUIRE(method({"GET"}));
      if (!site_->DeviceJson(id, &out)) return ErrorResponse(404, "no device " + seg[3], "id");
      return JsonResponse(200, out);
    }
    if (n == 5 && seg[4] == "volume") {
      REQUIRE(method({"GET", "PUT"}));
      if (m == "GET") {
        if (!site_->GetVolume(id, &out, &err)) return FromError(err);
        return JsonResponse(200, out);
      }
      REQUIRE(need(Role::kOperator));
      Body b(r);
      b.Allow({"volumes"});
      // Exactly eight values are required; there is no way to send a change for part of the list
      // with fewer entries.
      std::vector<int> v = b.Ints("volumes", 8, 8, -1, 19, true);
      if (!b.ok()) return b.error();
      if (!site_->SetVolume(id, v, actor, &err)) return FromError(err);
      return JsonResponse(202, {{"status", "requested"}});
    }
  }
  if (res == "zones") {
    if (n == 3) {
      REQUIRE(method({"GET"}));
      return JsonResponse(200, site_->ZonesJson());
    }
    // This stands before the lookup by name, so "close" is a reserved word in this position and a
    // GET on it is answered with 405.
    if (n == 4 && seg[3] == "close") {
      REQUIRE(method({"POST"}));
      REQUIRE(need(Role::kOperator));
      Body b(r);
      b.Allow({"zones"});
      auto zones = b.Strings("zones", 100);
      if (!b.ok()) return b.error();
      if (!site_->CloseZones(zones, actor, &err)) return FromError(err);
      return JsonResponse(202, {{"status", "requested"}});
    }
    if (n == 4) {
      REQUIRE(method({"GET"}));
      if (!site_->ZoneJson(seg[3], &out)) return ErrorResponse(404, "no zone or group '" + seg[3] + "'", "name");
      return JsonResponse(200, out);
    }
    if (n == 5 && seg[4] == "volume") {
      REQUIRE(method({"PUT"}));
      REQUIRE(need(Role::kOperator));
      Body b(r);
      b.Allow({"volume"});
      const int v = b.Int("volume", 0, 19, std::nullopt);
      if (!b.ok()) return b.error();
      // The lookup serves to answer 404 for an unknown name; the JSON it fills in is not sent.
      if (!site_->ZoneJson(seg[3], &out)) return ErrorResponse(404, "no zone or group '" + seg[3] + "'", "name");
      if (!site_->SetZoneVolume(seg[3], v, actor, &err)) return FromError(err);
      return JsonResponse(202, {{"status", "requested"}});
    }
  }
  if (res == "messages" && n == 3) {
    REQUIRE(method({"GET"}));
    return JsonResponse(200, site_->MessagesJson());
  }
  if (res == "announcements") {
    if (n == 3) {
      REQUIRE(method({"GET", "POST"}));
      if (m == "GET") return JsonResponse(200, site_->AnnouncementsJson());
      REQUIRE(need(Role::kOperator));
      Body b(r);
      b.Allow({"zones", "message", "elements", "priority", "volume", "repeat"});
      auto zones = b.Strings("zones", 100);
      const std::string message = b.String("message", false);
      auto elements = b.Elements("elements");
      const int priority = b.Int("priority", 56, 255, 100);
      const int volume = b.Int("volume", 0, 100, 100);
      const int repeat = b.Int("repeat", 1, 100, 1);
      if (!b.ok()) return b.error();
      // Equal answers mean both or neither were given, and each case is refused. The test must
      // follow ok(), since Has() is false for every key after an error.
      if (b.Has("message") == b.Has("elements"))
        return ErrorResponse(400, "give either 'message' or 'elements'", "message");
      if (!site_->Announce(zones, message, elements, priority, volume, repeat, actor, &out, &err))
        return FromError(err);
      return JsonResponse(201, out);
    }
    int id = 0;
    if (n == 4 && ParseIntSegment(seg[3], &id)) {
      REQUIRE(method({"GET", "DELETE"}));
      if (m == "GET") {
        if (!site_->AnnouncementJson(id, &out)) return ErrorResponse(404, "no announcement " + seg[3], "id");
        return JsonResponse(200, out);
      }
      REQUIRE(need(Role::kOperator));
      if (!site_->StopAnnouncement(id, actor, &out, &err)) return FromError(err);
      return JsonResponse(200, out);
    }
  }
  if (res == "va" && n == 3) {
    REQUIRE(method({"GET", "PUT"}));
    if (m == "GET") return JsonResponse(200, site_->VaJson());
    REQUIRE(need(Role::kAdmin));
    Body b(r);
    b.Allow({"enabled", "stations", "priority"});
    const bool enabled = b.Bool("enabled");
    // Leaving out "stations" hands SetVa an empty list; an explicit empty list is refused by the
    // minimum of 1.
    auto stations = b.Ints("stations", 1, 999, 1, 999, false);
    const int priority = b.Int("priority", 1, 255, 255);
    if (!b.ok()) return b.error();
    if (!site_->SetVa(enabled, stations, priority, actor, &out, &err)) return FromError(err);
    return JsonResponse(202, out);
  }
  if (res == "calls") {
    if (n == 3) {
      REQUIRE(method({"GET", "POST"}));
      if (m == "GET") return JsonResponse(200, site_->CallsJson());
      REQUIRE(need(Role::kOperator));
      Body b(r);
      b.Allow({"terminal", "station"});
      const int terminal = b.Int("terminal", 5000, 5999, std::nullopt);
      const int station = b.Int("station", 5000, 5999, std::nullopt);
      if (!b.ok()) return b.error();
      if (!site_->Invite(terminal, station, actor, &out, &err)) return FromError(err);
      return JsonResponse(202, out);
    }
    int terminal = 0;
    // A terminal that is not a number or another verb skips this block and ends in the 404 below.
    if (n == 5 && ParseIntSegment(seg[3], &terminal) && (seg[4] == "accept" || seg[4] == "hangup")) {
      REQUIRE(method({"POST"}));
      REQUIRE(need(Role::kOperator));
      const bool ok = seg[4] == "accept" ? site_->Accept(terminal, actor, &out, &err)
                                         : site_->HangUp(terminal, actor, &out, &err);
      if (!ok) return FromError(err);
      return JsonResponse(200, out);
    }
  }
  if (res == "monitor") {
    if (n == 3) {
      REQUIRE(method({"GET", "POST"}));
      if (m == "GET") return JsonResponse(200, site_->MonitorJson());
      Body b(r);
      b.Allow({"device", "zone"});
      const int device = b.Int("device", 1, 999, std::nullopt);
      const int zone = b.Int("zone", 1, 8, std::nullopt);
      if (!b.ok()) return b.error();
      if (!site_->Monitor(device, zone, true, &out, &err)) return FromError(err);
      return JsonResponse(201, out);
    }
    int device = 0, zone = 0;
    // DELETE names the device and zone in the path; the same Monitor call starts or stops
    // depending on its third argument.
    if (n == 5 && ParseIntSegment(seg[3], &device) && ParseIntSegment(seg[4], &zone)) {
      REQUIRE(method({"DELETE"}));
      if (!site_->Monitor(device, zone, false, &out, &err)) return FromError(err);
      return JsonResponse(200, out);
    }
  }
  if (res == "schedules") {
    if (n == 3) {
      REQUIRE(method({"GET"}));
      return JsonResponse(200, site_->SchedulesJson());
    }
    if (n == 4) {
      REQUIRE(method({"GET", "PUT"}));
      if (m == "GET") {
        if (!site_->ScheduleJson(seg[3], &out)) return ErrorResponse(404, "no schedule '" + seg[3] + "'", "name");
        return JsonResponse(200, out);
      }
      REQUIRE(need(Role::kOperator));
      Body b(r);
      b.Allow({"enabled"});
      const bool enabled = b.Bool("enabled");
      if (!b.ok()) return b.error();
      if (!site_->SetScheduleEnabled(seg[3], enabled, actor, &out, &err)) return FromError(err);
      return JsonResponse(200, out);
    }
    if (n == 5 && seg[4] == "run") {
      REQUIRE(method({"POST"}));
      REQUIRE(need(Role::kOperator));
      if (!site_->RunSchedule(seg[3], actor, &out, &err)) return FromError(err);
      return JsonResponse(201, out);
    }
  }
  if (res == "log" && n == 3) {
    REQUIRE(method({"GET"}));
    LogQuery q;
    static const std::set<std::string> known = {"kind", "device", "since", "until", "before", "limit"};
    // Unknown parameters are refused so that a misspelled filter does not quietly return
    // unfiltered entries.
    for (const auto& [k, v] : query)
      if (!known.count(k)) return ErrorResponse(400, "unknown parameter '" + k + "'", k);
    if (query.count("kind")) {
      q.kind = query["kind"];
      if (q.kind.size() > 100) return ErrorResponse(400, "'kind' is too long", "kind");
    }
    int iv = 0;
    double dv = 0;
    if (query.count("device")) {
      if (!ParseIntSegment(query["device"], &iv)) return ErrorResponse(400, "'device' must be an integer", "device");
      q.device = iv;
    }
    if (query.count("since")) {
      if (!ParseQueryNumber(query["since"], &dv)) return ErrorResponse(400, "'since' must be a number", "since");
      q.since = dv;
    }
    if (query.count("until")) {
      if (!ParseQueryNumber(query["until"], &dv)) return ErrorResponse(400, "'until' must be a number", "until");
      q.until = dv;
    }
    if (query.count("before")) {
      const std::string& s = query["before"];
      // Eighteen digits stay below the 64-bit limit of about 9.2e18, so stoll cannot overflow.
      if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
        return ErrorResponse(400, "'before' must be a row id", "before");
      q.before = std::stoll(s);
    }
    if (query.count("limit")) {
      if (!ParseIntSegment(query["limit"], &iv) || iv < 1 || iv > 1000)
        return ErrorResponse(400, "'limit' must be 1 to 1000", "limit");
      q.limit = iv;
    }
    std::string error;
    auto rows = site_->log()->Query(q, &error);
    if (!error.empty()) return ErrorResponse(503, "event log: " + error);
    json entries = json::array();
    for (const LogEntry& e : rows)
      entries.push_back({{"id", e.id},
                         {"time", e.time},
                         {"kind", e.kind},
                         {"device", e.device ? json(*e.device) : json(nullptr)},
                         {"task", e.task ? json(*e.task) : json(nullptr)},
                         {"actor", e.actor},
                         {"message", e.message}});
    // A full page may have more behind it, so the id of its last row is returned as "next": with a
    // limit of 50, 50 rows give an id and 49 give null. If the last page happens to be full,
    // "next" is still set.
    json next = rows.size() == static_cast<size_t>(q.limit) ? json(rows.back().id) : json(nullptr);
    return JsonResponse(200, {{"entries", entries}, {"next", next}});
  }
  if (res == "config" && n == 4 && seg[3] == "reload") {
    REQUIRE(method({"POST"}));
    REQUIRE(need(Role::kAdmin));
    // `reload` is a hook that may be unset, and calling it then would fail. The list it returns is
    // empty on success.
    if (!reload) return ErrorResponse(503, "reload is not available");
    auto problems = reload();
    if (!problems.empty())
      return JsonResponse(400, {{"error", "the new configuration is bad; the old one stays"},
                                {"problems", problems}});
    return JsonResponse(200, {{"status", "done"}});
  }
#undef REQUIRE
  return ErrorResponse(404, "no such resource");
}

}  // namespace orvad
