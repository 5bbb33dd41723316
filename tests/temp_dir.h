#pragma once

// A fresh directory of a test's own under the test temporary directory,
// removed with everything in it at the end.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testdir {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kiv-test") {
        std::string pattern = ::testing::TempDir() + "/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a directory like " + pattern);
        }
        dir_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The path of `name` in the directory; nothing is made there.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Writes the file (empty text: an empty file); its path.
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }

private:
    std::string dir_;
};

}  // namespace testdir
