#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "installation.h"

namespace orvactl {

// A command's arguments after the global options were taken out.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;  // "--seconds" -> "3"; flags -> "" (the last given)
  std::vector<std::pair<std::string, std::string>> ordered;  // every option, in order

  bool Has(const std::string& name) const { return options.count(name) != 0; }
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
  }
};

struct Command {
  const char* name;
  const char* synopsis;                 // after "orvactl [global options] "
  const char* help;                     // what it does and its options
  std::vector<std::string> options;     // options taking a value
  std::vector<std::string> flags;       // options without a value
  size_t minPositional, maxPositional;
  int (*run)(const Installation&, const Args&);
};

const std::vector<Command>& Commands();

}  // namespace orvactl
