#pragma once
// SHA-256 over data that arrives in pieces (for one-shot digests see digest.hpp).
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::string_view bytes);
    // Lower-case hex digest of everything so far; the stream can keep going afterwards.
    std::string hexDigest() const;

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace corvane
