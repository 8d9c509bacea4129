#pragma once

namespace corvane::cli {
// "1.20.0"
const char* version();
}
