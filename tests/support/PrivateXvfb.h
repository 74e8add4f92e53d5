#pragma once

#include <sys/types.h>

#include <string>

namespace kv::test {

/// A private X server (Xvfb) for tests that show windows: it picks a free display number
/// itself and says which once it is ready; it is stopped by its process id when the object
/// ends. display() is empty when Xvfb is not on PATH or did not start (why() says which).
/// `screen` is the screen's width, height and depth ("1024x768x24").
class PrivateXvfb {
public:
    explicit PrivateXvfb(std::string const& screen = "1024x768x24");
    ~PrivateXvfb();
    PrivateXvfb(PrivateXvfb const&) = delete;
    PrivateXvfb& operator=(PrivateXvfb const&) = delete;

    /// ":N", or empty.
    std::string const& display() const { return name; }
    std::string const& why() const { return problem; }

private:
    pid_t server = -1;
    std::string name;
    std::string problem;
};

}  // namespace kv::test
