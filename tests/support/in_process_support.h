// What the tests that run the program inside the test process share: a
// scratch folder per test, whole files in and out as bytes, and a run of the
// entry function with a command line. Portable, like those tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "driver/driver.h"

namespace quarvel_test {

namespace fs = std::filesystem;

inline std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void Spill(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The program's exit status for the arguments (without the program name).
inline int RunInProcess(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"quarvel"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  return quarvel::RunQuarvel(static_cast<int>(argv.size() - 1), argv.data());
}

// A fresh folder below the system's temporary one for each test, removed with
// everything in it afterwards.
class ScratchDirTest : public ::testing::Test {
 protected:
  explicit ScratchDirTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    std::random_device seed;
    dir_ = fs::temp_directory_path() / (prefix_ + std::to_string(seed()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;

 private:
  std::string prefix_;
};

}  // namespace quarvel_test
