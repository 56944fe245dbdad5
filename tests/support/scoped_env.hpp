// An environment variable changed for one scope.
//
//   ScopedEnv trust("SSL_CERT_FILE", path);   // set until the end of the scope
//   ScopedEnv none("http_proxy", nullptr);    // unset until then
//   ScopedEnvs env({{"HOME", "/home/player"}, {"XDG_DATA_HOME", std::nullopt}});
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tervane::test {

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Several variables set (a value) or unset (nullopt) for one scope.
using EnvChanges = std::map<std::string, std::optional<std::string>>;
class ScopedEnvs {
 public:
  explicit ScopedEnvs(const EnvChanges& changes) {
    for (const auto& [name, value] : changes) {
      changed_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value ? value->c_str() : nullptr));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> changed_;
};

}  // namespace tervane::test
