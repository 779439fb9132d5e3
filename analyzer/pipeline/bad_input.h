#pragma once

#include <stdexcept>

namespace korvel::analyzer {

// Input that cannot be analysed (not a video, a video without frames): the caller answers
// with a 4xx and stores nothing.
class BadInput : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace korvel::analyzer
