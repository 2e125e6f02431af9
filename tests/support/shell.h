// Shell lines for a test's set-up (making repositories, keys, folders).
#pragma once
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace testing_support {

// Runs a shell line with its standard error joined to its output; fails the test when it fails.
inline std::string sh(const std::string& line) {
  std::string cmd = line + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  int status = pclose(p.release());
  EXPECT_EQ(status, 0) << line << "\n" << out;
  return out;
}

}  // namespace testing_support
