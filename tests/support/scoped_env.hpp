// An environment variable changed for one scope.
//
//   ScopedEnv trust("SSL_CERT_FILE", path);   // set until the end of the scope
//   ScopedEnv none("http_proxy", nullptr);    // unset until then
#pragma once

#include <string>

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

}  // namespace tervane::test
